// One MCP client session over a transport: the initialize handshake (protocol revision "2025-11-25", no
// client capabilities), then tools and resources listed (following page cursors), tools called and
// resources read. Every request carries the caller's cancel token and a time-out; a request that runs out or
// is cancelled is withdrawn with "notifications/cancelled". McpClientBackend is the view the engine's
// registry and tools take of a session, so that tests can stand in for a server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "engine/mcp/mcp_types.hpp"
#include "engine/mcp/transport.hpp"

namespace ostrel::mcp {

// What the engine asks of a connected server.
class McpClientBackend {
  public:
    virtual ~McpClientBackend() = default;
    // Every tool the server offers (all pages).
    virtual tolm::base::Result<std::vector<McpTool>, McpError> list_tools(
        const tolm::base::CancellationToken& cancel) = 0;
    virtual tolm::base::Result<CallToolResult, McpError> call_tool(
        const std::string& name, const nlohmann::json& arguments,
        const tolm::base::CancellationToken& cancel) = 0;
    // Every resource the server lists (all pages).
    virtual tolm::base::Result<std::vector<McpResource>, McpError> list_resources(
        const tolm::base::CancellationToken& cancel) = 0;
    virtual tolm::base::Result<std::vector<ResourceContents>, McpError> read_resource(
        const std::string& uri, const tolm::base::CancellationToken& cancel) = 0;
    // Ends the connection to the server; later requests fail.
    virtual void close() {}
};

struct McpClientInfo {
    std::string name = "ostrel";
    std::string version = "1.0";
};

struct McpTimeouts {
    std::chrono::milliseconds connect{30'000};     // initialize
    std::chrono::milliseconds catalog{30'000};     // listing tools and resources, reading a resource
    std::chrono::milliseconds tool_call{600'000};  // one tools/call
};

class McpSession final : public McpClientBackend {
  public:
    // Runs the handshake over `transport` (initialize, then "notifications/initialized"). A server that
    // answers with a protocol revision this client does not speak is refused (Protocol).
    static tolm::base::Result<std::shared_ptr<McpSession>, McpError> initialize(
        std::unique_ptr<McpTransport> transport, const McpClientInfo& info, const McpTimeouts& timeouts,
        const tolm::base::CancellationToken& cancel);
    ~McpSession() override;
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    const InitializeResult& server() const { return server_; }

    // One request: its "result", or why there is none.
    tolm::base::Result<nlohmann::json, McpError> request(std::string_view method,
                                                         const nlohmann::json& params,
                                                         std::chrono::milliseconds timeout,
                                                         const tolm::base::CancellationToken& cancel);

    tolm::base::Result<std::vector<McpTool>, McpError> list_tools(
        const tolm::base::CancellationToken& cancel) override;
    // Arguments that are not an object are sent as an empty object.
    tolm::base::Result<CallToolResult, McpError> call_tool(
        const std::string& name, const nlohmann::json& arguments,
        const tolm::base::CancellationToken& cancel) override;
    tolm::base::Result<std::vector<McpResource>, McpError> list_resources(
        const tolm::base::CancellationToken& cancel) override;
    tolm::base::Result<std::vector<ResourceContents>, McpError> read_resource(
        const std::string& uri, const tolm::base::CancellationToken& cancel) override;

    // Ends the session (the transport's close); later requests fail with Closed.
    void close() override;

  private:
    McpSession(std::unique_ptr<McpTransport> transport, const McpTimeouts& timeouts)
        : transport_(std::move(transport)), timeouts_(timeouts) {}

    // Follows "nextCursor" through the pages of a list method, collecting the array `member` of each.
    tolm::base::Result<std::vector<nlohmann::json>, McpError> list_all(
        std::string_view method, std::string_view member, const tolm::base::CancellationToken& cancel);

    std::unique_ptr<McpTransport> transport_;
    McpTimeouts timeouts_;
    InitializeResult server_;
    std::atomic<std::uint64_t> next_id_{1};
    std::once_flag closed_;
};

// The revisions this client accepts in a server's answer to initialize.
bool is_supported_protocol_version(std::string_view version);

}  // namespace ostrel::mcp
