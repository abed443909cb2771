// The engine's shell tool ("Bash"): one command line per call, run by bash on a pseudo-terminal, with the
// session's working directory and exported variables carried from call to call. A call asks for permission,
// refuses Critical commands, runs in the background or in the foreground, and when the sandbox likely
// blocked a foreground command offers the user to run it again outside the sandbox.
#pragma once

#include <filesystem>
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
