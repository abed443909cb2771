/*
 * Implements both plan-mode tools once in PlanModeTool, with a constant table of texts supplying
 * everything that differs between them. A call extracts the optional text, logs it, and returns a
 * confirmation with metadata. The context is ignored and no path fails, so unusable input gives
 * the same answer as no input.
 */
#include "engine/tools/session/plan_mode.hpp"

#include <optional>

#include "base/log.hpp"

namespace ostrel::tools::session {

namespace {

// The base class keeps a reference to this table, not a copy, so it must have static storage and
// outlive every tool object.
constexpr PlanModeTexts kEnterPlanMode = {
    "EnterPlanMode",
    "Enter plan mode. In plan mode, the assistant can only read files and think, but cannot execute commands "
    "or write files. Use this to step back and plan a complex change before implementing it.",
    "reason",
    "Why you want to enter plan mode",
    "Entered plan mode. Only read-only operations are allowed.",
    "Entered plan mode: ",
    "enter_plan_mode",
    "Entering plan mode",
    "ostrel_tools::enter_plan_mode",
};

constexpr PlanModeTexts kExitPlanMode = {
    "ExitPlanMode",
    "Exit plan mode and return to normal execution mode where all tools are available. Optionally provide a "
    "summary of the plan.",
    "summary",
    "Summary of the plan you developed",
    "Exited plan mode. All tools are now available.",
    "Exited plan mode. Plan summary: ",
    "exit_plan_mode",
    "Exiting plan mode",
    "ostrel_tools::exit_plan_mode",
};

// The text under `key` (or as the one element of an array); nothing for any other input.
std::optional<std::string> plan_mode_text(const nlohmann::json& input, std::string_view key) {
    const nlohmann::json* value = nullptr;
    if (input.is_object()) {
        const auto it = input.find(std::string(key));
        if (it != input.end())
            value = &*it;
    } else if (input.is_array() && input.size() == 1) {
        // An array of any other length falls through and counts as no text.
        value = &input[0];
    }
    // The type check turns numbers and null into no text, while an empty string still counts as
    // text.
    if (value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}

}  // namespace

EnterPlanModeTool::EnterPlanModeTool() : PlanModeTool(kEnterPlanMode) {}
ExitPlanModeTool::ExitPlanModeTool() : PlanModeTool(kExitPlanMode) {}

nlohmann::json PlanModeTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{std::string(texts_.key),
           {{"type", "string"}, {"description", std::string(texts_.key_description)}}}}},
        {"required", nlohmann::json::array()},
    };
}

ToolResult PlanModeTool::execute(nlohmann::json input, const ToolContext&) const {
    const auto text = plan_mode_text(input, texts_.key);
    tolm::base::log::debug(texts_.log_target, "{} {}={}", texts_.log_message, texts_.key,
                           text.value_or("none"));
    std::string answer = text ? std::string(texts_.answer_prefix) + *text : std::string(texts_.plain_answer);
    // The key is present even without text: {"type": "enter_plan_mode", "reason": null}.
    nlohmann::json metadata = {{"type", std::string(texts_.transition)}, {std::string(texts_.key), nullptr}};
    if (text)
        metadata[std::string(texts_.key)] = *text;
    return ToolResult::success(std::move(answer)).with_metadata(std::move(metadata));
}

}  // namespace ostrel::tools::session
