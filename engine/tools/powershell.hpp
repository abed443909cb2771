// The PowerShell tool: one command or script run by "pwsh", after the PowerShell risk classifier and the
// permission path (Critical refused outright, High always asked, Medium asked unless the run's permission
// mode lets edits through, Low asked through the handler). Output of both streams comes back as one text, cut
// in the middle when long. The child runs in its own process group, killed on time-out, cancel and drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

inline constexpr std::uint64_t kPowerShellDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kPowerShellMaxTimeoutMs = 600000;
inline constexpr std::size_t kPowerShellOutputLimit = 100000;

struct PowerShellInput {
    std::string command;
    std::optional<std::string> description;
    std::uint64_t timeout = kPowerShellDefaultTimeoutMs;
    bool require_confirmation = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, PowerShellInput& out);

class PowerShellTool final : public Tool {
  public:
    std::string name() const override { return "PowerShell"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
