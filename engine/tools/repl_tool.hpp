// The REPL tool: code run in a long-lived interpreter (bash, python3 or node) kept per conversation session
// and language, so that variables and imports survive from one call to the next. Each call sends its code
// wrapped in a block that prints a done marker, and collects standard output up to that marker. A call that
// fails, is cancelled or is left waiting discards its interpreter (its process group is killed); the next
// call starts a fresh one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

inline constexpr std::string_view kReplDoneMarker = "__REPL_DONE_7f3a9b__";
inline constexpr std::chrono::seconds kReplLineWait{30};

struct ReplInput {
    std::string code;
    std::optional<std::string> language;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ReplInput& out);

struct Interpreter {
    std::string program;
    std::vector<std::string> args;
};
// For a lower-cased language: "bash" and "" run bash, "python"/"python3" python3, "javascript"/"node" node's
// REPL module; nothing for any other.
std::optional<Interpreter> interpreter_for(std::string_view language);

// The block sent to the interpreter for `code`.
std::string wrap_code(std::string_view language, std::string_view code);

// A double-quoted Python string literal that reads back as exactly `text`.
std::string python_string_literal(std::string_view text);

class ReplTool final : public Tool {
  public:
    std::string name() const override { return "REPL"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

// Interpreters currently kept (for tests).
std::size_t repl_session_count();

}  // namespace ostrel::tools
