#include "engine/query/hook_points.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/query/tool_results.hpp"

namespace ostrel::query {

namespace {

constexpr std::string_view kHookPointsLog = "ostrel_query::hooks";

core::HookPayload payload_for(const tools::ToolContext& ctx, core::HookEvent event,
                              core::HookEventFields fields) {
    return core::HookPayload{ctx.session_id, ctx.working_dir, event, std::move(fields)};
}

std::string reason_or_fallback(const HookResult& r) {
    return r.reason.value_or(std::string(kHookFallbackReason));
}

}  // namespace

PreToolUse pre_tool_use(const std::string& tool_name, nlohmann::json input,
                        const tools::ToolContext& batch_ctx) {
    // Without a hook for the event no payload is built (a tool input may be large).
    if (!core::has_hooks(batch_ctx.config.hooks, core::HookEvent::PreToolUse))
        return PreToolUseProceed{std::move(input), nullptr};
    HookResult answer = core::run_hooks(batch_ctx.config.hooks,
                                        payload_for(batch_ctx, core::HookEvent::PreToolUse,
                                                    core::hook_fields::PreToolUse{tool_name, &input}));
    if (answer.updated_input)
        input = std::move(*answer.updated_input);
    if (!answer.decision)
        return PreToolUseProceed{std::move(input), nullptr};
    switch (*answer.decision) {
        case HookDecision::Deny: {
            const std::string reason = reason_or_fallback(answer);
            tolm::base::log::warn(kHookPointsLog, "PreToolUse hook denied the call; tool={} reason={}",
                                  tool_name, reason);
            return PreToolUseBlocked{tools::ToolResult::error("Blocked by PreToolUse hook: " + reason)};
        }
        case HookDecision::Ask: {
            tools::ToolContext asking = batch_ctx;
            asking.permission_handler = std::make_shared<HookAskPermissions>(
                "PreToolUse hook: " + reason_or_fallback(answer), batch_ctx.permission_handler);
            const std::string description = synthesize_permission_description(tool_name, input);
            if (auto refusal = asking.check_permission(tool_name, description, false))
                return PreToolUseBlocked{tools::ToolResult::error(refusal->display())};
            return PreToolUseProceed{std::move(input), std::make_shared<tools::ToolContext>(
                                                           hook_allowed_ctx(tool_name, batch_ctx))};
        }
        case HookDecision::Allow:
            break;
    }
    return PreToolUseProceed{std::move(input),
                             std::make_shared<tools::ToolContext>(hook_allowed_ctx(tool_name, batch_ctx))};
}

void post_tool_use(const std::string& tool_name, const nlohmann::json& input, tools::ToolResult& result,
                   const tools::ToolContext& ctx) {
    // Without a hook for the event no payload is built: a result may be megabytes long.
    if (!core::has_hooks(ctx.config.hooks, core::HookEvent::PostToolUse))
        return;
    HookResult answer = core::run_hooks(
        ctx.config.hooks,
        payload_for(ctx, core::HookEvent::PostToolUse,
                    core::hook_fields::PostToolUse{tool_name, &input, {result.content, result.is_error}}));
    if (answer.decision == HookDecision::Deny)
        result.content += "\n\nPostToolUse hook feedback: " + reason_or_fallback(answer);
    if (answer.additional_context)
        result.content += "\n\nPostToolUse hook context:\n" + *answer.additional_context;
}

HookResult post_model_turn(const core::Message& reply, const tools::ToolContext& ctx) {
    if (!core::has_hooks(ctx.config.hooks, core::HookEvent::PostModelTurn))
        return {};
    const std::string text = reply.get_all_text();
    return core::run_hooks(ctx.config.hooks, payload_for(ctx, core::HookEvent::PostModelTurn,
                                                         core::hook_fields::PostModelTurn{text}));
}

std::optional<std::string> stop_hooks(const core::Message& reply, const tools::ToolContext& ctx,
                                      bool stop_hook_active, bool is_subagent) {
    const auto event = is_subagent ? core::HookEvent::SubagentStop : core::HookEvent::Stop;
    if (!core::has_hooks(ctx.config.hooks, event))
        return std::nullopt;
    const std::string text = reply.get_all_text();
    HookResult answer = core::run_hooks(
        ctx.config.hooks, payload_for(ctx, event, core::hook_fields::Stop{stop_hook_active, text}));
    if (answer.decision == HookDecision::Deny)
        return reason_or_fallback(answer);
    return std::nullopt;
}

void pre_compact(const tools::ToolContext& ctx) {
    if (!core::has_hooks(ctx.config.hooks, core::HookEvent::PreCompact))
        return;
    (void)core::run_hooks(ctx.config.hooks,
                          payload_for(ctx, core::HookEvent::PreCompact,
                                      core::hook_fields::PreCompact{core::CompactTrigger::Auto, ""}));
}

tools::ToolContext hook_allowed_ctx(const std::string& tool_name, const tools::ToolContext& ctx) {
    tools::ToolContext copy = ctx;
    copy.permission_handler = std::make_shared<HookAllowedPermissions>(tool_name, ctx.permission_handler);
    return copy;
}

core::PermissionDecision HookAllowedPermissions::adjust(core::PermissionDecision inner,
                                                        const core::PermissionRequest& request) const {
    if (inner.kind == core::PermissionDecision::Kind::Ask && request.tool_name == tool_name_)
        return core::PermissionDecision::allow();
    return inner;
}

core::PermissionDecision HookAllowedPermissions::check_permission(core::PermissionRequest request) {
    auto inner = inner_ ? inner_->check_permission(request) : core::PermissionDecision::deny();
    return adjust(std::move(inner), request);
}

core::PermissionDecision HookAllowedPermissions::request_permission(core::PermissionRequest request) {
    auto inner = inner_ ? inner_->request_permission(request) : core::PermissionDecision::deny();
    return adjust(std::move(inner), request);
}

core::PermissionDecision HookAskPermissions::adjust(core::PermissionDecision inner) const {
    if (inner.denies())
        return inner;
    return core::PermissionDecision::ask(reason_);
}

core::PermissionDecision HookAskPermissions::check_permission(core::PermissionRequest request) {
    return adjust(inner_ ? inner_->check_permission(std::move(request)) : core::PermissionDecision::deny());
}

core::PermissionDecision HookAskPermissions::request_permission(core::PermissionRequest request) {
    return adjust(inner_ ? inner_->request_permission(std::move(request)) : core::PermissionDecision::deny());
}

}  // namespace ostrel::query
