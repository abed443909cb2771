// The engine's "ApplyPatch" tool: one patch (an envelope or a unified diff) changes one or more files. The
// whole patch is parsed, every path asked for and locked, every file opened, checked and its new text
// computed before the first write; then files are added, updated, moved and deleted in patch order, each
// change recorded in the file history. A dry run checks everything and writes nothing. The Bash tool hands
// it apply_patch heredoc commands (install_apply_patch_hooks).
#pragma once

#include <filesystem>
#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct ApplyPatchInput {
    std::string patch;
    bool dry_run = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ApplyPatchInput& out);

namespace apply_patch {
// Applies `patch` with relative paths taken from `base`; every failure is an error result.
ToolResult apply_patch_text(const std::string& patch, const std::filesystem::path& base,
                            const ToolContext& ctx, bool dry_run);
}  // namespace apply_patch

// Lets the Bash tool apply an apply_patch heredoc through apply_patch_text instead of running a shell.
void install_apply_patch_hooks();

class ApplyPatchTool final : public Tool {
  public:
    std::string name() const override { return "ApplyPatch"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
