// Git worktrees: run_git, the one way the engine's worktree code runs git (a time-out, and a token that
// kills the command's process group), and the tools EnterWorktree (a new worktree on a new branch, recorded
// as the process's active worktree, with an optional set-up command) and ExitWorktree (keep it locked, or
// remove it and its branch). The record does not change the working directory later tool calls get.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

inline constexpr std::chrono::seconds kGitTimeout{120};
inline constexpr std::chrono::minutes kSetupCommandTimeout{10};

// git with `args` in `cwd` (found through PATH), standard input empty: its standard output on exit status 0;
// otherwise its standard error, or the reason it could not be run or was stopped. Outputs are decoded as
// UTF-8 with bad bytes replaced and not trimmed.
tolm::base::Result<std::string, std::string> run_git(
    const std::filesystem::path& cwd, const std::vector<std::string>& args,
    const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());

// "ostrel-YYYYMMDD-HHMMSS" for the UTC time `unix_secs`.
std::string default_worktree_branch(std::int64_t unix_secs);

struct WorktreeSession {
    std::filesystem::path original_cwd;
    std::filesystem::path worktree_path;
    std::string branch;
    std::optional<std::string> base_commit;
};
// The active worktree of the process, if any.
std::optional<WorktreeSession> active_worktree();
// For tests: forgets the active worktree.
void clear_active_worktree();

struct EnterWorktreeInput {
    std::optional<std::string> branch;
    std::optional<std::string> path;
    std::optional<std::string> post_create_command;
};
struct ExitWorktreeInput {
    std::string action = "keep";
    bool discard_changes = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, EnterWorktreeInput& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ExitWorktreeInput& out);

class EnterWorktreeTool final : public Tool {
  public:
    std::string name() const override { return "EnterWorktree"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class ExitWorktreeTool final : public Tool {
  public:
    std::string name() const override { return "ExitWorktree"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::tasks
