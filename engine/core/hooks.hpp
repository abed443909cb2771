// Lifecycle hooks: the user's shell commands configured per engine event (Config::hooks, plus the plugin
// hooks of PLUGIN_HOOKS). For one event the runner picks the commands whose matcher fits the event's
// subject, runs each as "sh -c" with the event's payload as JSON on standard input, turns each exit status
// and output into a verdict and folds the verdicts into one HookResult. A hook never fails the event: every
// fault of a command is a log line and an empty verdict.
//
// A HookPayload borrows its texts and values from the caller and must not outlive them; `notify` copies
// what it needs and returns at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "engine/core/config.hpp"

namespace ostrel::core {

// ---- the two wire records ----

enum class SessionStartSource : std::uint8_t { Startup, Resume };
enum class SessionEndReason : std::uint8_t { PromptInputExit, Other };
enum class CompactTrigger : std::uint8_t { Manual, Auto };
// "startup", "resume"; "prompt_input_exit", "other"; "manual", "auto".
std::string_view to_string(SessionStartSource s);
std::string_view to_string(SessionEndReason r);
std::string_view to_string(CompactTrigger t);

// A finished tool call as PostToolUse hooks see it.
struct ToolResponse {
    std::string_view content;
    bool is_error = false;
};

// The event's own fields; "Stop" and "SubagentStop" share one form.
namespace hook_fields {
struct PreToolUse {
    std::string_view tool_name;
    const nlohmann::json* tool_input = nullptr;  // null written when absent
};
struct PostToolUse {
    std::string_view tool_name;
    const nlohmann::json* tool_input = nullptr;
    ToolResponse tool_response;
};
struct UserPromptSubmit {
    std::string_view prompt;
};
struct Stop {
    bool stop_hook_active = false;
    std::string_view last_assistant_message;
};
struct SessionStart {
    SessionStartSource source = SessionStartSource::Startup;
};
struct SessionEnd {
    SessionEndReason reason = SessionEndReason::Other;
};
struct Notification {
    std::string_view message;
};
struct PreCompact {
    CompactTrigger trigger = CompactTrigger::Auto;
    std::string_view custom_instructions;
};
struct PostModelTurn {
    std::string_view last_assistant_message;
};
}  // namespace hook_fields

using HookEventFields =
    std::variant<hook_fields::PreToolUse, hook_fields::PostToolUse, hook_fields::UserPromptSubmit,
                 hook_fields::Stop, hook_fields::SessionStart, hook_fields::SessionEnd,
                 hook_fields::Notification, hook_fields::PreCompact, hook_fields::PostModelTurn>;

// What a hook command receives on standard input.
struct HookPayload {
    std::string_view session_id;
    std::filesystem::path cwd;
    HookEvent event = HookEvent::PreToolUse;
    HookEventFields fields;

    // Compact JSON: "session_id", "cwd", "hook_event_name", then the event's fields in their order. Fails
    // only for a working directory that is not UTF-8 ("path contains invalid UTF-8 characters").
    [[nodiscard]] tolm::base::Result<std::string, std::string> to_json() const;
    // The text matchers are tested against: the tool name, SessionStart's source, SessionEnd's reason or
    // PreCompact's trigger; nothing for the other events (every matcher matches).
    std::optional<std::string> matcher_subject() const;
};

// Weakest first: a stronger decision overrides a weaker one.
enum class HookDecision : std::uint8_t { Allow, Ask, Deny };

// What a command may print: every member optional, a null member absent.
struct HookSpecificOutput {
    std::optional<HookDecision> permission_decision;
    std::optional<std::string> permission_decision_reason;
    std::optional<nlohmann::json> updated_input;
    std::optional<std::string> additional_context;
};
struct HookOutput {
    std::optional<HookDecision> decision;
    std::optional<std::string> reason;
    std::optional<nlohmann::json> updated_input;
    std::optional<std::string> additional_context;
    std::optional<HookSpecificOutput> hook_specific_output;
};
// Exactly one JSON object, white space around it allowed. Refused: anything else, a key given twice, a
// member of the wrong type, a decision other than "allow", "approve", "ask", "deny" and "block".
[[nodiscard]] tolm::base::Result<HookOutput, std::string> read_hook_output(std::string_view text);

// One command's answer, and the combined answer of all commands of an event (same members).
struct HookVerdict {
    std::optional<HookDecision> decision;
    std::optional<std::string> reason;
    std::optional<std::string> additional_context;
    std::optional<nlohmann::json> updated_input;

    // Member by member from "hookSpecificOutput" when it holds the member, else from the top level.
    static HookVerdict from(HookOutput output);
};

struct HookResult {
    std::optional<HookDecision> decision;
    std::optional<std::string> reason;
    std::optional<std::string> additional_context;
    std::optional<nlohmann::json> updated_input;

    // The stronger decision wins with its reason (equal decisions join their reasons line by line), a later
    // input replaces an earlier one, non-blank contexts are appended line by line.
    void absorb(HookVerdict verdict);
};

// An absent text leaves the target; an absent target becomes the text; else "\n" and the text are added.
void append_line(std::optional<std::string>& target, std::optional<std::string> text);

// ---- the runner ----

// Empty or "*": everything; letters, digits, "_" and "|" only: one of the exact names; otherwise a regular
// expression found anywhere in the subject, else a wildcard over the whole subject, else nothing. Without a
// subject every matcher matches.
bool matcher_matches(const std::optional<std::string>& matcher, const std::optional<std::string>& subject);

// Whether at least one command is configured for the event, in `hooks` or in the plugin hooks (matchers are
// not evaluated).
bool has_hooks(const HookMap& hooks, HookEvent event);

// Runs every selected command of the payload's event, one after another, and folds their verdicts. Blocks
// for as long as the commands run (each at most its time-out, else 60 s). Never fails.
HookResult run_hooks(const HookMap& hooks, const HookPayload& payload);

// One command: exit 0 gives the parsed output, exit 2 a denial with standard error as its reason, anything
// else (another status, a signal, a failure to start, the time-out) an empty verdict.
HookVerdict run_command(const HookCommand& command, HookEvent event, std::string_view payload,
                        const std::filesystem::path& cwd);

// A command's standard output after exit 0: a hook output object, else for UserPromptSubmit and
// SessionStart the trimmed text as context, else nothing.
HookVerdict parse_stdout(HookEvent event, std::string_view command, std::string_view stdout_text);

// Fires the Notification hooks of `hooks` with `message` on a detached task and returns at once.
void notify(const HookMap& hooks, std::string_view session_id, const std::filesystem::path& cwd,
            std::string_view message);

}  // namespace ostrel::core
