// The records an MCP client exchanges with a server (tools, tool results, resources and their contents, the
// server's answer to initialize) and the one error type of the client. Plain values; the JSON readers accept
// what servers send leniently (unknown members skipped) and refuse only what cannot be used.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"

namespace ostrel::mcp {

// The protocol revision this client asks for in initialize.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";

enum class McpErrorKind : std::uint8_t {
    Spawn,      // the server program could not be started
    Transport,  // the HTTP request or the pipe to the server failed
    Rpc,        // the server answered the request with a JSON-RPC error
    Timeout,    // no answer within the request's time-out
    Cancelled,  // the caller's token fired
    Closed,     // the server is gone: its process ended, or its session expired
    Protocol,   // the server answered something MCP does not allow
};

struct McpError {
    McpErrorKind kind = McpErrorKind::Protocol;
    std::string message;
    std::optional<std::int64_t> rpc_code;  // Rpc
    // Transport errors of the HTTP transport: what base/http said, or the HTTP status the server answered.
    std::optional<tolm::base::HttpErrorCode> http_code;
    int http_status = 0;

    // An error of `kind` with no RPC code and no HTTP detail.
    static McpError make(McpErrorKind kind, std::string message) {
        return McpError{kind, std::move(message), std::nullopt, std::nullopt, 0};
    }
    // For example "MCP error -32602: unknown tool", "HTTP 401 Unauthorized: ...", "MCP request 'tools/call'
    // timed out after 30000 ms".
    std::string display() const;
};

// The answer to initialize, as far as the client keeps it.
struct InitializeResult {
    std::string protocol_version;
    std::string server_name;
    std::string server_version;
    std::optional<std::string> instructions;
    nlohmann::json capabilities = nlohmann::json::object();
};

struct McpTool {
    std::string name;
    std::string description;
    nlohmann::json input_schema = nlohmann::json::object();
};

// The answer to tools/call: the content items as the server sent them, its structured content and whether it
// reports a failure.
struct CallToolResult {
    nlohmann::json content = nlohmann::json::array();
    std::optional<nlohmann::json> structured_content;
    bool is_error = false;
};

struct McpResource {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    // Extra metadata ("_meta"); a string member "prompt" there is a description template.
    std::optional<nlohmann::json> meta;
    bool operator==(const McpResource&) const = default;
};

struct ResourceContents {
    std::string uri;
    std::optional<std::string> mime_type;
    std::optional<std::string> text;
    std::optional<std::string> blob;  // base64 as the server sent it
    bool operator==(const ResourceContents&) const = default;
};
// {"uri", then "mimeType", "text", "blob" each only when present}, in that order.
nlohmann::ordered_json to_json(const ResourceContents& contents);

// Readers of one member each of the server's answers; the error is a Protocol error naming what is wrong.
tolm::base::Result<InitializeResult, McpError> parse_initialize_result(const nlohmann::json& result);
tolm::base::Result<McpTool, McpError> parse_tool(const nlohmann::json& value);
tolm::base::Result<CallToolResult, McpError> parse_call_tool_result(const nlohmann::json& result);
tolm::base::Result<McpResource, McpError> parse_resource(const nlohmann::json& value);
tolm::base::Result<ResourceContents, McpError> parse_resource_contents(const nlohmann::json& value);

// Rewrites the description of every resource whose metadata holds a string "prompt": the template rendered
// over {"uri", "name", "description", "mimeType"} of the resource.
void apply_resource_templates(std::vector<McpResource>& resources);

}  // namespace ostrel::mcp
