// The mcp__auth tool: signs the engine in to a remote MCP server that needs OAuth (discovery, the browser
// round trip, the code exchange, the stored token) through the run's MCP manager, and says where the token
// went. Servers without a URL (stdio servers, which take their credentials from the environment) get the
// setup text instead. It asks permission itself, as a request that is not read-only.
#pragma once

#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct McpAuthInput {
    std::string server_name;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, McpAuthInput& out);

class McpAuthTool final : public Tool {
  public:
    std::string name() const override { return "mcp__auth"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
