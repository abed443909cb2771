// The tools of connected MCP servers as engine tools: one per entry of the manager's tool list, offered to
// the model as "mcp__{server}__{tool}" with the server's description and input schema. They run commands
// elsewhere, so they sit at the execute level and never ask for themselves: the loop's central permission
// question and the permission rules (a deny of "mcp__{server}__*" hides them) apply as to any tool.
#pragma once

#include <memory>

#include "engine/mcp/mcp_manager.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools {

class McpTool final : public Tool {
  public:
    McpTool(std::shared_ptr<mcp::McpManager> manager, mcp::McpToolEntry entry)
        : manager_(std::move(manager)), entry_(std::move(entry)) {}

    std::string name() const override { return entry_.offered_name; }
    // The server's description, or a line naming the tool and its server when it gave none.
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    // The server's schema; an object schema without properties when it sent none usable.
    nlohmann::json input_schema() const override;
    // Text items of the answer become the result's text (joined by line feeds), images become image blocks,
    // anything else is shown as its JSON. The server's error flag is the result's.
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;

  private:
    std::shared_ptr<mcp::McpManager> manager_;
    mcp::McpToolEntry entry_;
};

// One McpTool per tool the manager's servers offer, in the manager's order.
ToolList mcp_tools(const std::shared_ptr<mcp::McpManager>& manager);

}  // namespace ostrel::tools
