/*
 * Asks the service object for a diagnosis and turns its list of checks into a Chinese text for the
 * model and facts for display. DiagRunTool::execute fetches the report, then hands its checks to
 * count_checks for the facts and to summarise_checks for the text, which counts them again for its
 * headline. Nothing is kept between calls. A failed check is a finding and leaves the tool call
 * successful; only a failing service call makes it fail.
 */
#include "src/net_tools/diag.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

// Looks the id up in a small fixed table. An id without an entry is returned unchanged, so a new
// check still appears in the summary, under its raw name; a check without a name gets an empty
// label.
std::string check_label(const json& check) {
    static const std::pair<std::string_view, std::string_view> kLabels[] = {
        {"app.runtime_installed", "后台组件"},
        {"app.process_alive", "后台进程"},
        {"app.version", "后台组件版本"},
        {"app.config_valid", "配置"},
        {"app.clash_api", "控制面"},
        {"app.data_plane", "数据面"},
        {"system.proxy_services", "系统代理"},
        {"system.dns", "DNS"},
        {"system.default_route", "默认路由"},
        {"network.exit_ip", "出口 IP"},
        {"network.coverage", "接管范围"},
        {"network.reachable_seed_source", "免费节点源"},
        {"network.reachable_github", "GitHub 访问"},
        {"config.current_config", "当前配置"},
        {"config.seed_available", "免费节点缓存"},
        {"config.seed_stale", "免费节点更新"},
    };
    const auto* name = text_at(check, "name");
    if (name == nullptr)
        return {};
    for (const auto& [id, label] : kLabels)
        if (*name == id)
            return std::string(label);
    return *name;
}

// A missing text and one of blanks alone both come out empty, so callers need a single empty()
// test to leave the part out.
std::string trimmed_text(const json& check, std::string_view key) {
    const auto* text = text_at(check, key);
    return text ? std::string(base::utf8::trim(*text)) : std::string();
}

bool status_is(const json& check, std::string_view status) {
    const auto* s = text_at(check, "status");
    return s && *s == status;
}

struct CheckCounts {
    std::size_t failed = 0;
    std::size_t skipped = 0;
    bool uncovered = false;  // the capture mode's coverage check failed
};

// Expects an array: summarise_checks tests for one first, and execute passes an empty array when
// the report has none.
CheckCounts count_checks(const json& checks) {
    CheckCounts counts;
    for (const auto& check : checks) {
        counts.failed += status_is(check, "failed") ? 1 : 0;
        counts.skipped += status_is(check, "skipped") ? 1 : 0;
        const auto* name = text_at(check, "name");
        // Once set, the flag stays set for the rest of the loop. The same check is also counted in
        // `failed`, so an uncovered report has at least one failure.
        counts.uncovered =
            counts.uncovered || (name && *name == "network.coverage" && status_is(check, "failed"));
    }
    return counts;
}

}  // namespace

std::string summarise_checks(const json& checks) {
    if (!checks.is_array() || checks.empty())
        return "诊断没有返回任何检查项。";
    // The names bind by position, so reordering the fields of CheckCounts would swap the two
    // numbers here and in execute without a compile error.
    const auto [failed, skipped, uncovered] = count_checks(checks);
    const std::size_t n = checks.size();
    std::string out;
    // Counts of zero are left out of the headline. Twelve checks with 2 failed and 1 skipped read
    // "共 12 项检查，2 项未通过，1 项没检查。".
    if (failed == 0 && skipped == 0)
        out = fmt::format("诊断完成：共 {} 项检查，全部正常。", n);
    else if (failed == 0)
        out = fmt::format("诊断完成：共 {} 项检查，{} 项没检查。", n, skipped);
    else if (skipped == 0)
        out = fmt::format("诊断完成：共 {} 项检查，{} 项未通过。", n, failed);
    else
        out = fmt::format("诊断完成：共 {} 项检查，{} 项未通过，{} 项没检查。", n, failed, skipped);
    // Holds the first remedy found in report order; later ones appear only on their own lines, so
    // the user is given one thing to do next.
    std::string next_step;
    for (const auto& check : checks) {
        const auto label = check_label(check);
        const auto detail = trimmed_text(check, "detail");
        out += '\n';
        if (status_is(check, "ok")) {
            out += detail.empty() ? fmt::format("- {}：正常", label)
                                  : fmt::format("- {}：正常 —— {}", label, detail);
        } else if (status_is(check, "failed")) {
            const auto remediation = trimmed_text(check, "remediation");
            // Detail and remedy are optional and added in turn. A failed "system.dns" with detail
            // "超时" and remedy "重启" gives "- DNS：失败 —— 超时 → 重启".
            out += fmt::format("- {}：失败", label);
            if (!detail.empty())
                out += " —— " + detail;
            if (!remediation.empty()) {
                out += " → " + remediation;
                if (next_step.empty())
                    next_step = remediation;
            }
        } else {
            out += detail.empty() ? fmt::format("- {}：没检查", label)
                                  : fmt::format("- {}：没检查（{}）", label, detail);
        }
    }
    if (!next_step.empty())
        out += fmt::format("\n下一步：{}。", next_step);
    return out;
}

nlohmann::json DiagRunTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"include_logs", {{"type", "boolean"}, {"default", true}}}}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult DiagRunTool::execute(nlohmann::json input,
                                               const ostrel::tools::ToolContext& ctx) const {
    // The fallback has to match the default announced in input_schema.
    const bool include_logs = bool_at(input, "include_logs").value_or(true);
    auto answer = services_->diag_run(include_logs);
    if (!answer) {
        return app_tools::finish(ctx, "DiagRun",
                                 ToolOutcome::fail(OrvenError::make("INTERNAL", answer.error().display())));
    }
    const json& report = *answer;
    const json* listed = array_at(report, "checks");
    // A report without a list of checks is treated as an empty one: the counts are zero and the
    // summary says that no check was returned.
    const json checks = listed ? *listed : json::array();
    const auto [failed, skipped, uncovered] = count_checks(checks);
    std::vector<app_tools::display::Fact> facts{
        fact(FactKey::DiagResult, json{{"failed", failed}, {"skipped", skipped}})};
    // An uncovered mode adds a fact here and, below, a suggested switch to "tun". The switch is
    // only offered as a next action; this tool changes nothing itself.
    if (uncovered)
        facts.push_back(fact(FactKey::ScopeNoHttp3));
    auto outcome =
        ToolOutcome::success(summarise_checks(checks), report).with_display(std::move(facts), Changed::None);
    if (uncovered)
        outcome =
            std::move(outcome).with_next(NextAction{"切到全部接管", "ConfigSetMode", json{{"mode", "tun"}}});
    return app_tools::finish(ctx, "DiagRun", std::move(outcome));
}

}  // namespace tolm::net_tools
