/*
 * Asks the service layer for its version record and turns it into one tool result that carries a
 * Chinese text, the raw record and a few display facts. The tool's execute fetches the record,
 * lets summarise_versions build the text, and picks the facts from the same record on its own. No
 * state is kept between calls, and nothing here starts an upgrade; the text just names the tools
 * and the settings page that can act.
 */
#include "src/net_tools/core.hpp"

#include <fmt/format.h>

#include <vector>

#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

std::vector<std::string> installed_versions(const json& versions) {
    std::vector<std::string> out;
    if (const json* installed = array_at(versions, "installed"))
        for (const auto& element : *installed)
            if (const auto* version = text_at(element, "version"))
                out.push_back(*version);
    return out;
}

// Pairs each version with its channel and keeps the order of the record. An entry without a
// version text is left out, while a missing channel reads as stable, so an entry holding just
// version 1.2.0 is listed as "1.2.0 (stable)".
std::vector<std::pair<std::string, std::string>> available_versions(const json& versions) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const json* available = array_at(versions, "available"))
        for (const auto& element : *available)
            if (const auto* version = text_at(element, "version")) {
                const auto* channel = text_at(element, "channel");
                out.emplace_back(*version, channel ? *channel : std::string("stable"));
            }
    return out;
}

}  // namespace

std::string summarise_versions(const json& versions) {
    const auto installed = installed_versions(versions);
    const auto available = available_versions(versions);
    std::vector<std::string> lines;
    // An active version wins. Without one the bundled version is in effect either way, and the
    // wording tells apart "nothing installed" from "installed but not activated".
    if (const auto* active = nonempty_text_at(versions, "active_version"))
        lines.push_back(fmt::format("当前生效：{}", *active));
    else if (installed.empty())
        lines.push_back("当前生效：随包版本");
    else
        lines.push_back("当前生效：没有激活版本（使用随包版本）");
    lines.push_back(installed.empty() ? std::string("已安装：无")
                                      : fmt::format("已安装：{}", fmt::join(installed, "、")));
    if (!available.empty()) {
        lines.push_back("可安装：");
        for (const auto& [version, channel] : available)
            lines.push_back(fmt::format("- {} ({})", version, channel));
        lines.push_back(
            "用户明确要求更新后台组件时，可用 "
            "CoreUpgrade（会先弹确认卡并等待用户选「升级」）；也可以提示用户到「设置 › "
            "高级 › 更新与诊断 › 连接程序」手动操作。");
    } else {
        lines.push_back("可安装：无（内置清单里没有当前平台可用的版本）");
        if (!installed.empty())
            lines.push_back("已安装的版本可以直接用 VpnConnect 连接。");
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

ostrel::tools::ToolResult CoreListVersionsTool::execute(nlohmann::json,
                                                        const ostrel::tools::ToolContext& ctx) const {
    auto answer = services_->core_list_versions();
    if (!answer) {
        return app_tools::finish(ctx, "CoreListVersions",
                                 ToolOutcome::fail(OrvenError::make("INTERNAL", answer.error().display())));
    }
    const json& versions = *answer;
    const json* installed = array_at(versions, "installed");
    const std::size_t installed_count = installed ? installed->size() : 0;
    std::vector<app_tools::display::Fact> facts;
    if (const auto* active = nonempty_text_at(versions, "active_version"))
        facts.push_back(fact(FactKey::CoreActiveVersion, json{{"version", *active}}));
    else if (installed_count > 0)
        facts.push_back(fact(FactKey::CoreNoActive));
    facts.push_back(fact(FactKey::CoreInstalledCount, json{{"count", installed_count}}));
    // The first entry is taken as the latest with no sorting here, so this fact rests on the order
    // in which the service lists versions. The empty test must come before front(), which is
    // undefined on an empty array.
    if (const json* available = array_at(versions, "available"); available && !available->empty())
        if (const auto* latest = text_at(available->front(), "version"))
            facts.push_back(fact(FactKey::CoreLatestVersion, json{{"version", *latest}}));
    return app_tools::finish(ctx, "CoreListVersions",
                             ToolOutcome::success(summarise_versions(versions), versions)
                                 .with_display(std::move(facts), Changed::Unknown));
}

}  // namespace tolm::net_tools
