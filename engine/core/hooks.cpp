/*
 * Chooses, runs and judges the shell commands attached to an engine event. run_hooks takes the
 * matcher subject from the payload, gathers fitting commands from the given map and then from the
 * plugin map, serializes the payload once and passes the same bytes to run_command for each. A
 * clean exit goes through parse_stdout, read_hook_output and HookVerdict::from; absorb then folds
 * each verdict into the result in running order, so that order decides which input survives and
 * how reasons and contexts are joined. The state shared with the rest of the program is the plugin
 * hook map, fetched anew by each has_hooks and run_hooks call.
 */
#include "engine/core/hooks.hpp"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/core/plugins.hpp"

namespace ostrel::core {

namespace {

constexpr std::string_view kHooksLog = "ostrel_core::hooks";
// Applies to standard output and standard error separately, counted in bytes before any UTF-8
// decoding.
constexpr std::size_t kHookOutputCap = 1024 * 1024;
constexpr std::chrono::seconds kDefaultHookTimeout{60};

// The comparison is exact, so "Deny" with a capital is unknown. An empty result means an unknown
// word, not a missing one; HookOutputReader::decision turns it into an error.
std::optional<HookDecision> hook_decision_from(std::string_view word) {
    if (word == "allow" || word == "approve")
        return HookDecision::Allow;
    if (word == "ask")
        return HookDecision::Ask;
    if (word == "deny" || word == "block")
        return HookDecision::Deny;
    return std::nullopt;
}

// Member readers of a hook output object: absent or null gives nothing; the wrong type fails the whole
// output.
struct HookOutputReader {
    const nlohmann::json& object;
    // Reading goes on after a fault and a later fault overwrites an earlier one: with
    // {"decision":"maybe","reason":5} the message names `reason`. Callers must test this after
    // their last read, since an empty optional alone does not tell absent from wrong.
    std::string error;

    std::optional<std::string> text(const char* key) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string()) {
            error = std::string("invalid type for `") + key + "`, expected a string";
            return std::nullopt;
        }
        return it->get<std::string>();
    }
    std::optional<HookDecision> decision(const char* key) {
        // A wrong type has already set the error inside text(), so returning nothing here still
        // fails the output.
        auto word = text(key);
        if (!word)
            return std::nullopt;
        auto d = hook_decision_from(*word);
        if (!d)
            error =
                "unknown variant `" + *word + "`, expected one of `allow`, `approve`, `ask`, `deny`, `block`";
        return d;
    }
    // Takes a value of any JSON type, so it sets no error; a caller that needs a certain type
    // checks it itself. The result is a copy, independent of the parsed document.
    std::optional<nlohmann::json> value(const char* key) const {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return std::nullopt;
        return *it;
    }
};

// A shell-style wildcard pattern ("?", "*", bracketed classes) is well formed when every "[" is closed.
bool wildcard_compiles(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A backslash takes the next character literally, so "\[" opens no class.
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] != '[')
            continue;
        std::size_t j = i + 1;
        if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^'))
            ++j;
        // A "]" in first place, also after "!" or "^", is a member of the class and does not close
        // it. So "[]]" is well formed, while for "[]" the scan runs off the end and the pattern is
        // refused.
        if (j < pattern.size() && pattern[j] == ']')
            ++j;
        while (j < pattern.size() && pattern[j] != ']')
            ++j;
        if (j >= pattern.size())
            return false;
        // Stands on the closing "]"; the loop's own increment then steps past it.
        i = j;
    }
    return true;
}

// A matcher entry with an empty command list does not count as a hook.
bool has_commands_for(const HookMap& hooks, HookEvent event) {
    auto it = hooks.find(event);
    if (it == hooks.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [](const HookMatcher& m) { return !m.hooks.empty(); });
}

// Appends pointers into `hooks`, so the map must stay alive and unchanged until the commands have
// run. Order follows the matcher entries and then their commands; a command listed under two
// fitting matchers is added twice and runs twice.
void collect_commands(const HookMap& hooks, HookEvent event, const std::optional<std::string>& subject,
                      std::vector<const HookCommand*>& out) {
    auto it = hooks.find(event);
    if (it == hooks.end())
        return;
    for (const auto& m : it->second)
        if (matcher_matches(m.matcher, subject))
            for (const auto& c : m.hooks)
                out.push_back(&c);
}

// Visitor that adds the event's own members to an object already holding the common ones.
// ordered_json writes members in insertion order, so the order of the assignments is the order in
// the payload. std::visit needs an overload for each alternative of HookEventFields, so a new
// event form does not compile until it has one here.
struct PayloadWriter {
    nlohmann::ordered_json& j;

    void operator()(const hook_fields::PreToolUse& f) const {
        j["tool_name"] = f.tool_name;
        // A default-constructed value is JSON null, so the key is present even without an input.
        // Keys inside the input come out sorted, because nlohmann::json itself stores them that
        // way.
        j["tool_input"] = f.tool_input ? nlohmann::ordered_json(*f.tool_input) : nlohmann::ordered_json();
    }
    void operator()(const hook_fields::PostToolUse& f) const {
        j["tool_name"] = f.tool_name;
        j["tool_input"] = f.tool_input ? nlohmann::ordered_json(*f.tool_input) : nlohmann::ordered_json();
        nlohmann::ordered_json response = nlohmann::ordered_json::object();
        response["content"] = f.tool_response.content;
        response["is_error"] = f.tool_response.is_error;
        j["tool_response"] = std::move(response);
    }
    void operator()(const hook_fields::UserPromptSubmit& f) const { j["prompt"] = f.prompt; }
    void operator()(const hook_fields::Stop& f) const {
        j["stop_hook_active"] = f.stop_hook_active;
        j["last_assistant_message"] = f.last_assistant_message;
    }
    void operator()(const hook_fields::SessionStart& f) const { j["source"] = to_string(f.source); }
    void operator()(const hook_fields::SessionEnd& f) const { j["reason"] = to_string(f.reason); }
    void operator()(const hook_fields::Notification& f) const { j["message"] = f.message; }
    void operator()(const hook_fields::PreCompact& f) const {
        j["trigger"] = to_string(f.trigger);
        j["custom_instructions"] = f.custom_instructions;
    }
    void operator()(const hook_fields::PostModelTurn& f) const {
        j["last_assistant_message"] = f.last_assistant_message;
    }
};

}  // namespace

// These words serve twice: as values in the payload and, for matcher_subject, as the text users'
// matchers are compared with. Changing one changes both.
std::string_view to_string(SessionStartSource s) {
    return s == SessionStartSource::Startup ? "startup" : "resume";
}

std::string_view to_string(SessionEndReason r) {
    return r == SessionEndReason::PromptInputExit ? "prompt_input_exit" : "other";
}

std::string_view to_string(CompactTrigger t) {
    return t == CompactTrigger::Manual ? "manual" : "auto";
}

tolm::base::Result<std::string, std::string> HookPayload::to_json() const {
    const std::string dir = cwd.string();
    // Checked before anything is built, because the replacing dump below would otherwise turn a
    // bad path into the name of a different directory.
    if (!tolm::base::utf8::is_valid(dir))
        return tolm::base::err(std::string("path contains invalid UTF-8 characters"));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["session_id"] = session_id;
    j["cwd"] = dir;
    j["hook_event_name"] = to_string(event);
    // The members written depend on the alternative held in `fields`, while the name above comes
    // from `event`. Whoever builds the payload must keep the two in step.
    std::visit(PayloadWriter{j}, fields);
    // An indent of -1 gives one compact line and `false` leaves non-ASCII characters unescaped.
    // With the replace handler, bad UTF-8 in a prompt or tool text becomes the replacement
    // character; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns an owned string, since the tool name in the payload is only a view. If `fields` does not
// hold the form that belongs to `event`, there is no subject, and matcher_matches then accepts
// every matcher.
std::optional<std::string> HookPayload::matcher_subject() const {
    switch (event) {
        case HookEvent::PreToolUse:
            if (auto* f = std::get_if<hook_fields::PreToolUse>(&fields))
                return std::string(f->tool_name);
            return std::nullopt;
        case HookEvent::PostToolUse:
            if (auto* f = std::get_if<hook_fields::PostToolUse>(&fields))
                return std::string(f->tool_name);
            return std::nullopt;
        case HookEvent::SessionStart:
            if (auto* f = std::get_if<hook_fields::SessionStart>(&fields))
                return std::string(to_string(f->source));
            return std::nullopt;
        case HookEvent::SessionEnd:
            if (auto* f = std::get_if<hook_fields::SessionEnd>(&fields))
                return std::string(to_string(f->reason));
            return std::nullopt;
        case HookEvent::PreCompact:
            if (auto* f = std::get_if<hook_fields::PreCompact>(&fields))
                return std::string(to_string(f->trigger));
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

tolm::base::Result<HookOutput, std::string> read_hook_output(std::string_view text) {
    auto parsed = tolm::base::parse_json(text);
    if (!parsed)
        return tolm::base::err(parsed.error().to_string());
    if (!parsed->is_object())
        return tolm::base::err(std::string("expected a JSON object"));
    // The reader refers to the parsed document and does not copy it, so `parsed` has to outlive
    // all reads through `top`.
    HookOutputReader top{*parsed, {}};
    HookOutput out;
    out.decision = top.decision("decision");
    out.reason = top.text("reason");
    out.updated_input = top.value("updatedInput");
    out.additional_context = top.text("additionalContext");
    // A null member counts as absent and skips the block. Members that are not asked for, such as
    // "hookEventName", are ignored without an error.
    if (auto specific = top.value("hookSpecificOutput")) {
        if (!specific->is_object())
            return tolm::base::err(std::string("invalid type for `hookSpecificOutput`, expected an object"));
        HookOutputReader inner{*specific, {}};
        HookSpecificOutput s;
        s.permission_decision = inner.decision("permissionDecision");
        s.permission_decision_reason = inner.text("permissionDecisionReason");
        s.updated_input = inner.value("updatedInput");
        s.additional_context = inner.text("additionalContext");
        // Tested before the outer error, so when both levels are faulty the message is about the
        // inner object.
        if (!inner.error.empty())
            return tolm::base::err(std::move(inner.error));
        out.hook_specific_output = std::move(s);
    }
    // Covers all top-level reads at once; one bad member refuses the whole output, even if the
    // decision in it was readable.
    if (!top.error.empty())
        return tolm::base::err(std::move(top.error));
    return out;
}

HookVerdict HookVerdict::from(HookOutput output) {
    HookVerdict v;
    // An absent specific part becomes one with all members empty, so the choices below need no
    // separate case.
    HookSpecificOutput specific = output.hook_specific_output.value_or(HookSpecificOutput{});
    // Each member is chosen on its own: a top-level "deny" with reason "top" and an inner "ask"
    // without a reason give Ask with reason "top".
    v.decision = specific.permission_decision ? specific.permission_decision : output.decision;
    v.reason = specific.permission_decision_reason ? std::move(specific.permission_decision_reason)
                                                   : std::move(output.reason);
    v.additional_context = specific.additional_context ? std::move(specific.additional_context)
                                                       : std::move(output.additional_context);
    v.updated_input =
        specific.updated_input ? std::move(specific.updated_input) : std::move(output.updated_input);
    return v;
}

void append_line(std::optional<std::string>& target, std::optional<std::string> text) {
    if (!text)
        return;
    if (!target)
        target = std::move(text);
    else
        *target += "\n" + *text;
}

void HookResult::absorb(HookVerdict verdict) {
    // A reason that comes without a decision is dropped, as there is no decision for it to
    // explain.
    if (verdict.decision) {
        // Relies on the declaration order Allow, Ask, Deny. The reason is replaced even by an
        // empty one, so the text of an earlier "allow" never ends up explaining a later "deny".
        if (!decision || *verdict.decision > *decision) {
            decision = verdict.decision;
            reason = std::move(verdict.reason);
        } else if (*verdict.decision == *decision) {
            append_line(reason, std::move(verdict.reason));
        }
    }
    // Independent of the decisions: the input is taken even from a verdict whose decision was
    // weaker than the one held.
    if (verdict.updated_input)
        updated_input = std::move(verdict.updated_input);
    // Trimming serves only the blank test; the text is added as it came, with its outer spaces.
    if (verdict.additional_context && !tolm::base::utf8::trim(*verdict.additional_context).empty())
        append_line(additional_context, std::move(verdict.additional_context));
}

bool matcher_matches(const std::optional<std::string>& matcher, const std::optional<std::string>& subject) {
    const std::string_view m = matcher ? tolm::base::utf8::trim(*matcher) : std::string_view();
    if (!subject || m.empty() || m == "*")
        return true;
    // Plain names are compared whole. As a regular expression "Edit" would also be found inside
    // "MyEdit".
    const bool names_only = std::all_of(m.begin(), m.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '|';
    });
    if (names_only) {
        // Walks the alternatives without copying: for "Edit|Write" the pieces are [0, 4) and then
        // 5 to the end. A trailing bar, as in "Edit|", leaves an empty last piece, which equals
        // only an empty subject.
        std::size_t start = 0;
        for (;;) {
            const std::size_t bar = m.find('|', start);
            if (m.substr(start, bar == std::string_view::npos ? m.npos : bar - start) == *subject)
                return true;
            if (bar == std::string_view::npos)
                return false;
            start = bar + 1;
        }
    }
    RE2::Options options;
    // A pattern that fails to compile is an ordinary case here, for instance the wildcard "*Edit",
    // whose leading "*" has nothing to repeat, so RE2 is kept from logging it.
    options.set_log_errors(false);
    const RE2 pattern(re2::StringPiece(m.data(), m.size()), options);
    // A pattern valid as a regular expression is never tried as a wildcard. "Edit-*" therefore
    // matches "Edit", since "-*" allows zero hyphens. Matching the whole subject takes "^" and
    // "$".
    if (pattern.ok())
        return RE2::PartialMatch(*subject, pattern);
    // fnmatch needs a terminated string, which a trimmed view does not guarantee.
    const std::string glob(m);
    if (!wildcard_compiles(glob))
        return false;
    // With flags 0, "*" also crosses "/", and a backslash quotes the next character.
    return ::fnmatch(glob.c_str(), subject->c_str(), 0) == 0;
}

// A cheap test before building a payload. True does not promise that a command will run, because
// the subject may still fit no matcher.
bool has_hooks(const HookMap& hooks, HookEvent event) {
    if (has_commands_for(hooks, event))
        return true;
    const auto plugin = plugin_hooks();
    return plugin && has_commands_for(*plugin, event);
}

HookVerdict parse_stdout(HookEvent event, std::string_view command, std::string_view stdout_text) {
    const std::string_view trimmed = tolm::base::utf8::trim(stdout_text);
    if (trimmed.empty())
        return {};
    // Only text starting with "{" is tried as JSON. An array or a bare string takes the plain text
    // path below.
    if (trimmed.front() == '{') {
        auto output = read_hook_output(trimmed);
        // A valid object settles the answer even when it is "{}"; it is not used as context text
        // as well.
        if (output)
            return HookVerdict::from(std::move(*output));
        // Falls through on purpose: "{not json" still becomes context for a prompt or session
        // start. An object cut off at the output cap comes this way too.
        tolm::base::log::debug(kHooksLog,
                               "Hook stdout is not valid hook JSON; treating it as text; command={} error={}",
                               command, output.error());
    }
    if (event == HookEvent::UserPromptSubmit || event == HookEvent::SessionStart) {
        HookVerdict v;
        v.additional_context = std::string(trimmed);
        return v;
    }
    tolm::base::log::debug(kHooksLog, "Hook output ignored; command={} stdout={}", command, trimmed);
    return {};
}

HookVerdict run_command(const HookCommand& command, HookEvent event, std::string_view payload,
                        const std::filesystem::path& cwd) {
    tolm::base::ProcessOptions options;
    options.cwd = cwd.string();
    options.set_env.emplace_back("OSTREL_PROJECT_DIR", cwd.string());
    // The pair holds the plugin's name first and its root directory second; commands from the
    // user's own configuration have no pair and do not get these variables.
    if (command.plugin_origin) {
        options.set_env.emplace_back("OSTREL_PLUGIN_ROOT", command.plugin_origin->second);
        options.set_env.emplace_back("OSTREL_PLUGIN_NAME", command.plugin_origin->first);
    }
    options.search_path = tolm::base::search_path_from_env();
    options.stdin_mode = tolm::base::Input::pipe;
    // In a group of its own, the shell can be killed together with whatever it started, without
    // touching the engine's group.
    options.new_process_group = true;
    options.kill_on_drop = true;
    auto child = tolm::base::Child::spawn("sh", {"-c", command.command}, options);
    if (!child) {
        tolm::base::log::warn(kHooksLog, "Failed to spawn hook; command={} error={}", command.command,
                              child.error().message());
        return {};
    }
    // A configured 0 means the default, not an immediate time-out: absent or 0 gives 60 s, 1 gives
    // 1 s.
    const std::chrono::seconds timeout = command.timeout && *command.timeout != 0
                                             ? std::chrono::seconds(*command.timeout)
                                             : kDefaultHookTimeout;
    // Input and both outputs go together, so a command that writes before it reads cannot stall on a full
    // pipe; output past the caps is read and dropped. At the time-out the whole group is killed and reaped.
    auto out = child->communicate(payload, kHookOutputCap, kHookOutputCap,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                                  tolm::base::CancellationToken::none());
    if (!out) {
        if (out.error().kind == tolm::base::ProcessErrorKind::timed_out)
            tolm::base::log::warn(kHooksLog,
                                  "Hook timed out and was killed; command={} event={} timeout_secs={}",
                                  command.command, to_string(event), timeout.count());
        else
            tolm::base::log::warn(kHooksLog, "Hook wait failed; command={} error={}", command.command,
                                  out.error().message());
        return {};
    }
    // Commands may print any bytes, and the cap can cut a character in half; decoding with
    // replacement yields text that the JSON and log code can take.
    const std::string stdout_text = tolm::base::utf8::lossy(out->stdout_bytes);
    const std::string stderr_text = tolm::base::utf8::lossy(out->stderr_bytes);
    // The code counts only for a process that exited by itself, hence the test of `exited` first.
    // Standard output is interpreted in this branch alone, so a printed denial followed by exit 1
    // has no effect.
    if (out->status.exited && out->status.code == 0)
        return parse_stdout(event, command.command, stdout_text);
    if (out->status.exited && out->status.code == 2) {
        HookVerdict v;
        v.decision = HookDecision::Deny;
        const std::string_view reason = tolm::base::utf8::trim(stderr_text);
        // A silent denial names the command, so a Deny from exit 2 always carries a reason.
        v.reason = reason.empty() ? "blocked by hook `" + command.command + "`" : std::string(reason);
        return v;
    }
    tolm::base::log::warn(kHooksLog, "Hook failed (non-blocking); command={} event={} exit_code={} stderr={}",
                          command.command, to_string(event),
                          out->status.exited ? std::to_string(out->status.code) : std::string("none"),
                          tolm::base::utf8::trim(stderr_text));
    return {};
}

HookResult run_hooks(const HookMap& hooks, const HookPayload& payload) {
    HookResult result;
    const auto subject = payload.matcher_subject();
    // The plugin map is taken once: a run keeps its view even if the slot is replaced meanwhile.
    const auto plugin = plugin_hooks();
    // Points into `hooks` and into the map held by `plugin`, so both must last until the loop
    // below ends.
    std::vector<const HookCommand*> commands;
    // Configured commands go first and plugin commands after them. Through absorb, a plugin's
    // updated input therefore replaces one from the configuration.
    collect_commands(hooks, payload.event, subject, commands);
    if (plugin)
        collect_commands(*plugin, payload.event, subject, commands);
    // Leaves before the payload is serialized, which can be costly for a large tool input.
    if (commands.empty())
        return result;
    auto bytes = payload.to_json();
    if (!bytes) {
        tolm::base::log::warn(kHooksLog, "Failed to serialize hook payload; event={} error={}",
                              to_string(payload.event), bytes.error());
        return result;
    }
    // A denial does not end the loop; later commands still run and can add reasons and context.
    // All get the same bytes, so none sees an input that an earlier one updated.
    for (const auto* c : commands) {
        tolm::base::log::debug(kHooksLog, "Running hook; command={} event={}", c->command,
                               to_string(payload.event));
        result.absorb(run_command(*c, payload.event, *bytes, payload.cwd));
    }
    return result;
}

void notify(const HookMap& hooks, std::string_view session_id, const std::filesystem::path& cwd,
            std::string_view message) {
    if (!has_hooks(hooks, HookEvent::Notification))
        return;
    // The task owns copies of everything: the caller's values may end as soon as this returns.
    auto own = std::make_shared<HookMap>();
    // Only the Notification entry is copied, as the task looks up nothing else. When the hooks
    // come from plugins alone, `own` stays empty and run_hooks fetches the plugin map when the
    // task runs.
    if (auto it = hooks.find(HookEvent::Notification); it != hooks.end())
        (*own)[HookEvent::Notification] = it->second;
    // The payload built inside holds views of the closure's own strings, which live until the
    // blocking run_hooks call returns. The result is dropped, so a decision printed by such a hook
    // changes nothing.
    tolm::base::spawn([own, session = std::string(session_id), dir = cwd, text = std::string(message)] {
        HookPayload payload{session, dir, HookEvent::Notification, hook_fields::Notification{text}};
        (void)run_hooks(*own, payload);
    });
}

}  // namespace ostrel::core
