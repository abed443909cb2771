// The engine's registry of MCP servers, shared by the runs that use them: one client per connected server
// (its session and the instructions it sent at initialize), the status of every configured server and the
// tool entries the servers offer, behind one read-write lock that is never held while a server is
// contacted. `connect` starts the configured servers; the conversation loop asks for the prompt section of
// their instructions, and the engine's tools call and read through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "engine/core/config.hpp"
#include "engine/mcp/mcp_session.hpp"
#include "engine/mcp/mcp_types.hpp"

namespace ostrel::mcp {

// One connected server's client, as far as the engine's own code reads it.
struct McpClient {
    std::shared_ptr<McpClientBackend> session;
    std::optional<std::string> instructions;

    // The session, or "MCP client backend missing".
    tolm::base::Result<std::shared_ptr<McpClientBackend>, std::string> backend() const;
};

struct McpServerStatus {
    struct Connected {
        std::size_t tool_count = 0;
        bool operator==(const Connected&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    // Not connected, without having failed as such: the server asked for a sign-in (HTTP 401) first.
    struct NotConnected {
        std::optional<std::string> error;
        bool operator==(const NotConnected&) const = default;
    };
    struct Failed {
        std::string error;
        std::uint32_t attempts = 0;
        std::uint64_t failed_at_ms = 0;  // milliseconds since the Unix epoch
        bool operator==(const Failed&) const = default;
    };
    std::variant<Connected, Connecting, NotConnected, Failed> state = Connecting{};
    bool operator==(const McpServerStatus&) const = default;
};

// One tool offered by one server.
struct McpToolEntry {
    std::string server_name;
    std::string tool_name;     // the server's own name of the tool
    std::string offered_name;  // "mcp__{server}__{tool}", the name the model sees
    std::string description;
    nlohmann::json input_schema;
};

// "mcp__{server}__{tool}", every character outside letters, digits, "_" and "-" written as "_" (model
// services accept no other in a tool name).
std::string offered_tool_name(std::string_view server, std::string_view tool);

struct ManagerState {
    std::map<std::string, std::shared_ptr<const McpClient>> clients;
    std::map<std::string, McpServerStatus> statuses;
    std::vector<McpToolEntry> tool_entries;
};

struct McpConnectOptions {
    McpClientInfo client_info;
    // For servers without their own "connect_timeout_ms" and "catalog_timeout_ms".
    std::chrono::milliseconds default_timeout{30'000};
    std::chrono::milliseconds tool_call_timeout{600'000};
};

class McpManager {
  public:
    McpManager() = default;
    explicit McpManager(ManagerState state) : state_(std::move(state)) {}
    ~McpManager();
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Ends the sessions of the servers connected before and starts every configured one at once: a stdio
    // server as its command (type "stdio"), an HTTP server at its url (type "http" or "streamable-http").
    // Each server ends Connected (its tools listed), NotConnected (it wants a sign-in) or Failed; one
    // server's failure leaves the others alone. Returns once every server has got there.
    void connect(const std::vector<core::McpServerConfig>& servers, const McpConnectOptions& options,
                 const tolm::base::CancellationToken& cancel);
    // Ends every session; the statuses become Failed "disconnected".
    void disconnect();

    // Replaces the state under the write lock.
    void set_state(ManagerState state);

    std::optional<McpServerStatus> server_status(const std::string& server_name) const;
    // (server name, client) of every connected server, by name in byte order.
    std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> clients_sorted() const;
    std::shared_ptr<const McpClient> client(const std::string& server_name) const;
    std::vector<McpToolEntry> all_tool_definitions() const;

    // Calls a server's tool by the server's own name of it. A server that is gone (its process ended, its
    // session expired, its connection failed or it stopped answering) is marked Failed.
    tolm::base::Result<CallToolResult, McpError> call_tool(const std::string& server_name,
                                                           const std::string& tool_name,
                                                           const nlohmann::json& arguments,
                                                           const tolm::base::CancellationToken& cancel);
    // "MCP server '{}' not found or not connected" for a server without a client.
    tolm::base::Result<std::vector<ResourceContents>, std::string> read_resource(
        const std::string& server_name, const std::string& uri, const tolm::base::CancellationToken& cancel);

    // "# MCP Server Instructions" with one block per server, in name order, that has instructions that are
    // not blank and offers at least one of `run_tools` (by offered name); nothing when no server does.
    std::optional<std::string> instructions_prompt_section(const std::vector<std::string>& run_tools) const;

  private:
    void mark_failed(const std::string& server_name, const McpError& error);

    mutable std::shared_mutex mu_;
    ManagerState state_;
};

}  // namespace ostrel::mcp
