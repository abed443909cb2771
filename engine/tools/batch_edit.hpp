// The engine's "BatchEdit" tool: several exact replacements over one or more files as one unit. Every edit is
// checked against the text as the earlier edits of the batch leave it before anything is written; each file
// is then written once, and when a write fails the files already written get their old text back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct SingleEdit {
    std::string file_path;
    std::string old_string;
    std::string new_string;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SingleEdit& out);

struct BatchEditInput {
    std::vector<SingleEdit> edits;
    std::optional<std::string> description;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, BatchEditInput& out);

class BatchEditTool final : public BuiltinTool {
  public:
    BatchEditTool() : BuiltinTool("BatchEdit") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
