// TodoWrite against a temporary engine home: the result text, the stored file and the status rules.
#include "engine/tools/tasks/todo_write.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "engine/tools/tasks/test_json.hpp"
#include "engine/tools/tool_context.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::tasks {
namespace {

class TodoWriteTest : public ::testing::Test {
  protected:
    TodoWriteTest() : env_("OSTREL_HOME", home_.path().c_str()) { ctx_.session_id = "sess-1"; }

    // Builds a new tool object for each call, so a status rule that spans two writes can't rest on
    // a member of the tool.
    ToolResult write(std::string_view todos) { return TodoWriteTool().execute(json_of(todos), ctx_); }
    std::filesystem::path file() const { return home_.path() / "todos" / "sess-1.json"; }
    std::string stored() const { return tolm::base::read_file(file()).value_or("<none>"); }

    // Must stay above env_: members are initialised in declaration order, and env_ takes its value
    // from home_.path().
    tolm::testing::TempDir home_;
    tolm::testing::ScopedEnv env_;
    ToolContext ctx_;
};

TEST_F(TodoWriteTest, CountsListsAndStoresTheWholeList) {
    // Three accepted forms of a task: a plain object, one with an upper-case status and a null
    // priority, and an array that gives id, content and status by position.
    auto r = write(R"({"todos":[{"id":"1","content":"Write tests","status":"pending","priority":"high"},
        {"id":"2","content":"Fix the parser","status":"IN_PROGRESS","priority":null},
        ["3","Read the code","Completed"]]})");
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content,
              "Todo list updated (3 total: 1 pending, 1 in progress, 1 completed)\n\n"
              "[ ] Write tests (1)\n[~] Fix the parser (2)\n[x] Read the code (3)\n\n\n"
              "Reminder: 1 task are in_progress \u2014 complete them before marking the session done.\n\n"
              "WARNING: 2 tasks are still incomplete. Continue working on them.");
    EXPECT_EQ(r.metadata, json_of(R"({"completed":1,"in_progress":1,"pending":1,"total":3})"));
    // Keys come out in alphabetical order, the statuses in lower case, and priority is left out
    // where it was null or not given.
    EXPECT_EQ(
        stored(),
        "[\n  {\n    \"content\": \"Write tests\",\n    \"id\": \"1\",\n    \"priority\": \"high\",\n"
        "    \"status\": \"pending\"\n  },\n  {\n    \"content\": \"Fix the parser\",\n    \"id\": \"2\",\n"
        "    \"status\": \"in_progress\"\n  },\n  {\n    \"content\": \"Read the code\",\n    \"id\": "
        "\"3\",\n"
        "    \"status\": \"completed\"\n  }\n]");
    EXPECT_EQ(load_todos("sess-1").size(), 3u);

    // Leaves out task 1 although it was still pending: a write replaces the whole list, and
    // dropping an unfinished task is allowed. One task in progress and none pending give the
    // singular "1 task is".
    r = write(
        R"({"todos":[{"id":"2","content":"c","status":"in_progress"},{"id":"3","content":"d","status":"completed"}]})");
    EXPECT_TRUE(r.content.ends_with(
        "Reminder: 1 task are in_progress \u2014 complete them before marking the session done.\n\n"
        "WARNING: 1 task is still incomplete. Continue working on them."))
        << r.content;
    r = write(R"({"todos":[{"id":"2","content":"c","status":"completed"}]})");
    EXPECT_TRUE(r.content.ends_with(
        "[x] c (2)\n\n\nAll tasks completed! Great work \u2014 the session todo list is fully done."));

    // An empty list gets neither the warning nor the "All tasks completed" line, and is stored as
    // "[]" instead of removing the file.
    r = write(R"({"todos":[]})");
    EXPECT_EQ(r.content, "Todo list updated (0 total: 0 pending, 0 in progress, 0 completed)\n\n");
    EXPECT_EQ(r.metadata, json_of(R"({"completed":0,"in_progress":0,"pending":0,"total":0})"));
    EXPECT_EQ(stored(), "[]");
}

TEST_F(TodoWriteTest, RefusesDuplicatesAndBackwardMovesBeforeWriting) {
    // Seeds one task in each status, so that the cases below have a completed x and an in-progress
    // y to move backwards.
    ASSERT_FALSE(write(R"({"todos":[{"id":"x","content":"c","status":"completed"},
        {"id":"y","content":"c","status":"in_progress"},{"id":"z","content":"c","status":"pending"}]})")
                     .is_error);
    const std::string kept = stored();
    struct Case {
        const char* todos;
        const char* error;  // nullptr: accepted
    };
    // The status messages quote the value after lower-casing but without trimming: " Pending"
    // becomes " pending" and is refused for its space. Lower-casing reaches past ASCII, and quotes
    // and tabs appear escaped.
    const Case cases[] = {
        {R"([{"id":"x","content":"c","status":"pending"}])",
         "Task \"x\": cannot change status of a completed task (currently \"completed\" \u2192 "
         "\"pending\")."},
        {R"([{"id":"y","content":"c","status":"pending"}])",
         "Task \"y\": cannot move status backwards (\"in_progress\" \u2192 \"pending\")."},
        {R"([{"id":"a\"b","content":"c","status":"pending"},{"id":"a\"b","content":"d","status":"pending"}])",
         "Duplicate task ID \"a\\\"b\" in the provided list. IDs must be unique."},
        {R"([{"id":"x","content":"c","status":"done"}])",
         "Invalid input: Invalid status \"done\": must be one of \"pending\", \"in_progress\", or "
         "\"completed\"."},
        {R"([{"id":"x","content":"c","status":" Pending"}])",
         "Invalid input: Invalid status \" pending\": must be one of \"pending\", \"in_progress\", or "
         "\"completed\"."},
        {"[{\"id\":\"x\",\"content\":\"c\",\"status\":\"\u00c4RGER\\tX\"}]",
         "Invalid input: Invalid status \"\u00e4rger\\tx\": must be one of \"pending\", \"in_progress\", or "
         "\"completed\"."},
        {R"([{"id":1,"content":"c","status":"pending"}])",
         "Invalid input: invalid type: integer `1`, expected a string"},
        {R"([{"content":"c"}])", "Invalid input: missing field `id`"},
        {R"("x")", "Invalid input: invalid type: string \"x\", expected a sequence"},
    };
    // Each refusal must leave the stored bytes as they were, so every case starts from the same
    // seeded list.
    for (const auto& c : cases) {
        auto r = write(std::string(R"({"todos":)") + c.todos + "}");
        EXPECT_TRUE(r.is_error) << c.todos;
        EXPECT_EQ(r.content, c.error);
        EXPECT_EQ(stored(), kept);
    }
    // Same status, pending forward, in_progress forward; x may return once dropped.
    EXPECT_FALSE(write(R"({"todos":[{"id":"x","content":"c","status":"completed"},
        {"id":"y","content":"c","status":"completed"},{"id":"z","content":"c","status":"completed"}]})")
                     .is_error);
    // The status rules compare with the stored list, so emptying it forgets that x was completed.
    // The same pending x that the first case refused is then accepted.
    EXPECT_FALSE(write(R"({"todos":[]})").is_error);
    EXPECT_FALSE(write(R"({"todos":[{"id":"x","content":"c","status":"pending"}]})").is_error);
}

TEST_F(TodoWriteTest, UnusableStoredFilesRestrictNothingAndRefusedIdsStoreNothing) {
    ASSERT_TRUE(tolm::base::ensure_dir(file().parent_path()).ok());
    // Text that is no JSON, an object in place of the array, and an array whose entries lack a
    // status, have an unknown one or aren't objects.
    for (const char* bad : {"not json", R"({"id":"x"})", R"([{"id":"x"},{"id":"x","status":"weird"},3])"}) {
        ASSERT_TRUE(tolm::base::write_file_atomic(file(), bad).ok());
        // Only the third text starts with '[', and all three of its entries are counted, even the
        // bare number; the other two load as empty lists.
        EXPECT_TRUE(load_todos_in(file().parent_path(), "sess-1").size() ==
                    (std::string(bad)[0] == '[' ? 3u : 0u));
        auto r = write(R"({"todos":[{"id":"x","content":"c","status":"pending"}]})");
        EXPECT_FALSE(r.is_error) << bad;
        // A line break right after the bracket shows the new list was written, since the array
        // among the bad texts goes on with "{" instead.
        EXPECT_TRUE(stored().starts_with("[\n")) << bad;
    }
    // Ids with a path separator: the write still answers without an error, but nothing can be
    // loaded back under them.
    for (const char* id : {"../x", "a/b", "a\\b"}) {
        ctx_.session_id = id;
        auto r = write(R"({"todos":[{"id":"x","content":"c","status":"pending"}]})");
        EXPECT_FALSE(r.is_error);
        EXPECT_TRUE(load_todos(id).empty());
    }
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "x.json"));
    EXPECT_TRUE(load_todos_in(file().parent_path(), "missing").empty());
}

TEST_F(TodoWriteTest, AFailedSaveIsReportedAfterTheText) {
    // A plain file under the folder's name makes it impossible to create sess-1.json inside it.
    ASSERT_TRUE(tolm::base::write_file_atomic(home_.path() / "todos", "a file where the folder goes").ok());
    auto r = write(R"({"todos":[{"id":"x","content":"c","status":"pending"}]})");
    // A failed save isn't an error result: the usual text comes first and the note follows it.
    EXPECT_FALSE(r.is_error);
    EXPECT_NE(r.content.find("Continue working on them.\n\nNote: the list was not saved: io error at "),
              std::string::npos)
        << r.content;
}

}  // namespace
}  // namespace ostrel::tools::tasks
