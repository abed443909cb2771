// The engine's "Write" tool: creates a file, or replaces all of an existing one, with the given text,
// byte for byte (no line-ending conversion), through the temporary-file-and-rename write; parent directories
// are created, the change is recorded in the file history and the formatter runs afterwards.
#pragma once

#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct FileWriteInput {
    std::string file_path;
    std::string content;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, FileWriteInput& out);

class FileWriteTool final : public BuiltinTool {
  public:
    FileWriteTool() : BuiltinTool("Write") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
