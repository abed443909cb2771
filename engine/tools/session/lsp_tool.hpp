// The LSP tool: one question about one source file to the language server the engine settings route it
// to (hover, definition, references, document symbols, or the diagnostics the server published), through
// the process-wide language-server manager. It asks permission itself for the file, read-only; every wait
// (the manager's lock, the server's answer) also ends with the run's cancellation.
#pragma once

#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

class LspTool final : public BuiltinTool {
  public:
    LspTool() : BuiltinTool("LSP") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
