// The conversation loop's hook points: what the loop tells the user's lifecycle hooks around tool calls,
// model turns, the end of a reply and compaction (run by engine/core's hook runner), and what their answers
// change. The two permission-handler wrappers carry a hook's allow or ask into a tool call's own permission
// questions.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/hooks.hpp"
#include "engine/core/permissions.hpp"
#include "engine/core/types.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query {

// The runner and its records live in engine/core; the loop names them unqualified.
using core::HookDecision;
using core::HookResult;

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
