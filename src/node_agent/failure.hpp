// The one failure type of every operation on the node agent of an own server, its reason codes, the rules
// that read the MCP client's errors and a tool's failure report into it, and its tool error. Also the
// server-id rule every node-agent caller applies before an id reaches a request path.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/app_tools/envelope.hpp"
#include "src/control_plane/error.hpp"

namespace ostrel::mcp {
struct McpError;
}

namespace tolm::node_agent {

inline constexpr const char* kTarget = "tolm_lib::node_agent";

struct AgentFailure {
    enum class Kind {
        TokenUnavailable,  // the control plane gave no ticket: `cp_error`
        BadResponse,       // `text`
        TlsUntrusted,      // `text`
        TokenRejected,
        Timeout,
        Unreachable,  // `text`
        ToolFailed,   // `text` (the agent's message) and `retryable`
        Busy,
    };
    Kind kind = Kind::BadResponse;
    std::string text;
    bool retryable = false;
    std::optional<control_plane::CpError> cp_error;

    static AgentFailure of(Kind kind, std::string text = {}) {
        return AgentFailure{kind, std::move(text), false, std::nullopt};
    }
};

// "agent_bad_response", "agent_timeout", ...
std::string_view reason_code(AgentFailure::Kind kind);
// The reason for log lines: the kind's code, but for TokenUnavailable the control-plane error's details
// "reason" when that is a text.
std::string log_reason(const AgentFailure& failure);

// "srv_" followed by 1 to 60 ASCII letters, digits, "-" or "_".
bool is_server_id(std::string_view id);

AgentFailure classify_transport_error(const ostrel::mcp::McpError& error);
AgentFailure classify_init_error(const ostrel::mcp::McpError& error);
AgentFailure classify_service_error(const ostrel::mcp::McpError& error);

// ToolFailed from a failed tool result: "error"."message" when a text (else "节点没有说明原因"), retryable
// exactly when "error"."kind" is "retryable".
AgentFailure tool_failure(const nlohmann::json& value);

// The tool error of a failure; the texts speak of a credential rotation.
app_tools::envelope::OrvenError into_orven(const AgentFailure& failure);

}  // namespace tolm::node_agent
