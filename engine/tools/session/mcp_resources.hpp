// ListMcpResources and ReadMcpResource: the model's read access to what the connected MCP servers expose,
// through the run's MCP manager. Both ask permission themselves as read-only requests; listings and
// contents come back as pretty JSON with keys in byte order.
#pragma once

#include <optional>
#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct ListMcpResourcesInput {
    std::optional<std::string> server;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ListMcpResourcesInput& out);

struct ReadMcpResourceInput {
    std::string server;
    std::string uri;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ReadMcpResourceInput& out);

class ListMcpResourcesTool final : public BuiltinTool {
  public:
    ListMcpResourcesTool() : BuiltinTool("ListMcpResources") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class ReadMcpResourceTool final : public BuiltinTool {
  public:
    ReadMcpResourceTool() : BuiltinTool("ReadMcpResource") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
