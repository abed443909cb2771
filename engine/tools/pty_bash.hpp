// The engine's shell tool ("Bash"): one command line per call, run by bash on a pseudo-terminal, with the
// session's working directory and exported variables carried from call to call. A call asks for permission,
// refuses Critical commands, runs in the background or in the foreground, and when the sandbox likely
// blocked a foreground command offers the user to run it again outside the sandbox.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct BashInput {
    std::string command;
    std::optional<std::string> description;
    std::uint64_t timeout = 120000;
    bool run_in_background = false;
    std::optional<bool> notify;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, BashInput& out);

inline constexpr std::uint64_t kBashDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kBashMaxTimeoutMs = 600000;

// A patch fed to apply_patch through a heredoc, optionally after a cd joined with &&.
struct HeredocPatch {
    std::optional<std::string> directory;
    std::string patch;
};
// The file tools' patch path, which the Bash tool takes for such commands instead of starting a shell.
// Installed by the file-tools library at start-up; without it such commands run in bash like any other.
struct ApplyPatchHooks {
    std::function<std::optional<HeredocPatch>(std::string_view command)> parse_heredoc_invocation;
    std::function<ToolResult(const std::string& patch, const std::filesystem::path& base,
                             const ToolContext& ctx)>
        apply_patch_text;
};
void set_apply_patch_hooks(ApplyPatchHooks hooks);

class PtyBashTool final : public Tool {
  public:
    std::string name() const override { return "Bash"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

// The note appended to a result when the sandbox likely blocked the command and it was not run again.
std::string sandbox_note(const ToolContext& ctx, bool declined);

}  // namespace ostrel::tools
