// The Config tool: reads or changes seven settings (model, provider, effort, max_tokens, verbose,
// permission_mode, auto_compact) in the engine home's settings.json, never the running conversation's
// configuration. Every other member of the file passes through a change unchanged. Calls are serialised
// process-wide so that two changes in one batch both stay; raising the permission mode to acceptEdits or
// bypassPermissions always asks the user, whatever the mode and rules in force.
#pragma once

#include <optional>
#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct ConfigInput {
    std::string setting;
    std::optional<nlohmann::json> value;  // absent or null: read
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ConfigInput& out);

class ConfigTool final : public Tool {
  public:
    std::string name() const override { return "Config"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
