// JSON-RPC 2.0 messages as both MCP transports build and sort them. Internal to engine/mcp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/mcp/mcp_types.hpp"

namespace ostrel::mcp::jsonrpc {

nlohmann::json request(std::uint64_t id, std::string_view method, const nlohmann::json& params);
nlohmann::json notification(std::string_view method, const nlohmann::json& params);

enum class MessageKind : std::uint8_t { Response, Request, Notification, Invalid };
// A message with a "method" is a request (with an id) or a notification, never a response, whatever else it
// carries; a response has an id and a "result" or an "error".
MessageKind kind_of(const nlohmann::json& message);

// The -32601 answer to a request of the server that this client does not serve.
nlohmann::json method_not_found(const nlohmann::json& server_request);

// The "result" of a response (null when it has none), or its "error" as an Rpc error.
tolm::base::Result<nlohmann::json, McpError> result_of(const nlohmann::json& response);

}  // namespace ostrel::mcp::jsonrpc
