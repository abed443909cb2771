// The sub-agent tool "Agent": a fresh, nested run of the conversation loop with its own prompt, system
// prompt, tools, turn limit and model, in the foreground (the call waits and answers with the sub-agent's
// final text) or in the background (a task of the background-task registry that reports its end through
// the registry and, when the caller allows it, a completion notice). Optionally the sub-agent works in a
// throwaway git worktree. No model is offered this tool; the loop's memory consolidation calls it directly.
// Every call builds its own model client, provider registry and model catalogue from the caller's engine
// configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_record.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::query {

struct AgentInput {
    std::string description;
    std::string prompt;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::string> system_prompt;
    std::optional<std::uint32_t> max_turns;
    std::optional<std::string> model;
    std::optional<std::string> isolation;
    bool run_in_background = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, AgentInput& out);

inline constexpr std::string_view kDefaultSubagentPrompt =
    "You are a specialized AI agent helping with a specific sub-task. Complete the task thoroughly and "
    "return "
    "your findings.";

class AgentTool final : public tools::Tool {
  public:
    std::string name() const override { return "Agent"; }
    std::string description() const override;
    tools::PermissionLevel permission_level() const override { return tools::PermissionLevel::Execute; }
    nlohmann::json input_schema() const override;
    tools::ToolResult execute(nlohmann::json input, const tools::ToolContext& ctx) const override;

    // The input's model, else the managed-agent executor model, else the configured one; prefixed with the
    // selected provider ("openai/gpt-4o") unless it holds a "/" or the provider is "anthropic".
    static std::string resolve_subagent_model(const AgentInput& input, const tools::ToolContext& ctx);
};

// The given system prompt unchanged; else the default one, followed by the agent definitions ("*.md") found
// in `agent_dirs`, in the order listed.
std::string subagent_system_prompt(const std::optional<std::string>& given,
                                   const std::vector<std::filesystem::path>& agent_dirs);

// The nearest directory from `start` upwards that holds a ".git" entry.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& start);
// `git worktree add --detach` of HEAD at "<temporary directory>/ostrel-agent-<agent id>"; nothing when git
// fails or cannot be run.
std::optional<std::filesystem::path> create_worktree(const std::filesystem::path& git_root,
                                                     const std::string& agent_id,
                                                     const tolm::base::CancellationToken& cancel);
// `git worktree remove --force`; runs to its end whatever happened to the sub-agent, failures ignored.
void remove_worktree(const std::filesystem::path& git_root, const std::filesystem::path& worktree);

// A background sub-agent's result text: the final answer, "[Agent was cancelled]", "[Agent error: ...]" or
// "[Agent stopped: budget ...]".
std::string format_outcome(const QueryOutcome& outcome);

}  // namespace ostrel::query
