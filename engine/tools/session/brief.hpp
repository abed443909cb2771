// The Brief tool: a message for the user (Markdown, "normal" or "proactive"), with files described (path,
// size, whether an image) but never read. The message comes back as the result text with metadata for
// whoever presents results; any attachment that is missing or not a regular file fails the whole call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct BriefInput {
    std::string message;
    std::vector<std::string> attachments;
    std::string status = "normal";
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, BriefInput& out);

class BriefTool final : public Tool {
  public:
    std::string name() const override { return "Brief"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
