// The GoalComplete tool: after a completion audit in words and evidence, marks the session's goal complete
// in the engine home's goal store (whatever its status was). A session without a goal row is an error, so
// the model never believes it closed a goal that does not exist.
#pragma once

#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct GoalCompleteInput {
    std::string audit_summary;
    std::string evidence;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, GoalCompleteInput& out);

class GoalCompleteTool final : public Tool {
  public:
    std::string name() const override { return "GoalComplete"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
