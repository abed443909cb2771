#include "engine/mcp/mcp_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/utf8.hpp"
#include "engine/core/markup.hpp"

namespace ostrel::mcp {

void McpManager::set_state(ManagerState state) {
    std::unique_lock lock(mu_);
    state_ = std::move(state);
}

std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> McpManager::clients_sorted() const {
    std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> out;
    {
        std::shared_lock lock(mu_);
        out.assign(state_.clients.begin(), state_.clients.end());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::shared_ptr<const McpClient> McpManager::client(const std::string& server_name) const {
    std::shared_lock lock(mu_);
    auto it = state_.clients.find(server_name);
    return it == state_.clients.end() ? nullptr : it->second;
}

std::vector<McpToolEntry> McpManager::all_tool_definitions() const {
    std::shared_lock lock(mu_);
    return state_.tool_entries;
}

std::optional<std::string> McpManager::instructions_prompt_section(
    const std::vector<std::string>& run_tools) const {
    std::shared_lock lock(mu_);
    std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> clients(state_.clients.begin(),
                                                                                  state_.clients.end());
    std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> blocks;
    for (const auto& [name, client] : clients) {
        if (!client || !client->instructions)
            continue;
        const std::string_view text = tolm::base::utf8::trim(*client->instructions);
        if (text.empty())
            continue;
        const std::string& server = name;
        const bool serves_the_run =
            std::any_of(state_.tool_entries.begin(), state_.tool_entries.end(), [&](const McpToolEntry& e) {
                return e.server_name == server &&
                       std::find(run_tools.begin(), run_tools.end(), e.offered_name) != run_tools.end();
            });
        if (!serves_the_run)
            continue;
        blocks.push_back(fmt::format("## {}\n<server-instructions>\n{}\n</server-instructions>", name,
                                     core::escape_markup(text)));
    }
    if (blocks.empty())
        return std::nullopt;
    return fmt::format(
        "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to use "
        "their "
        "tools and resources:\n\n{}",
        fmt::join(blocks, "\n\n"));
}

}  // namespace ostrel::mcp
