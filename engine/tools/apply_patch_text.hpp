// Applying a patch's text (an envelope or a unified diff) to the files it names: the whole patch is parsed,
// every path asked for and locked, every file opened, checked and its new text computed before the first
// write; then files are added, updated, moved and deleted in patch order, each change recorded in the file
// history. A dry run checks everything and writes nothing. The ApplyPatch tool and the Bash tool (for an
// apply_patch heredoc, which it takes instead of running a shell) both apply patches through it.
#pragma once

#include <filesystem>
#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::apply_patch {

// Applies `patch` with relative paths taken from `base`; every failure is an error result.
ToolResult apply_patch_text(const std::string& patch, const std::filesystem::path& base,
                            const ToolContext& ctx, bool dry_run);

}  // namespace ostrel::tools::apply_patch
