// The body of "chat_delete": a chat session leaves the store (its messages and tool calls with it, in one
// transaction) and memory (its assistant session and its pending questions), unless a request of it runs.
#pragma once

#include <functional>
#include <string>

#include "src/app_commands/errors.hpp"

namespace tolm::app_commands {

class RequestSlots;

// What the assistant side drops for a deleted session: its in-memory session (under its own lock) and its
// pending questions and consent markers.
struct ChatForget {
    std::function<void(const std::string& session_id)> drop_session;
    std::function<void(const std::string& session_id)> cleanup_questions;
};

// {"ok": true}; PRECONDITION_FAILED "active_request" while a request of the session runs (nothing deleted),
// INTERNAL "store_unavailable" or "store_error", NOT_FOUND "session_gone" when the store has no such session
// (its questions are dropped all the same, its in-memory session stays).
errors::CommandResult chat_delete(const RequestSlots& slots, const std::string& session_id,
                                  const ChatForget& forget);

}  // namespace tolm::app_commands
