// One attempt of a node-agent operation: a short MCP session over streamable HTTP with the ticket's token on
// every request (initialize, list the tools, call the one wanted, end the session) and the tool's answer read
// as JSON. Also the rotation runner and the reader of its answer. Every request is bounded by the deadline
// the caller gives (what is left of the operation's cap).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "src/node_agent/failure.hpp"
#include "src/node_agent/ticket.hpp"

namespace tolm::node_agent {

// The tool's answer: the JSON of its first text item and its isError flag.
struct AgentReply {
    nlohmann::json value;
    bool is_error = false;
};

struct RotateReport {
    std::uint16_t port = 0;
};

// The session of one attempt through `client` (the attempt's trust mode). Arguments that are not an object
// are sent as an empty object; the tool's name must match exactly.
base::Result<AgentReply, AgentFailure> call_agent_tool_once(const AgentTicket& ticket,
                                                            const base::HttpClient& client,
                                                            const std::string& tool,
                                                            const nlohmann::json& arguments,
                                                            base::Deadline deadline);

// The new port of a "rotate_credentials" answer, or the agent's failure.
base::Result<std::uint16_t, AgentFailure> interpret_rotate_value(bool is_error, const nlohmann::json& value);

class McpRunner {
  public:
    virtual ~McpRunner() = default;
    virtual base::Result<RotateReport, AgentFailure> rotate(const AgentTicket& ticket, bool pin,
                                                            base::Deadline deadline) = 0;
};

// "rotate_credentials" with {"reason": "user"} on the ticket's agent.
class HttpMcpRunner final : public McpRunner {
  public:
    base::Result<RotateReport, AgentFailure> rotate(const AgentTicket& ticket, bool pin,
                                                    base::Deadline deadline) override;
};

}  // namespace tolm::node_agent
