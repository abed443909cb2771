/*
 * Exercises chat storage against real SQLite databases: in memory for most tests, in a temporary
 * directory where a reopened file or several threads matter. Tests write through the chat
 * functions and then check either what those functions read back or what raw SQL finds in the
 * tables. Raw SQL also sets up states the chat functions would not produce, such as fixed times,
 * unreadable JSON or a blob title. The recurring rules are that message times rise strictly over
 * the whole table, that a title comes from the first send, and that a failed or refused call
 * leaves the rows as they were.
 */
#include "src/store/chat.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "src/store/db_test_support.hpp"
#include "src/store/tool_calls.hpp"
#include "testing/temp_home.hpp"

namespace tolm::store::chat {
namespace {

using test::exec;
using test::scalar;

// Members are initialised in the order they are declared, so the store must come first, then the
// guard taken from it, then the reference into the guard. Destruction runs the other way and ends
// the guard before its store.
class ChatTest : public ::testing::Test {
  protected:
    // Stores a message with the role "user". A fatal assertion inside a helper returns from the
    // helper alone, so after a failed append the calling test still runs on and reports its own
    // failures too.
    void append(const std::string& id, const std::string& session, const std::string& content = "hi",
                const std::optional<nlohmann::json>& tool = std::nullopt) {
        auto r = append_message(conn, id, session, "user", content, tool);
        ASSERT_TRUE(r.ok()) << r.error().display();
    }
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

TEST(ChatTitles, ASentMessageGivesItsWordsCutTo22CharactersAndAnEllipsis) {
    // Ten, ten and two characters, each three bytes in UTF-8, so 66 bytes in all. It must come
    // through uncut, which shows that the limit counts characters and not bytes.
    const std::string twenty_two = "一二三四五六七八九十一二三四五六七八九十一二";
    struct Case {
        std::string sent, title;
    };
    // In the last case "My new server won't co" is exactly 22 characters with its spaces, so the
    // cut falls inside "connect" and the ellipsis comes on top of the 22.
    const Case cases[] = {
        {"  \n\t ", ""},
        {"  hello  ", "hello"},
        // Every kind of white space, one space between the words.
        {"why\n\n is\t\xC2\xA0it \xE3\x80\x80slow", "why is it slow"},
        {twenty_two, twenty_two},
        {twenty_two + "三", twenty_two + "…"},
        {"My new server won't connect at all", "My new server won't co…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(title_from_message(c.sent), c.title) << c.sent;
}

// Sessions are listed oldest first, so front() is "s" throughout and back() is "renamed" once that
// one exists. Appending alone leaves a title empty; it takes title_from_send or rename_session to
// set one.
TEST_F(ChatTest, OnlyTheFirstSendTitlesAnUntitledSessionAndANameStays) {
    // Started by a hidden prompt: the assistant's answer and an answer to its question title nothing.
    ASSERT_TRUE(append_message(conn, "a1", "s", "assistant", "Hello, this is your assistant.", std::nullopt));
    append("u1", "s", "my answer");
    EXPECT_EQ(list_sessions(conn).value().front().title, "");
    // The first message the user sends names it; the next one does not.
    ASSERT_TRUE(title_from_send(conn, "s", "  pages   won't load "));
    ASSERT_TRUE(title_from_send(conn, "s", "something else"));
    EXPECT_EQ(list_sessions(conn).value().front().title, "pages won't load");
    // A send of white space only leaves it untitled; a name the user gave stays over a later send.
    append("v1", "renamed", "x");
    ASSERT_TRUE(title_from_send(conn, "renamed", " \n "));
    EXPECT_EQ(list_sessions(conn).value().back().title, "");
    ASSERT_TRUE(rename_session(conn, "renamed", "Mine"));
    ASSERT_TRUE(title_from_send(conn, "renamed", "first words"));
    EXPECT_EQ(list_sessions(conn).value().back().title, "Mine");
    // A later message keeps the session's time of creation.
    exec(conn, "UPDATE chat_sessions SET created_at = 5 WHERE id = 's'");
    append("again", "s", "more");
    auto s = list_sessions(conn).value().front();
    EXPECT_EQ(s.id, "s");
    EXPECT_EQ(s.created_at, 5);
}

// Many of these appends can fall within one millisecond, so plain clock readings would repeat.
// Alternating between two sessions shows that the order holds for the table and not just within a
// session.
TEST_F(ChatTest, TimesRiseStrictlyAcrossSessions) {
    for (int i = 0; i < 200; ++i)
        append("m" + std::to_string(i), i % 2 == 0 ? "a" : "b");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(DISTINCT created_at) FROM chat_messages"), 200);
    // Counts pairs in which the row inserted earlier has a time equal to or above the later one.
    // Zero such pairs means strictly rising, which the distinct count above does not show by
    // itself.
    EXPECT_EQ(scalar(conn,
                     "SELECT COUNT(*) FROM chat_messages m1 JOIN chat_messages m2 ON m1.rowid < m2.rowid "
                     "AND m1.created_at >= m2.created_at"),
              0);
}

TEST(ChatTimes, AMessageAfterAFutureOneGetsItsTimePlusOne) {
    // A stored time ahead of the clock (the clock was set back): the next message still sorts after it. The
    // row is written by another connection before the store opens, so nothing is cached.
    testing::TempDir dir;
    // One day ahead in milliseconds, far more than the test can take to run, so the clock cannot
    // catch up with the stored time.
    const std::int64_t future = now_ms() + 86'400'000;
    {
        // The first open creates the file with its tables. The block closes that store again
        // before the command-line tool writes to the file.
        auto store = Store::open_file(dir.path());
        ASSERT_TRUE(store.ok());
    }
    test::sqlite3_cli(
        dir.path() / "tolm.db",
        "INSERT INTO chat_sessions VALUES ('s', 't', 1); INSERT INTO chat_messages VALUES ('old', 's', "
        "'user', 'x', NULL, " +
            std::to_string(future) + ");");
    auto store = Store::open_file(dir.path());
    ASSERT_TRUE(store.ok());
    auto guard = store->conn();
    // The message goes to another session than the future row, so the expected future + 1 also
    // shows that the latest time is sought over all sessions.
    ASSERT_TRUE(append_message(*guard, "new", "other", "user", "y", std::nullopt).ok());
    EXPECT_EQ(scalar(*guard, "SELECT created_at FROM chat_messages WHERE id = 'new'"), future + 1);
}

TEST(ChatTimes, ConcurrentAppendsThroughTheStoreLockNeverShareATime) {
    testing::TempDir dir;
    auto opened = Store::open_file(dir.path());
    ASSERT_TRUE(opened.ok());
    const Store store = std::move(*opened);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 50; ++i) {
                // The guard is taken anew for each message and released at the end of the pass,
                // which lets the four threads interleave. Holding it over the whole loop would run
                // them one after another and test little.
                auto guard = store.conn();
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(
                    append_message(*guard, id, "s" + std::to_string(t), "user", "x", std::nullopt).ok());
            }
        });
    }
    // A jthread joins by itself only when destroyed, which would be after the count below. The
    // explicit join makes sure that all 4 × 50 = 200 messages are in.
    for (auto& th : threads)
        th.join();
    auto guard = store.conn();
    EXPECT_EQ(scalar(*guard, "SELECT COUNT(DISTINCT created_at) FROM chat_messages"), 200);
}

TEST_F(ChatTest, FailedAppendStoresNothingAndKeepsTimesRising) {
    append("m1", "s");
    const std::int64_t t1 = scalar(conn, "SELECT created_at FROM chat_messages WHERE id = 'm1'");
    // Reuses the id "m1" to make the insert fail. The count of 1 shows that the first row stayed
    // alone, and the append of "m2" that the failure did not disturb the rising times.
    auto dup = append_message(conn, "m1", "s", "user", "again", std::nullopt);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, StoreErrorKind::Sqlite);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM chat_messages"), 1);
    append("m2", "s");
    EXPECT_GT(scalar(conn, "SELECT created_at FROM chat_messages WHERE id = 'm2'"), t1);
}

TEST_F(ChatTest, ToolJsonRoundTrip) {
    append("m1", "s", "a", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}});
    append("m2", "s", "b");
    append("m3", "s", "c", nlohmann::json::object());
    // nlohmann's default object keeps its keys sorted, so "a" is written before "b" although the
    // literal names "b" first. The text comparison relies on that.
    EXPECT_EQ(test::text(conn, "SELECT tool_json FROM chat_messages WHERE id = 'm1'"),
              R"({"a":[true,null],"b":1})");
    EXPECT_EQ(test::text(conn, "SELECT tool_json FROM chat_messages WHERE id = 'm2'"), "<null>");
    exec(conn, "UPDATE chat_messages SET tool_json = 'nope' WHERE id = 'm3'");
    auto msgs = messages(conn, "s").value();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].tool_json, (nlohmann::json{{"b", 1}, {"a", {true, nullptr}}}));
    EXPECT_EQ(msgs[1].tool_json, std::nullopt);
    EXPECT_EQ(msgs[2].tool_json, std::nullopt) << "unreadable JSON reads as absent, the row still comes back";
    EXPECT_EQ(msgs[2].content, "c");
    EXPECT_TRUE(messages(conn, "unknown").value().empty());
}

TEST_F(ChatTest, RenameSession) {
    append("m", "s");
    auto renamed = rename_session(conn, "s", "新标题");
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(renamed->title, "新标题");
    EXPECT_EQ(rename_session(conn, "nope", "x").error(), StoreError::not_found("nope"));
}

TEST_F(ChatTest, DeleteSessionCascade) {
    append("m1", "s");
    append("m2", "keep");
    ASSERT_TRUE(tool_calls::begin(conn, {"t1", "probe", nullptr, std::string("s"), std::nullopt}).ok());
    ASSERT_TRUE(tool_calls::begin(conn, {"t2", "probe", nullptr, std::string("keep"), std::nullopt}).ok());
    ASSERT_TRUE(tool_calls::begin(conn, {"t3", "probe", nullptr, std::string("ghost"), std::nullopt}).ok());
    exec(conn,
         "INSERT INTO issues (id, merge_key, kind, severity, status, mode, title, first_seen_at, "
         "last_seen_at, "
         "evidence_json, session_id) VALUES ('i', 'k', 'dns', 'P1', 'open', 'tun', 't', 1, 1, '{}', 's')");

    // "ghost" has a tool call but no session row. Deletion answers false and must leave that tool
    // call in place, so the orphan still counts among the two left at the end (t2 and t3).
    EXPECT_FALSE(delete_session_cascade(conn, "ghost").value());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_calls WHERE session_id = 'ghost'"), 1);

    EXPECT_TRUE(delete_session_cascade(conn, "s").value());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM chat_messages WHERE session_id = 's'"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_calls WHERE session_id = 's'"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM chat_sessions"), 1);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_calls"), 2);
    // The issue outlives the session it was found in; just its link to the session is cleared.
    EXPECT_EQ(test::text(conn, "SELECT session_id FROM issues"), "<null>");
}

TEST_F(ChatTest, DeletingTheNewestSessionKeepsLaterTimesUnique) {
    append("m1", "a");
    append("m2", "b");
    // Removes "m2", the message with the highest time. The next append must still land above the
    // older "m1" that remains.
    ASSERT_TRUE(delete_session_cascade(conn, "b").value());
    append("m3", "a");
    EXPECT_GT(scalar(conn, "SELECT created_at FROM chat_messages WHERE id = 'm3'"),
              scalar(conn, "SELECT created_at FROM chat_messages WHERE id = 'm1'"));
}

TEST_F(ChatTest, HistoryReply) {
    EXPECT_EQ(chat_history_reply(nullptr, std::nullopt).value(),
              (nlohmann::json{{"active_session_id", nullptr},
                              {"messages", nlohmann::json::array()},
                              {"sessions", nlohmann::json::array()}}));
    append("m1", "old", "first");
    append("m2", "new", "second");
    ASSERT_TRUE(title_from_send(conn, "old", "first"));
    ASSERT_TRUE(title_from_send(conn, "new", "second"));
    // Fixed times make the JSON text below predictable. They are milliseconds while the output
    // shows whole seconds, so both 1000 and 1500 appear as 00:00:01Z and 2000 as 00:00:02Z.
    exec(conn, "UPDATE chat_sessions SET created_at = 1000 WHERE id = 'old'");
    exec(conn, "UPDATE chat_sessions SET created_at = 2000 WHERE id = 'new'");
    exec(conn, "UPDATE chat_messages SET created_at = 1500 WHERE id = 'm2'");

    auto h = history(conn, std::nullopt).value();
    EXPECT_EQ(h.active_session_id, std::optional<std::string>("new"));
    const nlohmann::json j = history_json(h);
    EXPECT_EQ(j.dump(),
              R"({"active_session_id":"new","messages":[{"content":"second","created_at":)"
              R"("1970-01-01T00:00:01Z","id":"m2","role":"user"}],"sessions":[{"created_at":)"
              R"("1970-01-01T00:00:01Z","id":"old","title":"first"},{"created_at":"1970-01-01T00:00:02Z",)"
              R"("id":"new","title":"second"}]})");

    // An unknown id is kept as the active one instead of falling back to the newest session: no
    // messages, but the full session list.
    auto missing = history(conn, std::string("ghost")).value();
    EXPECT_EQ(missing.active_session_id, std::optional<std::string>("ghost"));
    EXPECT_TRUE(missing.messages.empty());
    EXPECT_EQ(missing.sessions.size(), 2u);
}

// A reply cut at its output limit keeps the mark in its own row (the tool_json column every file of this
// schema has): the history says "cut" for it alone, and a user's message takes no mark.
TEST_F(ChatTest, ACutReplyIsMarkedInItsRowAndOnlyItReadsAsCut) {
    append("m1", "s", "why");
    ASSERT_TRUE(append_message(conn, "m2", "s", "assistant", "first half", std::nullopt).ok());
    ASSERT_TRUE(append_message(conn, "m3", "s", "assistant", "whole", std::nullopt).ok());
    EXPECT_TRUE(mark_cut(conn, "m2").value());
    // "m1" exists but has the role "user", so it is refused just like the unknown id on the next
    // line.
    EXPECT_FALSE(mark_cut(conn, "m1").value());
    EXPECT_FALSE(mark_cut(conn, "ghost").value());
    const auto msgs = messages(conn, "s").value();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(std::vector<bool>({msgs[0].cut(), msgs[1].cut(), msgs[2].cut()}),
              std::vector<bool>({false, true, false}));
    const auto j = history_json(history(conn, std::string("s")).value());
    EXPECT_EQ(j["messages"][1]["cut"], true);
    EXPECT_FALSE(j["messages"][0].contains("cut"));
    EXPECT_FALSE(j["messages"][2].contains("cut"));
    EXPECT_EQ(j["messages"][1]["content"], "first half");
}

TEST(ChatHistoryReply, StoreErrorsComeBackAsText) {
    auto store = test::memory_store();
    {
        auto guard = store.conn();
        // A blob where the title should be text makes reading the session fail. The inner block
        // ends the guard before the store is handed to chat_history_reply.
        exec(*guard, "INSERT INTO chat_sessions VALUES ('s', X'00', 1)");
    }
    auto r = chat_history_reply(&store, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("sqlite error: ", 0), 0u);
}

}  // namespace
}  // namespace tolm::store::chat

namespace tolm::store::chat {
namespace {

TEST(ChatIds, NewMessageIdsAreUniqueAcrossThreadsAndCarryTheMsgPrefix) {
    // Sized before any thread starts, so the references the threads hold stay valid, and each
    // thread fills its own vector without a lock.
    std::vector<std::vector<std::string>> per_thread(8);
    std::vector<std::jthread> threads;
    for (auto& out : per_thread) {
        threads.emplace_back([&out] {
            for (int i = 0; i < 500; ++i)
                out.push_back(new_message_id());
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto& ids : per_thread) {
        for (const auto& id : ids) {
            EXPECT_EQ(id.rfind("msg_", 0), 0u) << id;
            all.insert(id);
        }
    }
    // 8 threads × 500 ids. A single repeated id would leave the set smaller than 4000.
    EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace tolm::store::chat
