// The chat request path of the assistant panel: "ai_send_message" checks one message, makes sure the chat
// session's engine session exists (rebuilt after the active AI credentials change), reserves the session's
// single request slot, stores the user's message and starts the turn on its own thread, answering the new
// request id at once; "ai_cancel" fires a running request's token.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "src/ai_session/ai_state.hpp"
#include "src/ai_session/session.hpp"
#include "src/app_commands/errors.hpp"
#include "src/app_commands/ui_context.hpp"

namespace tolm::ai_session::chat {

using app_commands::errors::CommandResult;

// What the commands work on: the assistant's state, the service object, the sessions directory and how
// sessions reach the loop and the window.
struct ChatEnv {
    std::shared_ptr<AiState> state;
    std::shared_ptr<services::VpnToolServices> services;
    std::filesystem::path sessions_dir;
    std::function<SessionEnv()> session_env;  // nothing: SessionEnv::process()
};

// The process's: the global state and ~/.tolm/sessions (created with the first session; a failure is
// ignored).
ChatEnv process_env(std::shared_ptr<services::VpnToolServices> services);

// The display text and the model text (the UI-context block in front), or the "empty_text" error value.
base::Result<std::pair<std::string, std::string>, nlohmann::json> prepare_message(
    const std::optional<std::string>& text, bool hidden,
    const std::optional<app_commands::ui_context::UiContext>& context,
    const std::optional<app_commands::ui_context::ClientStatus>& client);
// The active profile's capture mode and scope labels when the context's screen is "client".
std::optional<app_commands::ui_context::ClientStatus> client_status(
    const std::optional<app_commands::ui_context::UiContext>& context);
// How many chat sessions keep their engine session (and with it what the model was told) in memory. The
// window starts a new conversation whenever the user asks and never says that an old one is closed: beyond
// these, the one that went longest without a message forgets its conversation, as after a restart, and is
// built afresh at its next message. A session whose request runs is never forgotten.
inline constexpr std::size_t kSessionsKept = 8;

// The chat session's engine session, built at its first message and after a change of credentials.
base::Result<std::shared_ptr<OrvenSession>, std::string> session_for(const ChatEnv& env,
                                                                     const std::string& session_id);

// {"request_id": id}, or the command error value. Returns before the turn runs.
CommandResult send_message_for_state(const ChatEnv& env, const std::string& session_id,
                                     const std::optional<std::string>& text, bool hidden,
                                     const std::optional<nlohmann::json>& context);
// {"cancelled": bool}.
nlohmann::json cancel(AiState& state, const std::string& request_id);

}  // namespace tolm::ai_session::chat
