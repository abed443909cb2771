// CoreListVersions: which proxy-core versions are in effect, installed and installable, in a few lines that
// point to CoreUpgrade for an update the user asked for.
#pragma once

#include <memory>
#include <string>

#include "src/app_tools/tool_set.hpp"

namespace tolm::net_tools {

class CoreListVersionsTool final : public app_tools::AppTool {
  public:
    explicit CoreListVersionsTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("CoreListVersions"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The lines of a core_list_versions answer.
std::string summarise_versions(const nlohmann::json& versions);

}  // namespace tolm::net_tools
