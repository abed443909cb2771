// The ToolSearch tool: finds tools for a task in a catalogue built anew per call (every built-in tool, the
// sub-agent tool, and the tools of the connected MCP servers under the names the model calls them by):
// keywords scored against names, keyword lists and one-line descriptions, or "select:" with names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mcp/mcp_manager.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct ToolSearchInput {
    std::string query;
    std::uint64_t max_results = 5;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ToolSearchInput& out);

struct CatalogEntry {
    std::string name;
    std::string description;  // one_line of the tool's description
    std::span<const std::string_view> keywords;
};

// The extra search words of a built-in tool (by exact name); empty for any other.
std::span<const std::string_view> keywords_for(std::string_view tool_name);
// White space collapsed, cut after the first ". ", trailing periods dropped, at most 160 characters.
std::string one_line(std::string_view description);
// Every tool's entry, "Agent" added when the tools lack it, sorted by name (stable).
std::vector<CatalogEntry> build_catalog(const ToolList& builtin, const std::vector<mcp::McpToolEntry>& mcp);
// The entry's score for the query's words (0: no match).
std::uint64_t score_entry(const CatalogEntry& entry, const std::vector<std::string>& words);

class ToolSearchTool final : public Tool {
  public:
    std::string name() const override { return "ToolSearch"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
