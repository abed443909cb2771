/*
 * Checks the redactor alone, then the start-up pass on a real store in a temporary directory. The
 * second test runs in stages on one store: rows are written, a first pass masks them, a second
 * finds nothing to do, and a third meets a missing table. Each stage depends on the state the one
 * before it left behind.
 */
#include "src/app_tools/audit_redaction.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::app_tools::audit {
namespace {

using nlohmann::json;

// A tool whose schema marks a field sensitive that no name rule would catch.
class MarkedTool final : public ostrel::tools::Tool {
  public:
    std::string name() const override { return "Marked"; }
    std::string description() const override { return "marked"; }
    ostrel::tools::PermissionLevel permission_level() const override {
        return ostrel::tools::PermissionLevel::ReadOnly;
    }
    json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"label", {{"type", "string"}, {"sensitive", true}}}, {"host", {{"type", "string"}}}}}};
    }
    ostrel::tools::ToolResult execute(json, const ostrel::tools::ToolContext&) const override {
        return ostrel::tools::ToolResult::success("");
    }
};

// Reads the row through its own read-only connection, so the check sees what was written to the
// database file. EXPECT_TRUE does not stop the test; it only adds the id to the report when the
// row is missing.
json stored_args(const store::Store& store, const std::string& id) {
    SQLite::Database db(store.path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT args_json FROM tool_calls WHERE id = ?");
    q.bind(1, id);
    EXPECT_TRUE(q.executeStep()) << id;
    return json::parse(q.getColumn(0).getString());
}

TEST(AuditRedaction, TheToolsSchemaDecidesAndAnUnknownToolFallsBackToFieldNames) {
    ostrel::tools::ToolList tools;
    tools.push_back(std::make_unique<MarkedTool>());
    const auto redact = redactor_for(tools);
    const json args = {{"label", "home"}, {"host", "a.example"}, {"token", "t"}};
    // "label" is masked only because the schema marks it, and "token" by its name although the
    // schema does not list it.
    EXPECT_EQ(redact("Marked", args), json({{"label", "***"}, {"host", "a.example"}, {"token", "***"}}));
    // With no tool called "Gone" the schema mark is lost, so the same "label" stays readable while
    // "token" is still masked.
    EXPECT_EQ(redact("Gone", args), json({{"label", "home"}, {"host", "a.example"}, {"token", "***"}}));
}

TEST(AuditRedaction, StartUpPassRewritesUnmaskedRowsOfARealStoreAndLogsTheCount) {
    testing::TempDir dir;
    auto opened = store::Store::open_file(dir.path());
    ASSERT_TRUE(opened) << opened.error().display();
    const auto& store = *opened;
    {
        // The enclosing block releases this connection handle before the pass uses the same store.
        auto conn = store.conn();
        // One row for each case: secrets at the top level and nested, empty arguments, a tool that
        // is not in the list, and a value that is already masked.
        const std::vector<std::pair<std::string, json>> rows = {
            {"NodeCreate", {{"server", "h.example"}, {"password", "p4ss"}, {"plugin", {{"auth_key", "k"}}}}},
            {"RuntimeStatus", json::object()},
            {"RemovedTool", {{"api_key", "sk-live-1"}, {"note", "kept"}}},
            {"NodeUpdate", {{"password", "***"}}},
        };
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_TRUE(store::tool_calls::begin(
                *conn, store::tool_calls::ToolCallStart{"call_" + std::to_string(i), rows[i].first,
                                                        rows[i].second, std::nullopt, std::nullopt}));
    }

    {
        base::log::ScopedCapture capture;
        // A null service object is enough here, because the pass asks the tools only for their
        // names and schemas and executes none.
        redact_stored_calls(store, nullptr);
        // Two of the four rows change, call_0 and call_2: call_1 has nothing to mask, and call_3
        // already holds the mask.
        EXPECT_TRUE(capture.contains("审计参数打码：清理历史行 2 条"));
    }
    EXPECT_EQ(stored_args(store, "call_0"),
              json({{"server", "h.example"}, {"password", "***"}, {"plugin", {{"auth_key", "***"}}}}));
    EXPECT_EQ(stored_args(store, "call_1"), json::object());
    EXPECT_EQ(stored_args(store, "call_2"), json({{"api_key", "***"}, {"note", "kept"}}));
    EXPECT_EQ(stored_args(store, "call_3"), json({{"password", "***"}}));

    {
        base::log::ScopedCapture capture;
        redact_stored_calls(store, nullptr);  // nothing left to mask: no line
        EXPECT_FALSE(capture.contains("审计参数打码"));
    }
    {
        // Dropping the table through a second connection makes the next pass fail. The function
        // returns nothing, so the log line is where the test can see the failure.
        SQLite::Database db(store.path(), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE tool_calls");
    }
    base::log::ScopedCapture capture;
    redact_stored_calls(store, nullptr);
    EXPECT_TRUE(capture.contains("审计参数打码失败："));
}

}  // namespace
}  // namespace tolm::app_tools::audit
