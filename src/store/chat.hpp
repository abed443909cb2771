// Assistant conversations: one row per chat session (chat_sessions) and one per stored message
// (chat_messages). Message times are unique and rise strictly across the whole table, whatever the clock
// does, so the stored order is the order of appending.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::store::chat {

inline constexpr std::size_t TITLE_CHARS_FROM_MESSAGE = 22;
inline constexpr std::size_t MAX_TITLE_CHARS = 80;

struct ChatSession {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;

    friend bool operator==(const ChatSession&, const ChatSession&) = default;
};

struct ChatMessage {
    std::string id;
    std::string session_id;
    std::string role;  // "user" or "assistant"
    std::string content;
    std::optional<nlohmann::json> tool_json;  // empty also when the stored text is not JSON
    std::int64_t created_at = 0;

    // An assistant reply cut at its output limit (mark_cut): its tool_json is {"cut": "output_limit"}.
    bool cut() const;
};

// Oldest first.
StoreResult<std::vector<ChatSession>> list_sessions(Conn& conn);
StoreResult<std::optional<ChatSession>> latest_session(Conn& conn);
// The session's messages in stored order; empty for an unknown session.
StoreResult<std::vector<ChatMessage>> messages(Conn& conn, const std::string& session_id);
// Stores one message; the session is created on first use, untitled (an empty title).
StoreResult<void> append_message(Conn& conn, const std::string& id, const std::string& session_id,
                                 const std::string& role, const std::string& content,
                                 const std::optional<nlohmann::json>& tool_json);
// Marks the stored reply `message_id` as cut at its output limit. The mark lives in the message's tool_json
// column, which every schema of this version has, so that no file is rebuilt for it and files written
// before it read as they did (no reply cut). False when there is no such message.
StoreResult<bool> mark_cut(Conn& conn, const std::string& message_id);
// A message the user sent visibly titles its session while it has no title yet (title_from_message): a
// hidden prompt, the assistant's answers and answers to its questions never do, and a name the user gave
// (never empty) stays. The window titles its conversations by the same rule.
StoreResult<void> title_from_send(Conn& conn, const std::string& session_id, std::string_view sent);
// `title` is already validated by the caller. NotFound when there is no such session.
StoreResult<ChatSession> rename_session(Conn& conn, const std::string& session_id, const std::string& title);
// Deletes the session with its messages and tool-call rows; false when there was no such session.
StoreResult<bool> delete_session_cascade(Conn& conn, const std::string& session_id);

// A new message id: "msg_", the nanoseconds since the Unix epoch in lower-case hex, "_" and a process-wide
// counter from 0 (see base::nanos_counter_id). Every writer of chat messages takes its ids here.
std::string new_message_id();

// The title a sent message gives: runs of Unicode white space made one space and trimmed, cut to 22
// characters with "…" after them when longer; empty when nothing is left.
std::string title_from_message(std::string_view content);

// What the chat window shows: every session, the active one and its messages.
struct History {
    std::optional<std::string> active_session_id;
    std::vector<ChatSession> sessions;
    std::vector<ChatMessage> messages;
};

// With a session id, that id is active (whether or not it exists); without one, the newest session.
StoreResult<History> history(Conn& conn, const std::optional<std::string>& session_id);
// The body of the "chat_history" command: an empty history without a store, the history object otherwise,
// and on failure the error's display text (the command answers it as a JSON string).
base::Result<nlohmann::json, std::string> chat_history_reply(const Store* store,
                                                             const std::optional<std::string>& session_id);

// The front end's forms: {"created_at", "id", "title"} and {"content", "created_at", "id", "role"}, with
// "cut": true for a reply cut at its output limit.
nlohmann::json session_json(const ChatSession& s);
nlohmann::json message_json(const ChatMessage& m);
nlohmann::json history_json(const History& h);

}  // namespace tolm::store::chat
