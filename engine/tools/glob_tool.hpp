// The engine's "Glob" tool: the paths below a search directory that match a glob pattern, newest first, at
// most 250 listed. The search directory is taken literally (its own glob characters match themselves);
// backslashes in the pattern are separators. Matches outside the workspace need the user's permission.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct GlobInput {
    std::string pattern;
    std::optional<std::string> path;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, GlobInput& out);

// The pattern as Glob reads it: every backslash a separator. Whoever judges a pattern before Glob runs it
// judges this text.
std::string normalised_glob_pattern(std::string_view pattern);

class GlobTool final : public BuiltinTool {
  public:
    GlobTool() : BuiltinTool("Glob") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
