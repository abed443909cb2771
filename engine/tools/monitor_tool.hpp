// The monitor tool: lists the process's background tasks (shell commands run in the background, background
// agents), shows one task's status or output, or cancels a running one. It reads and changes only the
// background-task registry and never waits for a task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

enum class MonitorAction : std::uint8_t { List, Status, Output, Cancel };

struct MonitorInput {
    MonitorAction action = MonitorAction::List;
    std::optional<std::string> task_id;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, MonitorAction& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, MonitorInput& out);

class MonitorTool final : public Tool {
  public:
    std::string name() const override { return "monitor"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
