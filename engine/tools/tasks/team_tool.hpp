// Teams of agents: TeamCreate writes a team's directory under the engine home ("teams/<sanitised name>" with
// "config.json" and "results.json"), runs every member through the team runner and aggregates their
// outputs; TeamDelete stops a running team's members and removes its directory. Running teams are kept in a
// process-wide registry of their members' cancellation tokens. No team runner is installed by the
// application, so members answer with a fixed text unless a runner has been installed (tests do).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_record.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

// Every character that is not a Unicode letter or number or "_" becomes "-"; nothing else changes.
std::string sanitize_name(std::string_view name);
// The engine home's "teams" joined with the sanitised name.
std::filesystem::path team_dir(std::string_view name);

struct TeamMember {
    std::string agent_id;
    std::string name;
    std::string role;
    std::uint64_t joined_at = 0;
    std::optional<std::vector<std::string>> tools;
};

struct TeamConfig {
    std::string name;
    std::string task;
    std::optional<std::string> description;
    std::uint64_t created_at = 0;  // Unix milliseconds
    std::string lead_agent_id;
    std::string lead_session_id;
    bool parallel = true;
    std::vector<TeamMember> members;
};

// "config.json": pretty JSON in field order, "description" and "tools" left out when absent.
std::string team_config_text(const TeamConfig& config);

// Registers a running team's member tokens (replacing an entry of that name without firing its tokens).
void insert_active_team(const std::string& name, std::vector<tolm::base::CancellationToken> tokens);
// Takes a running team's tokens out of the registry.
std::optional<std::vector<tolm::base::CancellationToken>> remove_active_team(const std::string& name);

// Runs one member to its output: label ("{team}/{member}"), task, allowed tools (none: no restriction),
// system prompt, the numbers 1 and 10, the shared context of the TeamCreate call, and the member's token,
// which fires when the team is deleted (the runner should return soon after; its output is then dropped).
using AgentRunner = std::function<std::string(
    std::string label, std::string task, std::optional<std::vector<std::string>> tools,
    std::string system_prompt, std::uint32_t, std::uint32_t, std::shared_ptr<const ToolContext> ctx,
    tolm::base::CancellationToken stop)>;
// Fills the process's runner slot once; false when it was already filled.
bool install_agent_runner(AgentRunner runner);
// The installed runner, or null.
const AgentRunner* agent_runner();

inline constexpr std::string_view kNoAgentRunner =
    "[No agent runner registered \u2014 qorm-query not initialised]";

struct AgentSpec {
    std::string name;
    std::optional<std::string> role;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::string> task;
};
struct TeamCreateInput {
    std::string team_name;
    std::string task;
    std::vector<AgentSpec> agents;
    bool parallel = true;
    std::optional<std::string> description;
};
struct TeamDeleteInput {
    std::string team_name;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, AgentSpec& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TeamCreateInput& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TeamDeleteInput& out);

class TeamCreateTool final : public Tool {
  public:
    std::string name() const override { return "TeamCreate"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class TeamDeleteTool final : public Tool {
  public:
    std::string name() const override { return "TeamDelete"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::tasks
