#include "engine/tools/tasks/task_tools.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/tasks/task_store.hpp"
#include "engine/tools/tasks/tool_text.hpp"

namespace ostrel::tools::tasks {

namespace {

constexpr std::string_view kTasksLog = "ostrel_tools::tasks";

ToolResult task_not_found(const std::string& id) {
    return ToolResult::error("Task '" + id + "' not found");
}

nlohmann::json string_property(std::string_view description) {
    return {{"type", "string"}, {"description", description}};
}

nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
    nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        schema["required"] = std::move(required);
    return schema;
}

// Appends the ids not yet in `list`, each once.
void add_unique(std::vector<std::string>& list, const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (std::find(list.begin(), list.end(), id) == list.end())
            list.push_back(id);
}

}  // namespace

// ---- input records ----

JsonStatus json_read(const tolm::base::JsonNode& node, TaskCreateInput& out) {
    return JsonRecord("TaskCreateInput")
        .required("subject", out.subject)
        .required("description", out.description)
        .defaulted("metadata", out.metadata)
        .read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TaskGetInput& out) {
    return JsonRecord("TaskGetInput").required("task_id", out.task_id).alias("taskId").read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TaskUpdateInput& out) {
    return JsonRecord("TaskUpdateInput")
        .required("task_id", out.task_id)
        .alias("taskId")
        .defaulted("subject", out.subject)
        .defaulted("description", out.description)
        .defaulted("status", out.status)
        .defaulted("owner", out.owner)
        .defaulted("addBlocks", out.add_blocks)
        .defaulted("addBlockedBy", out.add_blocked_by)
        .defaulted("metadata", out.metadata)
        .defaulted("output", out.output)
        .read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TaskStopInput& out) {
    return JsonRecord("TaskStopInput").required("task_id", out.task_id).alias("shell_id").read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TaskOutputInput& out) {
    return JsonRecord("TaskOutputInput")
        .required("task_id", out.task_id)
        .defaulted("block", out.block)
        .read(node);
}

// ---- TaskCreate ----

std::string TaskCreateTool::description() const {
    return "Create a new task to track work items. Returns the task ID.";
}

nlohmann::json TaskCreateTool::input_schema() const {
    return object_schema(
        {
            {"subject", string_property("Brief title for the task")},
            {"description", string_property("Detailed description of what needs to be done")},
            {"metadata", {{"type", "object"}, {"description", "Optional arbitrary metadata"}}},
        },
        {"subject", "description"});
}

ToolResult TaskCreateTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<TaskCreateInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    Task task;
    task.created_at = tolm::base::now_utc_nanos();
    task.updated_at = task.created_at;
    task.id = tolm::base::uuid_v4();
    task.subject = std::move(parsed->subject);
    task.description = std::move(parsed->description);
    task.metadata = std::move(parsed->metadata);
    tolm::base::log::debug(kTasksLog, "Creating task; task_id={} subject={}", task.id, task.subject);
    nlohmann::json answer = {{"subject", task.subject}, {"task_id", task.id}};
    task_store().insert(std::move(task));
    return ToolResult::success(pretty_json(answer));
}

// ---- TaskGet ----

std::string TaskGetTool::description() const {
    return "Get full details of a task by ID.";
}

nlohmann::json TaskGetTool::input_schema() const {
    return object_schema({{"task_id", string_property("Task ID to retrieve")}}, {"task_id"});
}

ToolResult TaskGetTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<TaskGetInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    std::string text = "null";
    task_store().read(parsed->task_id, [&](const Task& task) { text = pretty_json(task.to_full_value()); });
    return ToolResult::success(std::move(text));
}

// ---- TaskUpdate ----

std::string TaskUpdateTool::description() const {
    return "Update a task's properties (status, subject, description, etc.).";
}

nlohmann::json TaskUpdateTool::input_schema() const {
    const nlohmann::json string_type = {{"type", "string"}};
    const nlohmann::json id_list = {{"type", "array"}, {"items", string_type}};
    return object_schema(
        {
            {"task_id", string_property("Task ID to update")},
            {"subject", string_type},
            {"description", string_type},
            {"status",
             {{"type", "string"},
              {"enum", nlohmann::json::array({"pending", "in_progress", "completed", "deleted", "failed"})}}},
            {"owner", string_type},
            {"addBlocks", id_list},
            {"addBlockedBy", id_list},
            {"metadata", {{"type", "object"}}},
            {"output", string_type},
        },
        {"task_id"});
}

ToolResult TaskUpdateTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<TaskUpdateInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    TaskUpdateInput& in = *parsed;
    std::vector<std::string> updated;
    std::optional<std::string> unknown_status;
    std::string id;
    TaskStatus status_after = TaskStatus::Pending;
    const bool found = task_store().change(in.task_id, [&](Task& task) {
        if (in.subject) {
            task.subject = std::move(*in.subject);
            updated.emplace_back("subject");
        }
        if (in.description) {
            task.description = std::move(*in.description);
            updated.emplace_back("description");
        }
        if (in.status) {
            auto status = parse_status_word(*in.status);
            if (!status) {
                unknown_status = *in.status;
                return;
            }
            task.status = *status;
            updated.emplace_back("status");
        }
        if (in.owner) {
            task.owner = std::move(*in.owner);
            updated.emplace_back("owner");
        }
        if (in.add_blocks) {
            add_unique(task.blocks, *in.add_blocks);
            updated.emplace_back("blocks");
        }
        if (in.add_blocked_by) {
            add_unique(task.blocked_by, *in.add_blocked_by);
            updated.emplace_back("blocked_by");
        }
        if (in.metadata) {
            task.metadata = std::move(*in.metadata);
            updated.emplace_back("metadata");
        }
        if (in.output) {
            task.output = std::move(*in.output);
            updated.emplace_back("output");
        }
        task.updated_at = tolm::base::now_utc_nanos();
        id = task.id;
        status_after = task.status;
    });
    if (!found)
        return task_not_found(in.task_id);
    if (unknown_status)
        return ToolResult::error("Unknown status: " + *unknown_status);
    // Removed only after the exclusive access above has been given up.
    if (status_after == TaskStatus::Deleted)
        task_store().remove(id);
    nlohmann::json answer = {{"success", true}, {"task_id", id}, {"updated_fields", updated}};
    return ToolResult::success(pretty_json(answer));
}

// ---- TaskList ----

std::string TaskListTool::description() const {
    return "List all active tasks (excluding deleted/completed).";
}

nlohmann::json TaskListTool::input_schema() const {
    return object_schema(
        {{"include_completed",
          {{"type", "boolean"}, {"description", "Include completed tasks (default false)"}}}},
        {});
}

ToolResult TaskListTool::execute(nlohmann::json input, const ToolContext&) const {
    bool include_completed = false;
    if (input.is_object())
        if (auto it = input.find("include_completed"); it != input.end() && it->is_boolean())
            include_completed = it->get<bool>();
    nlohmann::json rows = nlohmann::json::array();
    task_store().visit([&](const Task& task) {
        if (task.status == TaskStatus::Deleted ||
            (task.status == TaskStatus::Completed && !include_completed))
            return;
        rows.push_back(task.to_summary_value());
    });
    return ToolResult::success(pretty_json(rows));
}

// ---- TaskStop ----

std::string TaskStopTool::description() const {
    return "Stop a running background task.";
}

nlohmann::json TaskStopTool::input_schema() const {
    return object_schema({{"task_id", string_property("ID of the task to stop")}}, {"task_id"});
}

ToolResult TaskStopTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<TaskStopInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    std::optional<TaskStatus> refused;
    const bool found = task_store().change(parsed->task_id, [&](Task& task) {
        if (!counts_as_running(task.status)) {
            refused = task.status;
            return;
        }
        task.status = TaskStatus::Completed;
        task.updated_at = tolm::base::now_utc_nanos();
    });
    if (!found)
        return task_not_found(parsed->task_id);
    if (refused)
        return ToolResult::error("Task '" + parsed->task_id +
                                 "' is not running (status: " + std::string(status_word(*refused)) + ")");
    nlohmann::json answer = {{"message", "Task stopped"}, {"task_id", parsed->task_id}};
    return ToolResult::success(pretty_json(answer));
}

// ---- TaskOutput ----

std::string TaskOutputTool::description() const {
    return "Get the output of a task.";
}

nlohmann::json TaskOutputTool::input_schema() const {
    return object_schema(
        {
            {"task_id", string_property("Task ID to get output for")},
            {"block", {{"type", "boolean"}, {"description", "Wait for task to complete (default true)"}}},
        },
        {"task_id"});
}

ToolResult TaskOutputTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<TaskOutputInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    std::string text;
    const bool found = task_store().read(parsed->task_id, [&](const Task& task) {
        const bool not_ready = counts_as_running(task.status) && !parsed->block;
        nlohmann::json answer = {{"retrieval_status", not_ready ? "not_ready" : "success"},
                                 {"task", task.to_full_value()}};
        text = pretty_json(answer);
    });
    if (!found)
        return task_not_found(parsed->task_id);
    return ToolResult::success(std::move(text));
}

}  // namespace ostrel::tools::tasks
