// Cron expressions, and the scheduling tools against a temporary engine home and a fresh store.
#include "engine/tools/tasks/cron.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_test_support.hpp"

namespace ostrel::tools::tasks {
namespace {

TEST(CronExpressions, ValidityFollowsTheFieldRanges) {
    // The less obvious passes: a step is not held to the field's range, a leading "+" or zero is
    // allowed, the numbers around "-" may descend or number more than two, and spaces and tabs may
    // surround the fields.
    for (const char* ok :
         {"*/5 * * * *", "30 14 * * 1", "0 9 15 * *", "0 0 * * 7", "*/0 * * * *", "*/999 * * * *",
          "05 * * * *", "+5 * * * *", "0 0 * * 1-5", "5-1 1-2-3 * * *", " 1\t2  3 4 5 "}) {
        EXPECT_TRUE(is_valid_cron(ok)) << ok;
    }
    // Beside values out of range these cover lists, a step after a range or number, a missing
    // number before "-", day names, four and six fields, and a "+" without digits.
    for (const char* bad : {"60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "* * * * 8",
                            "0,30 * * * *", "1-10/2 * * * *", "5/15 * * * *", "-5 * * * *", "* * * * MON",
                            "* * * *", "* * * * * *", "+ * * * *", "4294967296 * * * *", "? * * * *"}) {
        EXPECT_FALSE(is_valid_cron(bad)) << bad;
    }
}

TEST(CronExpressions, DescriptionsFollowTheFirstMatchingRule) {
    // The second case shows that a step in the minutes hides the other fields, and the one with
    // two spaces that "every minute" needs the exact text. The last has two fields, so it comes
    // back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"*/5 * * * *", "every 5 minutes"},
        {"*/5 9-17 * * 1-5", "every 5 minutes"},
        {"0 9 * * *", "daily at 09:00"},
        {"1-5 14 * * *", "daily at 14:1-5"},
        {"15 * * * *", "at minute 15 of every hour"},
        {"30 14 * * 1", "cron(30 14 * * 1)"},
        {"* * * * *", "every minute"},
        {"*  * * * *", "at minute * of every hour"},
        {"two words", "two words"},
    };
    for (const auto& [expr, text] : cases)
        EXPECT_EQ(cron_to_human(expr), text) << expr;
}

class CronToolsTest : public test::ToolFixture {
  protected:
    // The store is a static that outlives each test, so it is emptied before and after; otherwise
    // entries, and the mark that the file was loaded, would carry over.
    CronToolsTest() { reset_cron_store_for_tests(); }
    ~CronToolsTest() override { reset_cron_store_for_tests(); }

    // Takes JSON text, so a test can send an object or a positional array.
    ToolResult create(std::string_view input) {
        return CronCreateTool().execute(tolm::base::parse_json(input).value(), ctx_);
    }
    ToolResult remove(const std::string& id) { return CronDeleteTool().execute({{"id", id}}, ctx_); }
    // The list tool ignores its input, so a bare string does as well as an object.
    std::string list() { return CronListTool().execute("anything", ctx_).content; }
    // Works on the success texts only: it takes the eight characters after " job " (five long) or
    // " task " (six long), which match the length of a generated id.
    std::string id_of(const ToolResult& r) {
        const auto& t = r.content;
        const auto start = t.find(" job ") != std::string::npos ? t.find(" job ") + 5 : t.find(" task ") + 6;
        return t.substr(start, 8);
    }
    fs::path file() const { return engine_home() / "scheduled_tasks.json"; }

    ToolContext ctx_ = context();
};

TEST_F(CronToolsTest, CreateAsksFirstThenStoresListsAndDeletes) {
    EXPECT_EQ(list(), "No scheduled cron tasks.");
    auto r = create(R"({"cron":"*/5 * * * *","prompt":"check the build"})");
    ASSERT_FALSE(r.is_error) << r.content;
    const std::string first = id_of(r);
    EXPECT_EQ(r.content, "Scheduled recurring job " + first +
                             " (every 5 minutes). Session-only (dies when Ostrel exits)");
    ASSERT_EQ(handler().requests().size(), 1u);
    EXPECT_EQ(handler().requests()[0].description,
              "Install session scheduled task (every 5 minutes) that will run prompt: check the build");
    // A session entry must not even create the file.
    EXPECT_FALSE(fs::exists(file()));

    // One more than the 60 bytes a listing shows, so the preview must be cut.
    const std::string long_prompt(61, 'p');
    // The array form: the third element is recurring, and durable keeps its default of false.
    r = create(R"(["0 9 * * *",")" + long_prompt + R"(",false])");
    const std::string second = id_of(r);
    EXPECT_EQ(r.content, "Scheduled one-shot task " + second +
                             " (daily at 09:00). Session-only (dies when Ostrel exits). Will fire once then "
                             "auto-delete.");
    const std::string rows = list();
    EXPECT_TRUE(rows.starts_with("Scheduled tasks (2):\n\n")) << rows;
    EXPECT_NE(rows.find(first + " | */5 * * * * | every 5 minutes | recurring=true | durable=false | prompt: "
                                "check the build"),
              std::string::npos);
    EXPECT_NE(
        rows.find(second + " | 0 9 * * * | daily at 09:00 | recurring=false | durable=false | prompt: " +
                  std::string(60, 'p') + "\u2026"),
        std::string::npos);

    EXPECT_EQ(remove(first).content, "Deleted cron task '" + first + "'.");
    // The second delete of the same id finds nothing, which shows the first one really removed it.
    EXPECT_EQ(remove(first).content, "Cron task '" + first + "' not found.");
    // An id must match exactly; this altered one is refused, and the count below shows the task is
    // still there.
    EXPECT_TRUE(remove(tolm::base::utf8::to_ascii_upper(second) + "X").is_error);
    EXPECT_TRUE(list().starts_with("Scheduled tasks (1):"));
}

TEST_F(CronToolsTest, RefusalsBadExpressionsAndTheLimitStoreNothing) {
    EXPECT_EQ(create(R"({"cron":"61 * * * *","prompt":"p"})").content,
              "Invalid cron expression '61 * * * *'. Expected 5 fields: M H DoM Mon DoW.");
    EXPECT_EQ(create(R"({"prompt":"p"})").content, "Invalid input: missing field `cron`");
    // An explicit null is not treated as a missing key, so the default does not apply.
    EXPECT_EQ(create(R"({"cron":"* * * * *","prompt":"p","recurring":null})").content,
              "Invalid input: invalid type: null, expected a boolean");
    // The request is valid, so the refusal comes from the handler alone.
    handler().answer(core::PermissionDecision::deny());
    EXPECT_EQ(create(R"({"cron":"* * * * *","prompt":"p","durable":true})").content,
              "Permission denied: Permission denied for tool 'CronCreate'");
    handler().answer(core::PermissionDecision::allow());
    // None of the four failed attempts above may have left an entry behind.
    EXPECT_EQ(list(), "No scheduled cron tasks.");

    std::string last;
    // The store is empty here, so fifty creates fill it exactly and the next must fail.
    for (int i = 0; i < 50; ++i)
        last = id_of(create(R"({"cron":"* * * * *","prompt":"p"})"));
    EXPECT_EQ(create(R"({"cron":"* * * * *","prompt":"p"})").content,
              "Too many scheduled jobs (max 50). Cancel one first.");
    ASSERT_FALSE(remove(last).is_error);
    // Deleting one entry frees a place: 50 becomes 49, and this create brings it back to 50.
    EXPECT_FALSE(create(R"({"cron":"* * * * *","prompt":"p"})").is_error);
}

TEST_F(CronToolsTest, DurableEntriesLiveInTheFileAndExpireOnLoad) {
    auto r = create(R"({"cron":"30 14 * * 1","prompt":"caf\u00e9 \"q\"","durable":true})");
    ASSERT_TRUE(r.content.ends_with("Persisted to ~/.ostrel/scheduled_tasks.json")) << r.content;
    const std::string id = id_of(r);
    const std::string text = tolm::base::read_file(file()).value();
    // The creation time comes from the clock, so it is read back from the file to build the
    // expected text.
    const auto created = tolm::base::parse_json(text).value()[0].at("created_at").get<std::uint64_t>();
    EXPECT_EQ(text, "[\n  {\n    \"id\": \"" + id +
                        "\",\n    \"cron\": \"30 14 * * 1\",\n    \"prompt\": \"caf\u00e9 \\\"q\\\"\",\n"
                        "    \"recurring\": true,\n    \"durable\": true,\n    \"created_at\": " +
                        std::to_string(created) + "\n  }\n]");
    ASSERT_FALSE(create(R"({"cron":"* * * * *","prompt":"session"})").is_error);
    EXPECT_EQ(tolm::base::read_file(file()).value(), text);  // untouched by a session entry
    ASSERT_FALSE(remove(id).is_error);
    // Removing the last durable entry leaves an empty array, not a missing file; the session entry
    // still in memory is not written.
    EXPECT_EQ(tolm::base::read_file(file()).value(), "[]");

    // A fresh process: one entry at the edge of seven days, one past it, a repeated id, a hand-made one.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // "edge" has an age of 604795, five seconds of slack so that a slow run does not push it past
    // the limit; "old" is one second over. "old" is also written as an array, to cover entries
    // read by position.
    const std::string stored =
        R"([{"id":"edge","cron":"* * * * *","prompt":"p","recurring":true,"durable":true,
        "created_at":)" +
        std::to_string(now - 604800 + 5) + R"(},
        ["old","* * * * *","p",true,true,)" +
        std::to_string(now - 604801) + R"(],
        {"id":"twice","cron":"1 * * * *","prompt":"first","recurring":true,"durable":true,"created_at":)" +
        std::to_string(now) + R"(},
        {"id":"twice","cron":"2 * * * *","prompt":"second","recurring":true,"durable":true,"created_at":)" +
        std::to_string(now) + R"(,"extra":1},
        {"id":"hand","cron":"3 * * * *","prompt":"p","recurring":false,"durable":false,"created_at":)" +
        std::to_string(now) + "}]";
    ASSERT_TRUE(tolm::base::write_file_atomic(file(), stored).ok());
    // Forgetting the loaded mark stands in for a restart: the next list reads the file just
    // written.
    reset_cron_store_for_tests();
    const std::string rows = list();
    // The three are "edge", "twice" and "hand": "old" has expired and the two entries sharing an
    // id became one.
    EXPECT_TRUE(rows.starts_with("Scheduled tasks (3):")) << rows;
    EXPECT_EQ(rows.find("old |"), std::string::npos);
    EXPECT_NE(rows.find("twice | 2 * * * *"), std::string::npos);
    EXPECT_EQ(tolm::base::read_file(file()).value(), stored);  // loading never writes
    ASSERT_FALSE(remove("hand").is_error);                     // not durable: the file stays
    EXPECT_EQ(tolm::base::read_file(file()).value(), stored);
    // This one is durable, so the file is rewritten from memory. "old" was never loaded and "hand"
    // is already removed, which leaves only the later "twice".
    ASSERT_FALSE(remove("edge").is_error);
    const auto rewritten = tolm::base::parse_json(tolm::base::read_file(file()).value()).value();
    ASSERT_EQ(rewritten.size(), 1u);
    EXPECT_EQ(rewritten[0].at("prompt"), "second");
}

TEST_F(CronToolsTest, AFileThatDoesNotParseIsKeptAsideAndAFailedWriteIsReported) {
    // The entry lacks created_at, which is required, so the array as a whole does not parse.
    const std::string broken =
        R"([{"id":"a","cron":"* * * * *","prompt":"p","recurring":true,"durable":true}])";
    ASSERT_TRUE(tolm::base::write_file_atomic(file(), broken).ok());
    EXPECT_EQ(list(), "No scheduled cron tasks.");
    // Reading the list neither moves nor changes the broken file; only a durable change does.
    EXPECT_EQ(tolm::base::read_file(file()).value(), broken);
    auto r = create(R"({"cron":"* * * * *","prompt":"new","durable":true})");
    EXPECT_TRUE(r.content.ends_with("Persisted to ~/.ostrel/scheduled_tasks.json")) << r.content;
    // The new name ends in the current time, so the directory is searched by prefix.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(engine_home()))
        if (e.path().filename().string().starts_with("scheduled_tasks.json.bad-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(tolm::base::read_file(aside[0]).value(), broken);
    // The new file holds the new entry alone; nothing is taken over from the broken text.
    EXPECT_EQ(tolm::base::parse_json(tolm::base::read_file(file()).value()).value().size(), 1u);

    // The file's place taken by a directory: the entry stands, the answer says it was not persisted.
    fs::remove(file());
    // The atomic write cannot replace a directory with a file. The earlier create already cleared
    // the bad-file mark, so the directory is not moved out of the way first.
    fs::create_directory(file());
    r = create(R"({"cron":"* * * * *","prompt":"newer","durable":true})");
    EXPECT_FALSE(r.is_error);
    EXPECT_NE(r.content.find("(every minute). Not persisted: io error at "), std::string::npos) << r.content;
    // Both "new" and "newer" are in memory, although the second never reached the disk.
    EXPECT_TRUE(list().starts_with("Scheduled tasks (2):"));
}

}  // namespace
}  // namespace ostrel::tools::tasks
