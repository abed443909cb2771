#include "engine/query/hooks.hpp"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/query/tool_results.hpp"

namespace ostrel::query {

namespace {

constexpr std::string_view kLog = "ostrel_query::hooks";
constexpr std::size_t kOutputCap = 1024 * 1024;
constexpr std::chrono::seconds kDefaultHookTimeout{60};

void append_line(std::optional<std::string>& target, std::optional<std::string> text) {
    if (!text)
        return;
    if (!target)
        target = std::move(text);
    else
        *target += "\n" + *text;
}

std::optional<HookDecision> decision_from(std::string_view word, bool& valid) {
    if (word == "allow" || word == "approve")
        return HookDecision::Allow;
    if (word == "ask")
        return HookDecision::Ask;
    if (word == "deny" || word == "block")
        return HookDecision::Deny;
    valid = false;
    return std::nullopt;
}

// One member of an answer object: absent or null gives nothing; the wrong type makes the answer invalid.
std::optional<std::string> text_member(const nlohmann::json& obj, const char* key, bool& valid) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string()) {
        valid = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<nlohmann::json> value_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    return *it;
}

// The subject matchers are tested against: the tool name for tool events, the trigger for PreCompact.
std::optional<std::string> matcher_subject(const HookPayload& payload) {
    const char* key = nullptr;
    if (payload.event == core::HookEvent::PreToolUse || payload.event == core::HookEvent::PostToolUse)
        key = "tool_name";
    else if (payload.event == core::HookEvent::PreCompact)
        key = "trigger";
    if (!key)
        return std::nullopt;
    auto it = payload.fields.find(key);
    if (it == payload.fields.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A shell-style wildcard pattern ("?", "*", bracketed classes) is well formed when every "[" is closed.
bool wildcard_compiles(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] != '[')
            continue;
        std::size_t j = i + 1;
        if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^'))
            ++j;
        if (j < pattern.size() && pattern[j] == ']')
            ++j;
        while (j < pattern.size() && pattern[j] != ']')
            ++j;
        if (j >= pattern.size())
            return false;
        i = j;
    }
    return true;
}

}  // namespace

// An empty matcher or "*" selects everything; a matcher of names ("Bash|Edit") lists exact names; any other
// is a regular expression searched in the subject or, when it is none, a wildcard over the whole subject.
bool matcher_matches(const std::optional<std::string>& matcher, const std::optional<std::string>& subject) {
    const std::string_view m = tolm::base::utf8::trim(matcher.value_or(""));
    if (!subject || m.empty() || m == "*")
        return true;
    const bool names_only = std::all_of(m.begin(), m.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '|';
    });
    if (names_only) {
        std::size_t start = 0;
        while (start <= m.size()) {
            const std::size_t bar = m.find('|', start);
            const std::string_view piece =
                m.substr(start, bar == std::string_view::npos ? m.npos : bar - start);
            if (piece == *subject)
                return true;
            if (bar == std::string_view::npos)
                break;
            start = bar + 1;
        }
        return false;
    }
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 pattern(re2::StringPiece(m.data(), m.size()), options);
    if (pattern.ok())
        return RE2::PartialMatch(*subject, pattern);
    const std::string glob(m);
    if (!wildcard_compiles(glob))
        return false;
    return ::fnmatch(glob.c_str(), subject->c_str(), 0) == 0;
}

namespace {

HookResult run_command(const core::HookCommand& command, core::HookEvent event, const std::string& payload,
                       const std::string& cwd) {
    tolm::base::ProcessOptions options;
    options.cwd = cwd;
    options.set_env.emplace_back("OSTREL_PROJECT_DIR", cwd);
    if (command.plugin_origin) {
        options.set_env.emplace_back("OSTREL_PLUGIN_NAME", command.plugin_origin->first);
        options.set_env.emplace_back("OSTREL_PLUGIN_ROOT", command.plugin_origin->second);
    }
    options.stdin_mode = tolm::base::Input::pipe;
    auto child = tolm::base::Child::spawn("/bin/sh", {"-c", command.command}, options);
    if (!child) {
        tolm::base::log::warn(kLog, "Failed to spawn hook; error={}", child.error().message());
        return {};
    }
    const auto timeout = command.timeout && *command.timeout != 0
                             ? std::chrono::milliseconds(std::chrono::seconds(*command.timeout))
                             : std::chrono::milliseconds(kDefaultHookTimeout);
    auto out =
        child->communicate(payload, kOutputCap, kOutputCap, timeout, tolm::base::CancellationToken::none());
    if (!out) {
        if (out.error().kind == tolm::base::ProcessErrorKind::timed_out)
            tolm::base::log::warn(kLog, "Hook timed out and was killed; timeout_secs={}",
                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        else
            tolm::base::log::warn(kLog, "Hook wait failed; error={}", out.error().message());
        return {};
    }
    const std::string stdout_text = tolm::base::utf8::lossy(out->stdout_bytes);
    const std::string stderr_text = tolm::base::utf8::lossy(out->stderr_bytes);
    if (out->status.exited && out->status.code == 0) {
        const std::string_view trimmed = tolm::base::utf8::trim(stdout_text);
        if (trimmed.empty())
            return {};
        if (trimmed.front() == '{') {
            if (auto parsed = parse_hook_output(trimmed))
                return std::move(*parsed);
            tolm::base::log::debug(kLog, "Hook stdout is not valid hook JSON; treating it as text");
        }
        if (event == core::HookEvent::UserPromptSubmit || event == core::HookEvent::SessionStart) {
            HookResult r;
            r.additional_context = std::string(trimmed);
            return r;
        }
        tolm::base::log::debug(kLog, "Hook output ignored");
        return {};
    }
    if (out->status.exited && out->status.code == 2) {
        HookResult r;
        r.decision = HookDecision::Deny;
        const std::string_view err = tolm::base::utf8::trim(stderr_text);
        r.reason = err.empty() ? "blocked by hook `" + command.command + "`" : std::string(err);
        return r;
    }
    tolm::base::log::warn(kLog, "Hook failed (non-blocking); status={} stderr={}", out->status.text(),
                          tolm::base::utf8::trim(stderr_text));
    return {};
}

}  // namespace

void HookResult::absorb(HookResult verdict) {
    if (verdict.decision) {
        if (!decision || *verdict.decision > *decision) {
            decision = verdict.decision;
            reason = std::move(verdict.reason);
        } else if (*verdict.decision == *decision) {
            append_line(reason, std::move(verdict.reason));
        }
    }
    if (verdict.updated_input)
        updated_input = std::move(verdict.updated_input);
    if (verdict.additional_context && !tolm::base::utf8::trim(*verdict.additional_context).empty())
        append_line(additional_context, std::move(verdict.additional_context));
}

std::string HookPayload::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["session_id"] = session_id;
    j["cwd"] = cwd;
    j["hook_event_name"] = std::string(core::to_string(event));
    for (const auto& [k, v] : fields.items())
        j[k] = v;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HookResult> parse_hook_output(std::string_view text) {
    nlohmann::json obj;
    try {
        obj = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!obj.is_object())
        return std::nullopt;
    bool valid = true;
    nlohmann::json specific = nlohmann::json::object();
    if (auto it = obj.find("hookSpecificOutput"); it != obj.end() && !it->is_null()) {
        if (!it->is_object())
            return std::nullopt;
        specific = *it;
    }
    auto pick_text = [&](const char* specific_key, const char* top_key) {
        auto s = text_member(specific, specific_key, valid);
        return s ? s : text_member(obj, top_key, valid);
    };
    HookResult r;
    if (auto word = pick_text("permissionDecision", "decision"))
        r.decision = decision_from(*word, valid);
    r.reason = pick_text("permissionDecisionReason", "reason");
    r.additional_context = pick_text("additionalContext", "additionalContext");
    r.updated_input = value_member(specific, "updatedInput");
    if (!r.updated_input)
        r.updated_input = value_member(obj, "updatedInput");
    if (!valid)
        return std::nullopt;
    return r;
}

bool has_hooks(const core::HookMap& hooks, core::HookEvent event) {
    auto it = hooks.find(event);
    if (it == hooks.end())
        return false;
    for (const auto& m : it->second)
        if (!m.hooks.empty())
            return true;
    return false;
}

HookResult run_hooks(const core::HookMap& hooks, const HookPayload& payload) {
    HookResult result;
    auto it = hooks.find(payload.event);
    if (it == hooks.end())
        return result;
    const auto subject = matcher_subject(payload);
    std::vector<const core::HookCommand*> commands;
    for (const auto& m : it->second)
        if (matcher_matches(m.matcher, subject))
            for (const auto& c : m.hooks)
                commands.push_back(&c);
    if (commands.empty())
        return result;
    const std::string bytes = payload.to_json();
    for (const auto* c : commands) {
        tolm::base::log::debug(kLog, "Running hook; command={}", c->command);
        result.absorb(run_command(*c, payload.event, bytes, payload.cwd));
    }
    return result;
}

// ---- hook points ----

namespace {

HookPayload payload_for(const tools::ToolContext& ctx, core::HookEvent event) {
    HookPayload p;
    p.session_id = ctx.session_id;
    p.cwd = ctx.working_dir.string();
    p.event = event;
    return p;
}

std::string reason_or_fallback(const HookResult& r) {
    return r.reason.value_or(std::string(kHookFallbackReason));
}

}  // namespace

PreToolUse pre_tool_use(const std::string& tool_name, nlohmann::json input,
                        const tools::ToolContext& batch_ctx) {
    // Without a hook for the event no payload is built (a tool input may be large).
    if (!has_hooks(batch_ctx.config.hooks, core::HookEvent::PreToolUse))
        return PreToolUseProceed{std::move(input), nullptr};
    auto payload = payload_for(batch_ctx, core::HookEvent::PreToolUse);
    payload.fields["tool_name"] = tool_name;
    payload.fields["tool_input"] = input;
    HookResult answer = run_hooks(batch_ctx.config.hooks, payload);
    if (answer.updated_input)
        input = std::move(*answer.updated_input);
    if (!answer.decision)
        return PreToolUseProceed{std::move(input), nullptr};
    switch (*answer.decision) {
        case HookDecision::Deny: {
            const std::string reason = reason_or_fallback(answer);
            tolm::base::log::warn(kLog, "PreToolUse hook denied the call; tool={} reason={}", tool_name,
                                  reason);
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
    if (!has_hooks(ctx.config.hooks, core::HookEvent::PostToolUse))
        return;
    auto payload = payload_for(ctx, core::HookEvent::PostToolUse);
    payload.fields["tool_name"] = tool_name;
    payload.fields["tool_input"] = input;
    nlohmann::ordered_json response = nlohmann::ordered_json::object();
    response["content"] = result.content;
    response["is_error"] = result.is_error;
    payload.fields["tool_response"] = std::move(response);
    HookResult answer = run_hooks(ctx.config.hooks, payload);
    if (answer.decision == HookDecision::Deny)
        result.content += "\n\nPostToolUse hook feedback: " + reason_or_fallback(answer);
    if (answer.additional_context)
        result.content += "\n\nPostToolUse hook context:\n" + *answer.additional_context;
}

HookResult post_model_turn(const core::Message& reply, const tools::ToolContext& ctx) {
    if (!has_hooks(ctx.config.hooks, core::HookEvent::PostModelTurn))
        return {};
    auto payload = payload_for(ctx, core::HookEvent::PostModelTurn);
    payload.fields["last_assistant_message"] = reply.get_all_text();
    return run_hooks(ctx.config.hooks, payload);
}

std::optional<std::string> stop_hooks(const core::Message& reply, const tools::ToolContext& ctx,
                                      bool stop_hook_active, bool is_subagent) {
    const auto event = is_subagent ? core::HookEvent::SubagentStop : core::HookEvent::Stop;
    if (!has_hooks(ctx.config.hooks, event))
        return std::nullopt;
    auto payload = payload_for(ctx, event);
    payload.fields["stop_hook_active"] = stop_hook_active;
    payload.fields["last_assistant_message"] = reply.get_all_text();
    HookResult answer = run_hooks(ctx.config.hooks, payload);
    if (answer.decision == HookDecision::Deny)
        return reason_or_fallback(answer);
    return std::nullopt;
}

void pre_compact(const tools::ToolContext& ctx) {
    if (!has_hooks(ctx.config.hooks, core::HookEvent::PreCompact))
        return;
    auto payload = payload_for(ctx, core::HookEvent::PreCompact);
    payload.fields["trigger"] = "auto";
    payload.fields["custom_instructions"] = "";
    (void)run_hooks(ctx.config.hooks, payload);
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
