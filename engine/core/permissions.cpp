/*
 * Looks through the stored rules for a Deny that takes a tool away altogether. An Allow is
 * skipped, never weighed, so it cannot cancel a Deny in any list.
 */
#include "engine/core/permissions.hpp"

namespace ostrel::core {

bool PermissionManager::denies_tool(std::string_view tool_name) const {
    for (const auto& list : lists) {
        for (const auto& rule : list) {
            if (rule.action != SerializedPermissionRule::Action::Deny || rule.path_pattern)
                continue;
            if (!rule.tool_name || *rule.tool_name == tool_name ||
                mcp_server_rule_matches(*rule.tool_name, tool_name)) {
                return true;
            }
        }
    }
    return false;
}

bool mcp_server_rule_matches(std::string_view rule_tool_name, std::string_view tool_name) {
    constexpr std::string_view kPrefix = "mcp__";
    if (!rule_tool_name.starts_with(kPrefix) || rule_tool_name.size() <= kPrefix.size())
        return false;
    std::string_view server = rule_tool_name.substr(kPrefix.size());
    if (server.size() >= 3 && server.ends_with("__*"))
        server.remove_suffix(3);
    // A "__" still left means the rule names one tool, as "mcp__db__query" does; only the exact
    // comparison in denies_tool may match that.
    if (server.empty() || server.find("__") != std::string_view::npos)
        return false;
    if (!tool_name.starts_with(kPrefix))
        return false;
    const std::string_view rest = tool_name.substr(kPrefix.size());
    // Requiring "__" after the server keeps "mcp__s" from matching "mcp__sx__t"; the length test
    // requires a non-empty tool name.
    return rest.starts_with(server) && rest.substr(server.size()).starts_with("__") &&
           rest.size() > server.size() + 2;
}

}  // namespace ostrel::core
