// Lifecycle hooks around the conversation loop. The runner (run_hooks, has_hooks) starts the user's
// configured commands for one event with the event's payload on standard input and merges their answers;
// the hook points (pre_tool_use, post_tool_use, post_model_turn, stop_hooks, pre_compact) say what the loop
// tells the hooks and what their answers change; the two permission-handler wrappers carry a hook's allow or
// ask into a tool call's own permission questions.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/permissions.hpp"
#include "engine/core/types.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query {

// ---- the runner ----

enum class HookDecision : std::uint8_t { Allow, Ask, Deny };  // weakest first

// The merged answer of the hooks of one event; every part absent when nothing answered.
struct HookResult {
    std::optional<HookDecision> decision;
    std::optional<std::string> reason;
    std::optional<std::string> additional_context;
    std::optional<nlohmann::json> updated_input;

    // Folds one command's answer in: the stronger decision wins with its reason, equal decisions join
    // their reasons line by line, non-blank contexts are appended line by line, a later input replaces.
    void absorb(HookResult verdict);
};

// The payload: "session_id", "cwd", "hook_event_name", then the event's own fields in their order.
struct HookPayload {
    std::string session_id;
    std::string cwd;
    core::HookEvent event = core::HookEvent::PreToolUse;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();

    std::string to_json() const;
};

// Reads one command's standard output (an object with "decision", "reason", "updatedInput",
// "additionalContext" and an optional "hookSpecificOutput" whose members win); nothing when it is no answer.
std::optional<HookResult> parse_hook_output(std::string_view text);

bool has_hooks(const core::HookMap& hooks, core::HookEvent event);
// Whether a matcher selects the subject (the tool name, or PreCompact's trigger); without a subject every
// matcher does. Empty or "*": all; letters, digits, "_" and "|" only: exact names; otherwise a regular
// expression found anywhere in the subject, else a wildcard pattern over the whole subject, else nothing.
bool matcher_matches(const std::optional<std::string>& matcher, const std::optional<std::string>& subject);
// Runs every command configured for the payload's event whose matcher selects it ("sh -c", the payload on
// standard input, in the payload's working directory), one after another, and merges their answers. Exit 0
// gives the parsed output, exit 2 a denial with standard error as its reason; any other ending, a start
// failure or a time-out (the command's, else 60 s) adds nothing. Never fails.
HookResult run_hooks(const core::HookMap& hooks, const HookPayload& payload);

// ---- the loop's hook points ----

// The reason shown when a denying hook gave none.
inline constexpr std::string_view kHookFallbackReason = "blocked by hook";

struct PreToolUseBlocked {
    tools::ToolResult result;
};
struct PreToolUseProceed {
    nlohmann::json input;
    std::shared_ptr<tools::ToolContext> context;  // a replacement owned by this call, or none
};
using PreToolUse = std::variant<PreToolUseBlocked, PreToolUseProceed>;

PreToolUse pre_tool_use(const std::string& tool_name, nlohmann::json input,
                        const tools::ToolContext& batch_ctx);
void post_tool_use(const std::string& tool_name, const nlohmann::json& input, tools::ToolResult& result,
                   const tools::ToolContext& ctx);
HookResult post_model_turn(const core::Message& reply, const tools::ToolContext& ctx);
// A reason when a hook keeps the run going.
std::optional<std::string> stop_hooks(const core::Message& reply, const tools::ToolContext& ctx,
                                      bool stop_hook_active, bool is_subagent);
void pre_compact(const tools::ToolContext& ctx);

// A copy of the context whose handler turns the inner handler's asks about `tool_name` into allows.
tools::ToolContext hook_allowed_ctx(const std::string& tool_name, const tools::ToolContext& ctx);

class HookAllowedPermissions final : public core::PermissionHandler {
  public:
    HookAllowedPermissions(std::string tool_name, std::shared_ptr<core::PermissionHandler> inner)
        : tool_name_(std::move(tool_name)), inner_(std::move(inner)) {}
    core::PermissionDecision check_permission(core::PermissionRequest request) override;
    core::PermissionDecision request_permission(core::PermissionRequest request) override;

  private:
    core::PermissionDecision adjust(core::PermissionDecision inner,
                                    const core::PermissionRequest& request) const;
    std::string tool_name_;
    std::shared_ptr<core::PermissionHandler> inner_;
};

// Puts the question to the user with the hook's reason: the inner handler's denials stand (a reasoned
// denial too), everything else becomes an ask.
class HookAskPermissions final : public core::PermissionHandler {
  public:
    HookAskPermissions(std::string reason, std::shared_ptr<core::PermissionHandler> inner)
        : reason_(std::move(reason)), inner_(std::move(inner)) {}
    core::PermissionDecision check_permission(core::PermissionRequest request) override;
    core::PermissionDecision request_permission(core::PermissionRequest request) override;

  private:
    core::PermissionDecision adjust(core::PermissionDecision inner) const;
    std::string reason_;
    std::shared_ptr<core::PermissionHandler> inner_;
};

}  // namespace ostrel::query
