#include "src/net_tools/runtime.hpp"

#include <fmt/format.h>

#include <vector>

#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

constexpr std::uint32_t kDefaultLogLines = 200;
constexpr std::uint32_t kMaxLogLines = 500;

std::string source_label(const std::string& source) {
    if (source == "installed")
        return "已安装";
    if (source == "bundled")
        return "随包";
    return "来源未知";
}

std::uint32_t log_line_count(const json& input) {
    const auto lines = count_at(input, "lines");
    if (!lines)
        return kDefaultLogLines;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*lines, 1, kMaxLogLines));
}

}  // namespace

std::string state_label(std::string_view state) {
    if (state == "idle")
        return "未连接";
    if (state == "starting")
        return "连接中";
    if (state == "running")
        return "已连接";
    if (state == "degraded")
        return "已连接（状态异常）";
    if (state == "restarting")
        return "重启中";
    if (state == "stopping")
        return "断开中";
    if (state == "failed")
        return "连接失败";
    return std::string(state);
}

ToolOutcome failure(const services::Error& error) {
    return ToolOutcome::fail(OrvenError::make("INTERNAL", error.display()))
        .with_display({}, changed_of(error));
}

ostrel::tools::ToolResult RuntimeStatusTool::execute(nlohmann::json,
                                                     const ostrel::tools::ToolContext& ctx) const {
    auto answer = services_->runtime_status();
    if (!answer)
        return app_tools::finish(ctx, "RuntimeStatus", failure(answer.error()));
    const json& status = *answer;
    const auto* state_word = text_at(status, "state");
    const std::string state = state_word ? *state_word : std::string("unknown");
    const bool connected = state == "running" || state == "degraded";
    const auto* version = text_at(status, "upstream_version");
    const json* health = object_at(status, "health");
    const auto* exit_ip = health ? text_at(*health, "exit_ip") : nullptr;

    std::vector<app_tools::display::Fact> facts;
    facts.push_back(fact(connected ? FactKey::RuntimeConnected : FactKey::RuntimeDisconnected));
    if (version)
        facts.push_back(fact(FactKey::RuntimeVersion, json{{"version", *version}}));
    if (exit_ip)
        facts.push_back(fact(FactKey::RuntimeExitIp, json{{"ip", *exit_ip}}));

    std::string version_piece = "后台组件不可用";
    if (version) {
        const auto* source = text_at(status, "runtime_source");
        version_piece = !source || *source == "none"
                            ? fmt::format("后台组件 {}", *version)
                            : fmt::format("后台组件 {}（{}）", *version, source_label(*source));
    }
    std::string summary = connected ? fmt::format("状态 {}，{}，出口 {}。", state_label(state), version_piece,
                                                  exit_ip ? *exit_ip : std::string("未知"))
                                    : fmt::format("状态 {}，{}。", state_label(state), version_piece);
    return app_tools::finish(
        ctx, "RuntimeStatus",
        ToolOutcome::success(std::move(summary), status).with_display(std::move(facts), Changed::Unknown));
}

nlohmann::json RuntimeLogsTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"lines", {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 200}}},
              {"level", {{"type", "string"}, {"enum", {"debug", "info", "warn", "error"}}}}}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult RuntimeLogsTool::execute(nlohmann::json input,
                                                   const ostrel::tools::ToolContext& ctx) const {
    const auto count = log_line_count(input);
    auto level = app_tools::optional_string(input, "level");
    if (!level)
        return app_tools::finish(ctx, "RuntimeLogs", ToolOutcome::fail(std::move(level.error())));
    auto answer = services_->runtime_logs(count, std::move(*level));
    if (!answer)
        return app_tools::finish(ctx, "RuntimeLogs", failure(answer.error()));
    const json& logs = *answer;
    const json* lines = array_at(logs, "lines");
    std::vector<std::string> texts;
    if (lines) {
        for (const auto& line : *lines)
            if (line.is_string())
                texts.push_back(line.get<std::string>());
    }
    const auto fact_of_lines = lines && !lines->empty()
                                   ? fact(FactKey::RuntimeLogsRecent, json{{"count", lines->size()}})
                                   : fact(FactKey::RuntimeLogsEmpty);
    std::string summary;
    if (texts.empty()) {
        summary = "后台组件日志为空（还没有启动过后台组件，或日志文件已被清空）。";
    } else {
        summary = fmt::format("最近 {} 行后台组件日志：\n", texts.size());
        for (const auto& text : texts) {
            summary += text;
            summary += '\n';
        }
    }
    return app_tools::finish(
        ctx, "RuntimeLogs",
        ToolOutcome::success(std::move(summary), logs).with_display({fact_of_lines}, Changed::Unknown));
}

}  // namespace tolm::net_tools
