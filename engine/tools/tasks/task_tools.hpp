// The six tools over the process-wide task list (task_store.hpp): TaskCreate, TaskGet, TaskUpdate, TaskList,
// TaskStop and TaskOutput. They answer in pretty JSON, never look at their context, and never wait.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

struct TaskCreateInput {
    std::string subject;
    std::string description;
    std::optional<nlohmann::json> metadata;
};
struct TaskGetInput {
    std::string task_id;
};
struct TaskUpdateInput {
    std::string task_id;
    std::optional<std::string> subject;
    std::optional<std::string> description;
    std::optional<std::string> status;
    std::optional<std::string> owner;
    std::optional<std::vector<std::string>> add_blocks;
    std::optional<std::vector<std::string>> add_blocked_by;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> output;
};
struct TaskStopInput {
    std::string task_id;
};
struct TaskOutputInput {
    std::string task_id;
    bool block = true;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TaskCreateInput& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TaskGetInput& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TaskUpdateInput& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TaskStopInput& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TaskOutputInput& out);

class TaskCreateTool final : public Tool {
  public:
    std::string name() const override { return "TaskCreate"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class TaskGetTool final : public Tool {
  public:
    std::string name() const override { return "TaskGet"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class TaskUpdateTool final : public Tool {
  public:
    std::string name() const override { return "TaskUpdate"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class TaskListTool final : public Tool {
  public:
    std::string name() const override { return "TaskList"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

// Marks a running or in-progress task completed; it stops nothing. Level execute, so the loop asks first.
class TaskStopTool final : public Tool {
  public:
    std::string name() const override { return "TaskStop"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

// Shows a task with "success" or, for a running task asked not to block, "not_ready"; it never waits.
class TaskOutputTool final : public Tool {
  public:
    std::string name() const override { return "TaskOutput"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::tasks
