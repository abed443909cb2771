// The task tools against the process's one task store: every test works on tasks it made itself.
#include "engine/tools/tasks/task_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "base/time_nanos.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tasks/task_store.hpp"
#include "engine/tools/tasks/test_json.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {
namespace {

ToolResult call(const Tool& tool, const nlohmann::json& input) {
    return tool.execute(input, ToolContext{});
}

std::string create(const std::string& subject, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json input = {{"subject", subject}, {"description", "d-" + subject}};
    input.update(extra);
    auto r = call(TaskCreateTool(), input);
    EXPECT_FALSE(r.is_error) << r.content;
    return json_of(r.content).at("task_id").get<std::string>();
}

nlohmann::json full(const std::string& id) {
    return json_of(call(TaskGetTool(), {{"task_id", id}}).content);
}

// The summary rows of TaskList that belong to `ids`.
std::vector<std::string> listed(const std::vector<std::string>& ids, const nlohmann::json& input) {
    std::vector<std::string> out;
    for (const auto& row : json_of(call(TaskListTool(), input).content))
        if (std::find(ids.begin(), ids.end(), row.at("id")) != ids.end())
            out.push_back(row.at("subject").get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TaskTools, CreateGetAndListShowTheRecordInItsTwoForms) {
    auto created = call(TaskCreateTool(), json_of(R"(["write", "the docs"])"));
    ASSERT_FALSE(created.is_error) << created.content;
    const auto answer = json_of(created.content);
    const std::string id = answer.at("task_id");
    EXPECT_EQ(created.content, "{\n  \"subject\": \"write\",\n  \"task_id\": \"" + id + "\"\n}");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_FALSE(created.metadata);

    const auto got = call(TaskGetTool(), {{"taskId", id}});
    const auto value = json_of(got.content);
    EXPECT_EQ(value.size(), 11u);
    EXPECT_EQ(value.at("status"), "pending");
    EXPECT_EQ(value.at("description"), "the docs");
    for (const char* absent : {"owner", "metadata", "output"})
        EXPECT_TRUE(value.at(absent).is_null()) << absent;
    EXPECT_EQ(value.at("blocks"), nlohmann::json::array());
    EXPECT_EQ(value.at("created_at"), value.at("updated_at"));
    const std::string when = value.at("created_at");
    EXPECT_TRUE(when.ends_with("+00:00")) << when;
    EXPECT_TRUE(tolm::base::parse_rfc3339_nanos(when));
    // Pretty text, members in key order.
    EXPECT_TRUE(got.content.starts_with("{\n  \"blocked_by\": [],\n  \"blocks\": [],\n  \"created_at\": "));

    for (const auto& other : {std::string("nope"), tolm::base::utf8::to_ascii_upper(id)}) {
        auto missing = call(TaskGetTool(), {{"task_id", other}});
        EXPECT_FALSE(missing.is_error);
        EXPECT_EQ(missing.content, "null");
    }

    const std::string meta = create("meta", {{"metadata", "a text"}});
    EXPECT_EQ(full(meta).at("metadata"), "a text");
    EXPECT_TRUE(full(create("nullmeta", {{"metadata", nullptr}})).at("metadata").is_null());

    const std::string done = create("done");
    ASSERT_FALSE(call(TaskUpdateTool(), {{"task_id", done}, {"status", "completed"}}).is_error);
    const std::vector<std::string> mine{id, meta, done};
    EXPECT_EQ(listed(mine, nlohmann::json::object()), (std::vector<std::string>{"meta", "write"}));
    EXPECT_EQ(listed(mine, {{"include_completed", "true"}}), (std::vector<std::string>{"meta", "write"}));
    EXPECT_EQ(listed(mine, {{"include_completed", true}}),
              (std::vector<std::string>{"done", "meta", "write"}));
    EXPECT_EQ(listed(mine, "not an object"), (std::vector<std::string>{"meta", "write"}));
    for (const auto& row : json_of(call(TaskListTool(), nlohmann::json::object()).content))
        if (row.at("id") == id) {
            EXPECT_EQ(row, json_of(R"({"blocked_by":[],"id":")" + id +
                                   R"(","owner":null,"status":"pending","subject":"write"})"));
        }
}

TEST(TaskTools, UpdateReportsItsFieldsInFixedOrderAndDeletesLast) {
    const std::string id = create("u", {{"metadata", {{"y", 2}}}});
    const auto before = full(id).at("updated_at").get<std::string>();
    auto r = call(TaskUpdateTool(),
                  json_of(R"({"output":"o","metadata":{"x":1},"addBlockedBy":["p"],"addBlocks":["a","a","b"],
        "owner":"me","status":"in-progress","description":"d2","subject":"s2","task_id":")" +
                          id + "\"}"));
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(
        json_of(r.content),
        json_of(
            R"({"success":true,"task_id":")" + id +
            R"(","updated_fields":["subject","description","status","owner","blocks","blocked_by","metadata","output"]})"));
    auto v = full(id);
    EXPECT_EQ(v.at("status"), "in_progress");
    EXPECT_EQ(v.at("blocks"), json_of(R"(["a","b"])"));
    EXPECT_EQ(v.at("metadata"), json_of(R"({"x":1})"));
    EXPECT_NE(v.at("updated_at"), before);

    // An empty list still reports; null metadata is absent; b is not added twice.
    r = call(TaskUpdateTool(), json_of(R"({"task_id":")" + id + R"(","addBlocks":["b"],"metadata":null})"));
    EXPECT_EQ(json_of(r.content).at("updated_fields"), json_of(R"(["blocks"])"));
    EXPECT_EQ(full(id).at("blocks"), json_of(R"(["a","b"])"));
    EXPECT_EQ(full(id).at("metadata"), json_of(R"({"x":1})"));

    // A bad status keeps what came before it and leaves the time alone.
    const auto stamp = full(id).at("updated_at");
    r = call(TaskUpdateTool(), {{"task_id", id}, {"subject", "s3"}, {"status", "Completed"}, {"owner", "x"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Unknown status: Completed");
    EXPECT_EQ(full(id).at("subject"), "s3");
    EXPECT_EQ(full(id).at("owner"), "me");
    EXPECT_EQ(full(id).at("updated_at"), stamp);

    r = call(TaskUpdateTool(), {{"taskId", id}});
    EXPECT_EQ(json_of(r.content).at("updated_fields"), nlohmann::json::array());
    r = call(TaskUpdateTool(), {{"task_id", id}, {"status", "deleted"}});
    EXPECT_EQ(json_of(r.content).at("updated_fields"), json_of(R"(["status"])"));
    EXPECT_EQ(call(TaskGetTool(), {{"task_id", id}}).content, "null");
    EXPECT_EQ(call(TaskUpdateTool(), {{"task_id", id}}).content, "Task '" + id + "' not found");
}

TEST(TaskTools, StopMarksOnlyRunningTasksAndOutputNeverWaits) {
    const std::string id = create("stop");
    auto stop = [&](nlohmann::json in) { return call(TaskStopTool(), in); };
    auto r = stop({{"task_id", id}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Task '" + id + "' is not running (status: pending)");
    ASSERT_FALSE(call(TaskUpdateTool(), {{"task_id", id}, {"status", "running"}}).is_error);

    auto out = [&](nlohmann::json extra) {
        nlohmann::json in = {{"task_id", id}};
        in.update(extra);
        return call(TaskOutputTool(), in);
    };
    EXPECT_EQ(json_of(out({{"block", false}}).content).at("retrieval_status"), "not_ready");
    EXPECT_EQ(json_of(out({{"block", true}}).content).at("retrieval_status"), "success");
    EXPECT_EQ(json_of(out(nlohmann::json::object()).content).at("retrieval_status"), "success");
    EXPECT_TRUE(json_of(out(nlohmann::json::object()).content).at("task").at("output").is_null());
    r = out({{"block", nullptr}});
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("Invalid input: invalid type: null")) << r.content;

    r = stop({{"shell_id", id}});
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content, "{\n  \"message\": \"Task stopped\",\n  \"task_id\": \"" + id + "\"\n}");
    EXPECT_EQ(stop({{"task_id", id}}).content, "Task '" + id + "' is not running (status: completed)");
    EXPECT_EQ(json_of(out({{"block", false}}).content).at("retrieval_status"), "success");
    EXPECT_EQ(stop({{"task_id", "gone"}}).content, "Task 'gone' not found");
    EXPECT_EQ(call(TaskOutputTool(), {{"task_id", "gone"}}).content, "Task 'gone' not found");
}

TEST(TaskTools, InputErrorsNameTheFieldOrTheRecord) {
    struct Case {
        const Tool* tool;
        const char* input;
        const char* text;
    };
    const TaskCreateTool create_tool;
    const TaskGetTool get_tool;
    const TaskUpdateTool update_tool;
    const TaskStopTool stop_tool;
    const TaskOutputTool output_tool;
    const Case cases[] = {
        {&create_tool, R"({"subject":"s"})", "Invalid input: missing field `description`"},
        {&create_tool, R"(["s"])",
         "Invalid input: invalid length 1, expected struct TaskCreateInput with 3 elements"},
        {&create_tool, R"(["s","d",null,4])",
         "Invalid input: invalid length 4, expected fewer elements in array"},
        {&get_tool, R"({})", "Invalid input: missing field `task_id`"},
        {&get_tool, R"([])", "Invalid input: invalid length 0, expected struct TaskGetInput with 1 element"},
        {&get_tool, R"("x")", "Invalid input: invalid type: string \"x\", expected struct TaskGetInput"},
        {&update_tool, R"({"status":"pending"})", "Invalid input: missing field `task_id`"},
        {&update_tool, R"([])",
         "Invalid input: invalid length 0, expected struct TaskUpdateInput with 9 elements"},
        {&update_tool, R"({"task_id":"x","addBlocks":[1]})",
         "Invalid input: invalid type: integer `1`, expected a string"},
        {&stop_tool, R"({})", "Invalid input: missing field `task_id`"},
        {&output_tool, R"([])",
         "Invalid input: invalid length 0, expected struct TaskOutputInput with 2 elements"},
    };
    for (const auto& c : cases) {
        auto r = c.tool->execute(json_of(c.input), ToolContext{});
        EXPECT_TRUE(r.is_error) << c.input;
        EXPECT_EQ(r.content, c.text) << c.tool->name() << " " << c.input;
    }
    EXPECT_EQ(TaskStopTool().permission_level(), PermissionLevel::Execute);
    EXPECT_FALSE(TaskStopTool().self_gates());
}

TEST(TaskTools, ConcurrentCallsNeverSeeAHalfChangedTask) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(create("c" + std::to_string(i)));
    std::atomic<bool> bad{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const auto& id = ids[(i + t) % ids.size()];
                // Subject and owner always change together.
                const std::string v = std::to_string(t * 1000 + i);
                (void)call(TaskUpdateTool(), {{"task_id", id}, {"subject", v}, {"owner", v}});
                for (const auto& row : json_of(call(TaskListTool(), nlohmann::json::object()).content))
                    if (std::find(ids.begin(), ids.end(), row.at("id")) != ids.end() &&
                        row.at("owner").is_string() && row.at("owner") != row.at("subject"))
                        bad = true;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace ostrel::tools::tasks
