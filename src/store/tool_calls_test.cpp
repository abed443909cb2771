/*
 * Runs the tool call functions against an in-memory store and reads the rows back with plain SQL,
 * so the stored text itself is checked. Rows for the redaction tests are inserted directly,
 * because begin could not produce broken JSON or a blob as the tool name. mask_keys plays the
 * redactor throughout. The last test checks the log lines of the start-up form.
 */
#include "src/store/tool_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "src/store/db_test_support.hpp"

namespace tolm::store::tool_calls {
namespace {

using test::exec;
using test::scalar;
using test::text;

// A stand-in for the assistant's argument redactor: masks members whose lower-cased key contains a key word.
nlohmann::json mask_keys(const nlohmann::json& v) {
    // Matched anywhere inside the key, so "monkey" is masked as well because it contains "key".
    static const char* const words[] = {"key", "token", "secret", "password", "uuid", "auth"};
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v)
            out.push_back(mask_keys(e));
        return out;
    }
    // A bare string or number has no key to judge it by and comes back unchanged.
    if (!v.is_object())
        return v;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const bool sensitive = std::any_of(std::begin(words), std::end(words),
                                           [&](const char* w) { return lower.find(w) != std::string::npos; });
        // A sensitive key masks its whole value, be it an object, an array or null; other values
        // are searched further down.
        out[k] = sensitive ? nlohmann::json("***") : mask_keys(e);
    }
    return out;
}

class ToolCallsTest : public ::testing::Test {
  protected:
    // The order of these three matters: the guard comes from the store and the reference from the
    // guard, and destruction runs in reverse, so the connection is given back before the store
    // goes.
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

TEST_F(ToolCallsTest, BeginAndFinish) {
    ASSERT_TRUE(begin(conn, {"c1", "probe_nodes", nullptr, std::nullopt, std::string("req-1")}).ok());
    // IFNULL is needed because joining NULL with || makes the whole SQL result NULL.
    EXPECT_EQ(text(conn,
                   "SELECT args_json || '|' || IFNULL(approved, 'N') || '|' || is_error || '|' || "
                   "IFNULL(result_json, 'N') || '|' || IFNULL(finished_at, 'N') || '|' || "
                   "IFNULL(session_id, 'N') || '|' || request_id FROM tool_calls"),
              "null|N|0|N|N|N|req-1");
    // The id is unique in the table, so a second begin under it fails and the first row stays.
    auto again = begin(conn, {"c1", "probe_nodes", nullptr, std::nullopt, std::nullopt});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, StoreErrorKind::Sqlite);

    ASSERT_TRUE(finish(conn, "c1", "boom", true).ok());
    EXPECT_EQ(text(conn, "SELECT result_json || '|' || is_error FROM tool_calls"), "\"boom\"|1");
    EXPECT_GT(scalar(conn, "SELECT finished_at FROM tool_calls"), 0);
    // A second finish replaces both the result and the error flag.
    ASSERT_TRUE(finish(conn, "c1", {{"ok", true}}, false).ok());
    EXPECT_EQ(text(conn, "SELECT result_json || '|' || is_error FROM tool_calls"), "{\"ok\":true}|0");

    EXPECT_EQ(finish(conn, "never", nullptr, false).error(), StoreError::not_found("never"));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_calls"), 1);
}

TEST_F(ToolCallsTest, RedactHistory) {
    EXPECT_EQ(
        redact_history(conn, [](std::string_view, const nlohmann::json& a) { return mask_keys(a); }).value(),
        0);

    // Rows a and b hold keys to mask, c is not JSON and d has nothing to mask, which makes 2
    // rewritten rows.
    exec(conn, R"(INSERT INTO tool_calls (id, tool_name, args_json, created_at) VALUES
        ('a', 'set_llm', '{"api_key":"sk-1","region":"hk"}', 1),
        ('b', 'gone_tool', '{"Authorization":{"x":1},"refresh_token":[1],"monkey":2,"session_uuid":null,"n":1}', 1),
        ('c', 'x', 'not json', 1),
        ('d', 'x', '{"region":"hk"}', 1))");
    std::vector<std::string> seen_tools;
    auto redact = [&](std::string_view tool, const nlohmann::json& a) {
        seen_tools.emplace_back(tool);
        return mask_keys(a);
    };
    EXPECT_EQ(redact_history(conn, redact).value(), 2);
    EXPECT_EQ(text(conn, "SELECT args_json FROM tool_calls WHERE id = 'a'"),
              R"({"api_key":"***","region":"hk"})");
    // The keys come back sorted because nlohmann::json keeps object members in an ordered map, not
    // in the order they were written.
    EXPECT_EQ(text(conn, "SELECT args_json FROM tool_calls WHERE id = 'b'"),
              R"({"Authorization":"***","monkey":"***","n":1,"refresh_token":"***","session_uuid":"***"})");
    EXPECT_EQ(text(conn, "SELECT args_json FROM tool_calls WHERE id = 'c'"), "not json");
    // Sorted first, as the SELECT promises no row order. "x" appears once, for row d: row c is
    // skipped before the redactor is called.
    std::sort(seen_tools.begin(), seen_tools.end());
    EXPECT_EQ(seen_tools, (std::vector<std::string>{"gone_tool", "set_llm", "x"}));

    EXPECT_EQ(redact_history(conn, redact).value(), 0) << "a second pass finds nothing to change";
}

TEST_F(ToolCallsTest, UnreadableRowStopsThePassBeforeAnyWrite) {
    // The blob X'00' as tool name makes row b fail to read. Row a would be masked, so finding it
    // unchanged shows that no UPDATE ran before the reading was finished.
    exec(conn, R"(INSERT INTO tool_calls (id, tool_name, args_json, created_at) VALUES
        ('a', 't', '{"token":"x"}', 1), ('b', X'00', '{}', 2))");
    auto r = redact_history(conn, [](std::string_view, const nlohmann::json& a) { return mask_keys(a); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StoreErrorKind::Sqlite);
    EXPECT_EQ(text(conn, "SELECT args_json FROM tool_calls WHERE id = 'a'"), R"({"token":"x"})");
}

// Does without the fixture, whose guard holds the connection for the whole test, while the
// start-up pass takes a guard of its own. The inner blocks give each guard back for the same
// reason.
TEST(ToolCallsStartup, LogsOnlyWhatItChanged) {
    Store store = test::memory_store();
    {
        auto guard = store.conn();
        exec(*guard, R"(INSERT INTO tool_calls (id, tool_name, args_json, created_at) VALUES
            ('a', 'set_llm', '{"api_key":"sk-1","region":"hk"}', 1))");
    }
    auto redact = [](std::string_view, const nlohmann::json& a) { return mask_keys(a); };
    {
        base::log::ScopedCapture capture;
        redact_history_at_startup(store, redact);
        EXPECT_TRUE(capture.contains("审计参数打码：清理历史行 1 条"));
    }
    {
        // A fresh capture, so the line logged by the first pass cannot be mistaken for output of
        // the second.
        base::log::ScopedCapture capture;
        redact_history_at_startup(store, redact);
        EXPECT_TRUE(capture.records().empty());
    }
    {
        auto guard = store.conn();
        exec(*guard,
             "INSERT INTO tool_calls (id, tool_name, args_json, created_at) VALUES ('b', X'00', '{}', 1)");
    }
    base::log::ScopedCapture capture;
    redact_history_at_startup(store, redact);
    EXPECT_TRUE(capture.contains("审计参数打码失败：sqlite error: "));
}

}  // namespace
}  // namespace tolm::store::tool_calls
