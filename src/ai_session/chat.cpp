/*
 * Takes a chat message from the caller to a running engine session. A send parses the screen
 * context, prepares the text, checks the credentials, reserves the chat's request slot, finds or
 * builds the engine session, stores the message, and then leaves the turn to a detached thread and
 * returns the request id. What can refuse the send comes before the storing, so a refused message
 * does not appear in the conversation. Once reserved, the slot belongs to a guard that is freed on
 * an early return or moves on with the request.
 */
#include "src/ai_session/chat.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/ai_session/pump.hpp"
#include "src/app_commands/sessions_dir.hpp"
#include "src/store/chat.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"

namespace tolm::ai_session::chat {

namespace {

using nlohmann::json;
namespace errors = app_commands::errors;
namespace ui = app_commands::ui_context;

// A message the user sent: stored, and the conversation's title while it has none. Why it could not be
// stored, when it could not.
std::optional<std::string> record_user_message(store::Store& store, const std::string& session_id,
                                               const std::string& text) {
    auto guard = store.conn();
    auto stored = store::chat::append_message(*guard, store::chat::new_message_id(), session_id, "user", text,
                                              std::nullopt);
    if (!stored) {
        base::log::warn("tolm_lib::agent::commands", "[ai_send_message] 用户消息没有存下：{}",
                        stored.error().display());
        // A failed write does not stop the send: the reason travels with the request to the engine
        // session.
        return pump::unsaved_reason(stored.error());
    }
    (void)store::chat::title_from_send(*guard, session_id, text);
    return std::nullopt;
}

// Drops the engine sessions beyond kSessionsKept that went longest without a message, and no session whose
// request runs. Under `sessions_mu`.
void forget_idle_sessions(AiState& state) {
    // Each pass drops the idle session with the smallest last_used. With uses 7, 3 and 5, where 3
    // has a request running, 5 is dropped.
    while (state.sessions.size() > kSessionsKept) {
        auto oldest = state.sessions.end();
        for (auto it = state.sessions.begin(); it != state.sessions.end(); ++it)
            if ((oldest == state.sessions.end() || it->second.last_used < oldest->second.last_used) &&
                !state.request_in_flight(it->first))
                oldest = it;
        // Every session has a request running. The map stays over the limit for now, and leaving
        // here also keeps the loop from spinning.
        if (oldest == state.sessions.end())
            return;
        state.sessions.erase(oldest);
    }
}

}  // namespace

ChatEnv process_env(std::shared_ptr<services::VpnToolServices> services) {
    ChatEnv env;
    env.state = AiState::global();
    env.services = std::move(services);
    env.sessions_dir = app_commands::sessions_dir();
    return env;
}

// Gives the text to show and the text for the model, in that order. Typed text wins after
// trimming, so "  hi " is shown as "hi". Text generated from the context is used only for a hidden
// message with nothing typed; if there is none either, the result is the empty_text error.
base::Result<std::pair<std::string, std::string>, json> prepare_message(
    const std::optional<std::string>& text, bool hidden, const std::optional<ui::UiContext>& context,
    const std::optional<ui::ClientStatus>& client) {
    std::string display(base::utf8::trim(text.value_or("")));
    if (display.empty() && hidden && context)
        if (auto generated = ui::generated_text(*context))
            display = std::move(*generated);
    if (display.empty())
        return base::err(errors::value("INVALID_ARGUMENT", errors::reason("empty_text")));
    // Has to come before the return, which moves `display` away.
    auto model = ui::model_text_with_client(context, client, display);
    return std::pair{std::move(display), std::move(model)};
}

std::optional<ui::ClientStatus> client_status(const std::optional<ui::UiContext>& context) {
    const auto store = store::GLOBAL.get();
    if (!context || context->screen != "client" || !store)
        return std::nullopt;
    auto guard = store->conn();
    const auto active = store::configs::active(*guard);
    // A failed read and the absence of an active configuration are treated alike: the message goes
    // on without a client status.
    if (!active || !*active)
        return std::nullopt;
    // Values other than "tun" and "proxy_all" fall to the second label of each pair, so an unknown
    // mode is shown as Proxy and smart routing.
    return ui::ClientStatus{(*active)->connection_mode == "tun" ? "Tun 模式" : "Proxy 模式",
                            (*active)->routing_mode == "proxy_all" ? "全局" : "智能"};
}

base::Result<std::shared_ptr<OrvenSession>, std::string> session_for(const ChatEnv& env,
                                                                     const std::string& session_id) {
    auto& state = *env.state;
    // Held until the new session is in the map, so two calls for the same chat cannot both build
    // one. Calls for other chats wait meanwhile.
    std::lock_guard lock(state.sessions_mu);
    // Read before the credentials further down. If they change in between, the entry carries the
    // older number and is rebuilt at the next message.
    const auto generation = state.generation();
    // Counted even when building the session fails later; the gap does no harm because last_used
    // is only compared for order.
    const auto use = ++state.session_uses;
    if (const auto it = state.sessions.find(session_id); it != state.sessions.end()) {
        if (it->second.generation == generation) {
            it->second.last_used = use;
            return it->second.session;
        }
        // Drops only the map's reference; a request thread still using the old session holds its
        // own.
        state.sessions.erase(it);
    }
    const auto credentials = state.credentials();
    if (!credentials)
        return base::err(std::string("还没有配置 DeepSeek API Key"));
    if (auto ready = app_commands::ensure_sessions_dir(env.sessions_dir); !ready)
        return base::err(std::move(ready.error()));
    auto session = OrvenSession::create(session_id, *credentials, env.services, env.sessions_dir,
                                        env.session_env ? env.session_env() : SessionEnv::process());
    if (!session)
        return base::err(session.error());
    state.sessions[session_id] = SessionEntry{*session, generation, use};
    forget_idle_sessions(state);
    return *session;
}

CommandResult send_message_for_state(const ChatEnv& env, const std::string& session_id,
                                     const std::optional<std::string>& text, bool hidden,
                                     const std::optional<json>& context_value) {
    std::optional<ui::UiContext> context;
    if (context_value) {
        // Kept in a local so that the store outlives the raw pointer passed below, which is null
        // when no store is open.
        const auto store = store::GLOBAL.get();
        auto parsed = ui::parse(*context_value, ui::rendered_action_ids(store.get()));
        if (!parsed)
            return base::err(errors::command_error("INVALID_ARGUMENT", ui::error_message(parsed.error()),
                                                   errors::reason(ui::error_reason(parsed.error()))));
        context = std::move(*parsed);
    }
    auto prepared = prepare_message(text, hidden, context, client_status(context));
    if (!prepared)
        return base::err(std::move(prepared.error()));
    // Tested before a slot is reserved, so a missing service gets its own error code. session_for
    // tests again because the credentials can be cleared in between.
    if (!env.state->credentials())
        return base::err(errors::command_error("AI_NOT_CONFIGURED", "还没有配置 AI 服务",
                                               errors::reason("ai_not_configured")));
    auto request_id = AiState::next_request_id();
    // A chat runs one request at a time. On refusal the error value is the id of the running
    // request, which the caller gets as active_request_id.
    auto token = env.state->reserve_request(request_id, session_id);
    if (!token)
        return base::err(errors::value(
            "BUSY", json{{"active_request_id", token.error()}, {"reason", "request_in_flight"}}, true));
    // Taken straight after the reservation so that no return below can leave the chat busy. It
    // lives on the heap because ownership passes to the thread.
    auto slot = std::make_unique<RequestSlotGuard>(env.state, request_id);
    auto session = session_for(env, session_id);
    if (!session)
        return base::err(errors::error_value(session.error()));  // the slot is freed with the guard
    // Hidden messages are never stored. Without an open store the message is still sent, and no
    // reason is recorded.
    std::optional<std::string> unsaved;
    if (!hidden)
        if (const auto store = store::GLOBAL.get())
            unsaved = record_user_message(*store, session_id, prepared->first);
    // The thread outlives this call, so it owns all it uses and captures no reference to the
    // arguments. Its share of the session keeps that alive even if the map drops it. request_id is
    // copied, not moved, because the reply below still needs it.
    std::thread([session = *session, model_text = std::move(prepared->second), request_id, token = *token,
                 slot = std::move(slot), unsaved = std::move(unsaved)]() mutable {
        session->send_message(std::move(model_text), std::move(request_id), std::move(token), std::move(slot),
                              std::move(unsaved));
    }).detach();
    return json{{"request_id", request_id}};
}

json cancel(AiState& state, const std::string& request_id) {
    return json{{"cancelled", state.cancel_request(request_id)}};
}

}  // namespace tolm::ai_session::chat
