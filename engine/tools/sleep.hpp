// The Sleep tool: waits a given number of milliseconds (at most five minutes) without holding a process, so
// that calls run alongside it are not held up. The run's cancellation ends the wait early.
#pragma once

#include <cstdint>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

inline constexpr std::uint64_t kSleepMaxMs = 300000;

struct SleepInput {
    std::uint64_t ms = 0;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SleepInput& out);

class SleepTool final : public Tool {
  public:
    std::string name() const override { return "Sleep"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
