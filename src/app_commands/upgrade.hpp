// The command that asks the node agent of one of the user's own servers to upgrade the proxy program it runs
// ("node_upgrade_singbox"): the server id checked, one MCP tool call through the node-agent client (a
// control-plane ticket, then HTTPS to the agent with the pinned certificate), at most 180 seconds of waiting,
// and the agent's report or its failure as the command's answer. No local state is read or changed.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/app_commands/errors.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/control_plane/error.hpp"
#include "src/node_agent/failure.hpp"
#include "src/node_agent/session.hpp"

namespace tolm::app_commands::upgrade {

inline constexpr std::chrono::seconds kUpgradeLimit{180};
inline constexpr const char* kTarget = "tolm_lib::agent::upgrade";

using AgentFailure = node_agent::AgentFailure;
using AgentReply = node_agent::AgentReply;

// The node-agent client's one call: server id, MCP tool name, its arguments, a label for its log lines and
// the longest wait.
using CallAgentTool = std::function<base::Result<AgentReply, AgentFailure>(
    const std::string& server_id, const std::string& tool, const nlohmann::json& args,
    const std::string& label, std::chrono::seconds limit)>;

struct UpgradeReport {
    std::string installed;
    std::string target;
    bool upgraded = false;
};

// node_agent::is_server_id; else INVALID_ARGUMENT "invalid_server_id" (logged).
base::Result<std::string, app_tools::envelope::OrvenError> parse_server_id(
    const std::optional<nlohmann::json>& value);
// A failure when the is-error flag is set or "ok" is false (a busy agent, else the agent's message); a
// success needs "installed", "target" (strings) and "upgraded" (boolean).
base::Result<UpgradeReport, AgentFailure> interpret_reply(const nlohmann::json& reply, bool is_error);
// The node-agent client's tool error, with the upgrade's own texts for a bad response, a time-out and a
// failed tool.
app_tools::envelope::OrvenError upgrade_error(const AgentFailure& failure);
// {"installed", "target", "upgraded"}.
nlohmann::json report_json(const UpgradeReport& report);

// The command's body over a node-agent client; `limit` is the wait for the agent.
base::Result<nlohmann::json, app_tools::envelope::OrvenError> upgrade_from_ui(
    const std::optional<nlohmann::json>& server_id, const CallAgentTool& call,
    std::chrono::seconds limit = kUpgradeLimit);
// The same as the command answers it: the report, or the command error value of the error.
errors::CommandResult node_upgrade_singbox(const std::optional<nlohmann::json>& server_id,
                                           const CallAgentTool& call);

}  // namespace tolm::app_commands::upgrade
