// JobGet: the state of a proxy-core upgrade job in one short sentence (state, stage, progress, message, who
// started it) with two display facts.
#pragma once

#include <memory>

#include "src/app_tools/tool_set.hpp"

namespace tolm::net_tools {

class JobGetTool final : public app_tools::AppTool {
  public:
    explicit JobGetTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("JobGet"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

}  // namespace tolm::net_tools
