/*
 * Carries a call from the shell to its command's handler and sends the answer back. handle_invoke
 * renders the log text, then hands the call to dispatch_command, which looks up the entry and runs
 * decode_and_run either at once or in a spawned task. There the payload is decoded or passed
 * whole, the handler runs, and its result resolves or rejects the reply. The call is moved along
 * this path, so whatever is needed later must be taken from it beforehand.
 */
#include "src/commands/dispatch.hpp"

#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "platform/shell/shell.hpp"
#include "src/lifecycle/state.hpp"
#include "src/logging/redact.hpp"

namespace tolm::commands {

namespace {

// "scheme://host" of a URL (user information and port left out), or "***" when it has no such form.
std::string scheme_and_host(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return "***";
    const auto scheme = url.substr(0, sep);
    auto rest = url.substr(sep + 3);
    // The path goes first, so an '@' in a path or query is not taken for the end of the user
    // information. The last '@' then counts, since a password may hold one: "u:p@q@host:8443/x"
    // becomes "u:p@q@host:8443", then "host:8443", and the colon cut below leaves "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    std::string_view host = rest;
    // A bracketed IPv6 host has colons of its own, so it ends at the bracket: "[::1]:8443" gives
    // "[::1]". Cutting at the first colon would leave "[".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    return logging::mask_secret_like(fmt::format("{}://{}", scheme, host));
}

CommandResult run_handler(const Entry& entry, const nlohmann::json& args, const Context& context) {
    // An entry can be in the table without a body. Its call is still answered, with an error, and
    // counts as handled; bad arguments are reported before this is reached.
    if (!entry.handler)
        return base::err(not_built());
    return entry.handler(args, context);
}

void answer(const Reply& reply, CommandResult result) {
    if (result)
        reply.resolve(std::move(*result));
    else
        reply.reject(std::move(result.error()));
}

// The payload is moved on, never copied: what the page sent may be large.
void decode_and_run(const Entry& entry, const Context& context, Invocation& call) {
    // Such an entry skips decode_args, so its handler gets the JSON as sent and must check it
    // itself. A bytes payload reaches it as null.
    if (entry.whole_payload) {
        auto* value = std::get_if<nlohmann::json>(&call.payload);
        answer(call.reply, run_handler(entry, value ? std::move(*value) : nlohmann::json(), context));
        return;
    }
    auto args = decode_args(call.command, entry.args, std::move(call.payload));
    if (!args) {
        call.reply.reject(nlohmann::json(std::move(args.error())));
        return;
    }
    answer(call.reply, run_handler(entry, *args, context));
}

}  // namespace

std::string argument_log_text(const Payload& payload) {
    if (const auto* raw = std::get_if<RawBytes>(&payload))
        return fmt::format("<raw {} 字节>", raw->size());
    const auto& value = std::get<nlohmann::json>(payload);
    auto shown = logging::redact_json_at(value, 0);
    if (value.is_object() && shown.is_object()) {
        // Only the top-level "code" and "url" get this treatment. The host is cut from the
        // original value, because the redacted copy may no longer hold the URL.
        if (shown.contains("code"))
            shown["code"] = "***";
        if (const auto it = value.find("url"); it != value.end() && it->is_string())
            shown["url"] = scheme_and_host(it->get_ref<const std::string&>());
    }
    // The replace handler matters: by default dump throws on invalid UTF-8, and a bad string from
    // the page would then end the call before it is dispatched.
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool dispatch_command(const Registry& registry, const Context& context, Invocation call) {
    const Entry* entry = registry.find(call.command);
    if (entry == nullptr)
        return false;
    // Sync bodies run on the calling thread and have answered by the time this returns. For the
    // others true means only that a task was started. The task has its own copy of the context but
    // just a pointer to the entry, so the registry must outlive it.
    if (entry->mode == Mode::Sync) {
        decode_and_run(*entry, context, call);
        return true;
    }
    (void)base::spawn(
        [entry, context, call = std::move(call)]() mutable { decode_and_run(*entry, context, call); });
    return true;
}

bool handle_invoke(const Registry& registry, const Context& context, Invocation call) {
    lifecycle::FRONTEND_ALIVE.store(true, std::memory_order_relaxed);
    // Name and arguments are taken before the call is moved into dispatch_command, which leaves
    // nothing to read for the log line.
    const std::string name = call.command;
    const std::string args = argument_log_text(call.payload);
    const auto started = std::chrono::steady_clock::now();
    const bool handled = dispatch_command(registry, context, std::move(call));
    // For a command that runs as a task this measures the lookup and the start of the task, not
    // the body.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (!handled)
        base::log::warn(kLogTarget, "命令 {} 没有对应的处理函数", name);
    else if (name == "runtime_status")
        base::log::trace(kLogTarget, "命令 {} {}ms args={}", name, ms, args);
    else
        base::log::debug(kLogTarget, "命令 {} {}ms args={}", name, ms, args);
    return handled;
}

std::function<bool(shell::Invocation)> shell_handler(std::shared_ptr<const Registry> registry,
                                                     Context context) {
    // The handler shares ownership of the registry, which keeps the entries alive for as long as
    // the handler itself exists.
    return [registry = std::move(registry), context = std::move(context)](shell::Invocation call) {
        return handle_invoke(*registry, context, from_shell(std::move(call)));
    };
}

}  // namespace tolm::commands
