// The engine's registry of connected MCP servers, shared by the runs that use them: one client per server
// (with the instructions the server sent when it was initialised) and the tool entries the servers offer,
// behind one read-write lock. The conversation loop asks it for the prompt section of the servers'
// instructions. Connecting servers, their statuses and the protocol itself are not built yet: whoever
// connects a server hands the manager its state.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::mcp {

// One connected server's client, as far as the engine's own code reads it.
struct McpClient {
    std::optional<std::string> instructions;
};

// One tool offered by one server.
struct McpToolEntry {
    std::string server_name;
    std::string tool_name;     // the server's own name of the tool
    std::string offered_name;  // the name the model sees
    std::string description;
    nlohmann::json input_schema;
};

struct ManagerState {
    std::map<std::string, std::shared_ptr<const McpClient>> clients;
    std::vector<McpToolEntry> tool_entries;
};

class McpManager {
  public:
    McpManager() = default;
    explicit McpManager(ManagerState state) : state_(std::move(state)) {}
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Replaces the state under the write lock.
    void set_state(ManagerState state);

    // (server name, client) of every connected server, by name in byte order.
    std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> clients_sorted() const;
    std::shared_ptr<const McpClient> client(const std::string& server_name) const;
    std::vector<McpToolEntry> all_tool_definitions() const;

    // "# MCP Server Instructions" with one block per server, in name order, that has instructions that are
    // not blank and offers at least one of `run_tools` (by offered name); nothing when no server does.
    std::optional<std::string> instructions_prompt_section(const std::vector<std::string>& run_tools) const;

  private:
    mutable std::shared_mutex mu_;
    ManagerState state_;
};

}  // namespace ostrel::mcp
