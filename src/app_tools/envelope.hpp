// The one result shape of every assistant tool of the application: a ToolOutcome (summary for the model,
// data, an OrvenError, suggested next calls, a display block) that `finish` turns into the text, the error
// flag and the {"orven": ...} envelope the tool call returns, while parking a copy for the session's event
// pump, which takes it when the engine reports the call's end. Also the masking of tool arguments for audit
// rows and previews, and the list of read-only tools.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_tools/display.hpp"

namespace tolm::app_tools::envelope {

inline constexpr std::string_view kContractVersion = "3.63.0";
inline constexpr std::size_t kMaxFacts = 4;

struct OrvenError {
    std::string contract_version = std::string(kContractVersion);
    std::string code;
    std::string message;
    std::string request_id;
    std::optional<nlohmann::json> details;
    bool retryable = false;

    static OrvenError make(std::string code, std::string message);
    OrvenError with_details(nlohmann::json value) &&;
    // {"code", "contract_version", "details" (null when absent), "message", "request_id", "retryable"}.
    nlohmann::json to_json() const;
};

struct NextAction {
    std::string label;
    std::string tool;
    nlohmann::json args;

    nlohmann::json to_json() const;
};

struct ToolOutcome {
    std::string summary;
    std::vector<NextAction> next_actions;
    display::Display display;
    std::optional<OrvenError> error;
    std::optional<nlohmann::json> data;
    bool ok = true;

    static ToolOutcome success(std::string summary, std::optional<nlohmann::json> data = std::nullopt);
    static ToolOutcome fail(OrvenError error);
    ToolOutcome with_display(std::vector<display::Fact> facts, display::Changed changed) &&;
    ToolOutcome with_next(NextAction action) &&;
};

// Which call a result belongs to: the session of the tool context and, when the loop gives it, the
// tool-use id of the call.
struct CallKey {
    std::string session_id;
    std::optional<std::string> tool_use_id;
};

// What the tool call returns to the engine.
struct FinishedResult {
    std::string content;  // what the model reads
    bool is_error = false;
    nlohmann::json metadata;  // {"orven": envelope}
};

// Normalises the outcome (changed, at most 4 facts), parks a copy under the call's tool-use id (or under
// the session and tool name when there is none) and builds the result.
FinishedResult finish(const CallKey& call, std::string_view tool_name, ToolOutcome outcome);
// The oldest parked outcome of the session's calls of that tool that had no tool-use id.
std::optional<ToolOutcome> take_outcome(std::string_view session_id, std::string_view tool_name);
// The outcome parked for that tool-use id.
std::optional<ToolOutcome> take_outcome_for_call(std::string_view tool_use_id);
// Drops whatever the session's calls left parked (at the end of a turn); how many were dropped.
std::size_t drain_session(std::string_view session_id);

bool is_sensitive_field(const nlohmann::json* schema, std::string_view key);
// A copy with sensitive fields, at any depth, replaced by "***".
nlohmann::json redact_args(const nlohmann::json* schema, const nlohmann::json& value);
// Up to 8 entries, masked, long texts cut to 200 characters and "…"; nothing when no entry shows.
std::optional<nlohmann::json> args_preview(const nlohmann::json* schema, const nlohmann::json& args);
bool is_readonly(std::string_view tool_name);

}  // namespace tolm::app_tools::envelope
