#include "src/net_tools/job.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

std::string job_state_label(const std::string& state) {
    if (state == "queued")
        return "排队中";
    if (state == "running")
        return "进行中";
    if (state == "succeeded")
        return "已完成";
    if (state == "failed")
        return "失败";
    if (state == "cancelled")
        return "已取消";
    return state;
}

std::string job_stage_label(const std::string& stage) {
    static const std::pair<std::string_view, std::string_view> kLabels[] = {
        {"queued", "排队"},      {"downloading", "下载中"}, {"verifying", "校验中"},
        {"unpacking", "解包中"}, {"installing", "安装中"},  {"activating", "启用中"},
        {"done", "完成"},        {"failed", "失败"},        {"cancelled", "已取消"}};
    for (const auto& [word, label] : kLabels)
        if (stage == word)
            return std::string(label);
    return stage;
}

// progress × 100, rounded half away from zero, within 0 and the largest unsigned 64-bit value.
std::uint64_t percent_of(double progress) {
    const double p = std::round(progress * 100.0);
    if (!(p > 0))
        return 0;
    if (p >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(p);
}

}  // namespace

nlohmann::json JobGetTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"job_id", {{"type", "string"}}}}},
            {"required", {"job_id"}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult JobGetTool::execute(nlohmann::json input,
                                              const ostrel::tools::ToolContext& ctx) const {
    const auto* job_id = text_at(input, "job_id");
    if (job_id == nullptr)
        return app_tools::finish(ctx, "JobGet",
                                 ToolOutcome::fail(OrvenError::make("INVALID_ARGUMENT", "缺少 job_id 参数")));
    auto answer = services_->job_get(*job_id);
    if (!answer)
        return app_tools::finish(ctx, "JobGet", ToolOutcome::fail(app_tools::service_error(answer.error())));
    const json& job = *answer;
    const auto* state_word = text_at(job, "state");
    const std::string state = state_word ? *state_word : std::string("unknown");
    const std::string state_label = job_state_label(state);

    std::optional<std::uint64_t> percent;
    if (job.is_object() && job.contains("progress") && job["progress"].is_number())
        percent = percent_of(job["progress"].get<double>());
    std::vector<app_tools::display::Fact> facts{fact(FactKey::JobState, json{{"state", state}})};
    if (percent)
        facts.push_back(fact(FactKey::JobProgress, json{{"percent", *percent}}));

    std::string summary = fmt::format("任务{}", state_label);
    if (const auto* stage = nonempty_text_at(job, "stage")) {
        std::string stage_text = job_stage_label(*stage);
        if (state == "running" && percent && job["progress"].get<double>() > 0)
            stage_text += fmt::format("，进度 {}%", *percent);
        if (stage_text != state_label)
            summary += fmt::format("（{}）", stage_text);
    }
    const std::string* message = nullptr;
    if (state == "failed")
        if (const json* error = object_at(job, "error"))
            message = text_at(*error, "message");
    if (message == nullptr)
        message = text_at(job, "message");
    if (message && !message->empty() && *message != state_label)
        summary += fmt::format("：{}", *message);
    summary += "。";
    if (const auto* origin = text_at(job, "origin")) {
        if (*origin == "agent")
            summary += "（由 AI 发起）";
        else if (*origin == "ui")
            summary += "（由用户发起）";
    }
    return app_tools::finish(
        ctx, "JobGet",
        ToolOutcome::success(std::move(summary), job).with_display(std::move(facts), Changed::Unknown));
}

}  // namespace tolm::net_tools
