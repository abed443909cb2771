// The seam between an MCP session and the wire: a transport carries JSON-RPC messages to one server and
// brings back the answer to each request. The stdio transport (a child process) and the streamable-HTTP
// transport implement it; both answer the server's own requests with "method not found" and drop its
// notifications, so a session only ever sees the answers it asked for. Owned by one session.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "engine/mcp/mcp_types.hpp"

namespace ostrel::mcp {

class McpTransport {
  public:
    virtual ~McpTransport() = default;

    // Sends a request (a message with "id" and "method") and waits, until `deadline` or the token, for the
    // response with that id. The result is the whole response message (with its "result" or "error").
    virtual tolm::base::Result<nlohmann::json, McpError> round_trip(
        const nlohmann::json& request, tolm::base::Deadline deadline,
        const tolm::base::CancellationToken& cancel) = 0;
    // Sends a notification; waits only until the server has taken it.
    virtual tolm::base::Result<void, McpError> notify(const nlohmann::json& notification,
                                                      tolm::base::Deadline deadline,
                                                      const tolm::base::CancellationToken& cancel) = 0;
    // The protocol revision agreed in initialize, for transports that name it on every message.
    virtual void set_protocol_version(std::string version) { (void)version; }
    // Ends the connection (and the server's session); later calls fail with Closed. Safe to call twice.
    virtual void close() = 0;
};

}  // namespace ostrel::mcp
