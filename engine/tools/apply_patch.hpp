// The engine's "ApplyPatch" tool: one patch (an envelope or a unified diff) changes one or more files, as
// apply_patch_text applies it.
#pragma once

#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct ApplyPatchInput {
    std::string patch;
    bool dry_run = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ApplyPatchInput& out);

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
