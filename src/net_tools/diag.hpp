// DiagRun: runs one network diagnosis through the service object and turns its report into a short summary
// (one line per check, the first remedy as the next step) with two display facts; when the capture mode
// leaves traffic uncovered it offers the switch to TUN mode.
#pragma once

#include <memory>
#include <string>

#include "src/app_tools/tool_set.hpp"

namespace tolm::net_tools {

class DiagRunTool final : public app_tools::AppTool {
  public:
    explicit DiagRunTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("DiagRun"), services_(std::move(services)) {}
    // {"additionalProperties": false, "properties": {"include_logs": {"default": true, "type": "boolean"}},
    //  "type": "object"}.
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The summary of a report's "checks" (the text for no checks when there are none).
std::string summarise_checks(const nlohmann::json& checks);

}  // namespace tolm::net_tools
