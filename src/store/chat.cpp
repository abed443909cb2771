/*
 * Keeps chat sessions and their messages in SQLite and turns them into JSON replies. An append
 * creates the session if needed and gives the message a time later than the newest one it knows
 * of, so sorting by time follows the order of appends. That newest time is cached on the
 * connection: a committed append sets it and deleting a session clears it. A history reply loads
 * the session list, settles on the requested or latest session and then reads its messages.
 * Database work runs inside guarded and reports failures as results.
 */
#include "src/store/chat.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::chat {

namespace utf8 = base::utf8;
namespace {

using detail::col_i64;
using detail::col_opt_text;
using detail::col_text;
using detail::guarded;

// Columns are read by position, so the SELECTs in list_sessions, latest_session and rename_session
// must all keep the order id, title, created_at.
ChatSession row_to_session(SQLite::Statement& st) {
    return ChatSession{col_text(st, 0), col_text(st, 1), col_i64(st, 2)};
}

std::optional<nlohmann::json> parse_tool(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // With exceptions turned off, the parser returns a discarded value for bad text. A damaged
    // tool_json then reads like an absent one, and the message still loads.
    nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
    if (v.is_discarded())
        return std::nullopt;
    return v;
}

// The largest stored message time, from the connection's cache when it is known.
std::int64_t high_water(Conn& conn) {
    if (conn.chat_high_water)
        return *conn.chat_high_water;
    // MAX over an empty table is NULL, which COALESCE turns into 0. The result is not cached here;
    // only a committed append fills the cache.
    SQLite::Statement st(conn.db(), "SELECT COALESCE(MAX(created_at), 0) FROM chat_messages");
    return detail::query_i64(st);
}

// The tool_json of a reply cut at its output limit.
const nlohmann::json& cut_mark() {
    // mark_cut writes this value and ChatMessage::cut compares against it, so both must go through
    // this function. The comparison is between parsed JSON values, so spacing in the stored text
    // does not matter.
    static const nlohmann::json mark{{"cut", "output_limit"}};
    return mark;
}

}  // namespace

bool ChatMessage::cut() const {
    // The role is checked too: the same JSON on a message of another role is not a cut reply. An
    // absent tool_json compares unequal.
    return role == "assistant" && tool_json == cut_mark();
}

std::string new_message_id() {
    // One atomic counter serves all callers, so threads making ids at the same moment draw from a
    // single sequence.
    static std::atomic<std::uint64_t> counter{0};
    return base::nanos_counter_id("msg_", counter);
}

// Runs of whitespace become one space and the ends are trimmed: "  a \n b " gives "a b". Text of
// whitespace alone gives an empty title, which title_from_send treats as nothing to store.
std::string title_from_message(std::string_view content) {
    std::string flat;
    for (std::string_view word : utf8::split_whitespace(content)) {
        if (!flat.empty())
            flat += ' ';
        flat += word;
    }
    const std::string_view cut = utf8::truncate(flat, TITLE_CHARS_FROM_MESSAGE, base::BadUtf8::PerByte);
    // A shorter result means that something was cut off, and only then is the ellipsis added, on
    // top of the character limit.
    return cut.size() < flat.size() ? std::string(cut) + "…" : flat;
}

StoreResult<std::vector<ChatSession>> list_sessions(Conn& conn) {
    return guarded([&]() -> StoreResult<std::vector<ChatSession>> {
        SQLite::Statement st(conn.db(),
                             "SELECT id, title, created_at FROM chat_sessions ORDER BY created_at ASC");
        std::vector<ChatSession> out;
        while (st.executeStep())
            out.push_back(row_to_session(st));
        return out;
    });
}

StoreResult<std::optional<ChatSession>> latest_session(Conn& conn) {
    return guarded([&]() -> StoreResult<std::optional<ChatSession>> {
        SQLite::Statement st(
            conn.db(), "SELECT id, title, created_at FROM chat_sessions ORDER BY created_at DESC LIMIT 1");
        // An empty table is a success with no session, not an error; history relies on this to
        // tell the two apart.
        if (!st.executeStep())
            return std::optional<ChatSession>{};
        return std::optional<ChatSession>{row_to_session(st)};
    });
}

StoreResult<std::vector<ChatMessage>> messages(Conn& conn, const std::string& session_id) {
    return guarded([&]() -> StoreResult<std::vector<ChatMessage>> {
        // The rowid settles equal times in order of insertion. An unknown session gives an empty
        // list, not an error.
        SQLite::Statement st(conn.db(),
                             "SELECT id, session_id, role, content, tool_json, created_at\n"
                             "FROM chat_messages WHERE session_id = ?1\n"
                             "ORDER BY created_at ASC, rowid ASC");
        st.bind(1, session_id);
        std::vector<ChatMessage> out;
        while (st.executeStep()) {
            out.push_back(ChatMessage{col_text(st, 0), col_text(st, 1), col_text(st, 2), col_text(st, 3),
                                      parse_tool(col_opt_text(st, 4)), col_i64(st, 5)});
        }
        return out;
    });
}

StoreResult<void> append_message(Conn& conn, const std::string& id, const std::string& session_id,
                                 const std::string& role, const std::string& content,
                                 const std::optional<nlohmann::json>& tool_json) {
    std::optional<std::string> tool_text;
    // Done before anything is written: dump throws on strings that are not valid UTF-8, and
    // failing here leaves no new session row behind.
    if (tool_json) {
        try {
            tool_text = tool_json->dump();
        } catch (const nlohmann::json::exception& e) {
            return base::err(StoreError::invalid(fmt::format("工具数据不是合法 JSON：{}", e.what())));
        }
    }
    return guarded([&]() -> StoreResult<void> {
        {
            // On its own, before the message's transaction: the session stays even if the message fails.
            SQLite::Statement st(conn.db(),
                                 "INSERT INTO chat_sessions (id, title, created_at) VALUES (?1, '', ?2)\n"
                                 "ON CONFLICT(id) DO NOTHING");
            // A new session gets an empty title, which title_from_send later looks for. An
            // existing one keeps its title and creation time.
            st.bind(1, session_id);
            st.bind(2, now_ms());
            st.exec();
        }
        // The newest time is read and the row inserted within the same transaction, so the time
        // chosen belongs to the state being written to.
        detail::Tx tx(conn);
        const std::int64_t newest = high_water(conn);
        const std::int64_t now = now_ms();
        // Times strictly increase even within one millisecond or when the clock steps back: with
        // the newest at 5000, a clock of 5000 or 4000 gives 5001, and a clock of 5200 gives 5200.
        const std::int64_t created_at = now > newest + 1 ? now : newest + 1;
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO chat_messages (id, session_id, role, content, tool_json, created_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind(1, id);
        st.bind(2, session_id);
        st.bind(3, role);
        st.bind(4, content);
        detail::bind_opt(st, 5, tool_text);
        st.bind(6, created_at);
        st.exec();
        tx.commit();
        // Only after the commit: a failed append leaves the cache as it was (or cleared by the rollback).
        conn.chat_high_water = created_at;
        return {};
    });
}

StoreResult<bool> mark_cut(Conn& conn, const std::string& message_id) {
    return guarded([&]() -> StoreResult<bool> {
        // Replaces whatever tool_json the reply had. The result is false when the id is unknown or
        // belongs to a message of another role. The time is untouched, so the cached newest time
        // still holds.
        SQLite::Statement st(conn.db(),
                             "UPDATE chat_messages SET tool_json = ?2 WHERE id = ?1 AND role = 'assistant'");
        st.bind(1, message_id);
        st.bind(2, cut_mark().dump());
        return st.exec() > 0;
    });
}

StoreResult<void> title_from_send(Conn& conn, const std::string& session_id, std::string_view sent) {
    const std::string title = title_from_message(sent);
    if (title.empty())
        return {};
    return guarded([&]() -> StoreResult<void> {
        // The empty-title condition lets only the first usable message name the session; later
        // sends and titles set by rename_session are left alone.
        SQLite::Statement st(conn.db(), "UPDATE chat_sessions SET title = ?2 WHERE id = ?1 AND title = ''");
        st.bind(1, session_id);
        st.bind(2, title);
        st.exec();
        return {};
    });
}

StoreResult<ChatSession> rename_session(Conn& conn, const std::string& session_id, const std::string& title) {
    return guarded([&]() -> StoreResult<ChatSession> {
        SQLite::Statement up(conn.db(), "UPDATE chat_sessions SET title = ?2 WHERE id = ?1");
        up.bind(1, session_id);
        up.bind(2, title);
        // SQLite counts matched rows even when the value stays the same, so renaming to the
        // current title is not mistaken for a missing session.
        if (up.exec() == 0)
            return base::err(StoreError::not_found(session_id));
        SQLite::Statement st(conn.db(), "SELECT id, title, created_at FROM chat_sessions WHERE id = ?1");
        st.bind(1, session_id);
        // The update and this read are separate statements without a shared transaction, so the
        // row is checked again before it is used.
        if (!st.executeStep())
            return base::err(StoreError::not_found(session_id));
        return row_to_session(st);
    });
}

StoreResult<bool> delete_session_cascade(Conn& conn, const std::string& session_id) {
    return guarded([&]() -> StoreResult<bool> {
        {
            SQLite::Statement st(conn.db(), "SELECT EXISTS(SELECT 1 FROM chat_sessions WHERE id = ?1)");
            st.bind(1, session_id);
            // An unknown id returns false before any transaction is opened, which callers can tell
            // apart from a failed delete.
            if (detail::query_i64(st) == 0)
                return false;
        }
        detail::Tx tx(conn);
        // Rows that refer to the session go first and the session row last.
        for (const char* sql :
             {"DELETE FROM tool_calls WHERE session_id = ?1",
              "DELETE FROM chat_messages WHERE session_id = ?1", "DELETE FROM chat_sessions WHERE id = ?1"}) {
            SQLite::Statement st(conn.db(), sql);
            st.bind(1, session_id);
            st.exec();
        }
        // Counts what is left while the transaction is still open. Any leftover returns before the
        // commit, so a partial delete is not kept. The numbered parameter lets one bind serve all
        // three counts.
        SQLite::Statement residue(conn.db(),
                                  "SELECT (SELECT COUNT(*) FROM tool_calls WHERE session_id = ?1)\n"
                                  "     + (SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1)\n"
                                  "     + (SELECT COUNT(*) FROM chat_sessions WHERE id = ?1)");
        residue.bind(1, session_id);
        const std::int64_t left = detail::query_i64(residue);
        if (left != 0) {
            return base::err(
                StoreError::invalid(fmt::format("会话 {} 仍有 {} 条残留记录", session_id, left)));
        }
        tx.commit();
        // The newest message may have gone with the session; the next append reads the table again.
        conn.chat_high_water.reset();
        return true;
    });
}

StoreResult<History> history(Conn& conn, const std::optional<std::string>& session_id) {
    History h;
    auto sessions = list_sessions(conn);
    if (!sessions)
        return base::err(sessions.error());
    h.sessions = std::move(*sessions);
    // A requested id is used without checking that it exists: an unknown one is still returned as
    // active, with no messages. With no id and no sessions, both stay empty.
    if (session_id) {
        h.active_session_id = session_id;
    } else {
        auto latest = latest_session(conn);
        if (!latest)
            return base::err(latest.error());
        if (*latest)
            h.active_session_id = (*latest)->id;
    }
    if (h.active_session_id) {
        auto msgs = messages(conn, *h.active_session_id);
        if (!msgs)
            return base::err(msgs.error());
        h.messages = std::move(*msgs);
    }
    return h;
}

base::Result<nlohmann::json, std::string> chat_history_reply(const Store* store,
                                                             const std::optional<std::string>& session_id) {
    // Without a store the reply is an empty history, not an error: a null active session and two
    // empty arrays.
    if (store == nullptr)
        return history_json(History{});
    // The guard is held until the function returns, so the sessions and the messages are read
    // under one hold of the connection.
    auto guard = store->conn();
    auto h = history(*guard, session_id);
    if (!h)
        return base::err(h.error().display());
    return history_json(*h);
}

nlohmann::json session_json(const ChatSession& s) {
    return nlohmann::json{{"created_at", iso_from_ms(s.created_at)}, {"id", s.id}, {"title", s.title}};
}

nlohmann::json message_json(const ChatMessage& m) {
    nlohmann::json out{
        {"content", m.content}, {"created_at", iso_from_ms(m.created_at)}, {"id", m.id}, {"role", m.role}};
    // The key is present only when true, so a reader must take its absence as not cut. The raw
    // tool_json is never part of the reply.
    if (m.cut())
        out["cut"] = true;
    return out;
}

nlohmann::json history_json(const History& h) {
    // Starting from explicit arrays makes empty lists come out as [] where a default JSON value
    // would give null.
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto& s : h.sessions)
        sessions.push_back(session_json(s));
    nlohmann::json msgs = nlohmann::json::array();
    for (const auto& m : h.messages)
        msgs.push_back(message_json(m));
    return nlohmann::json{
        {"active_session_id", h.active_session_id ? nlohmann::json(*h.active_session_id) : nullptr},
        {"messages", std::move(msgs)},
        {"sessions", std::move(sessions)}};
}

}  // namespace tolm::store::chat
