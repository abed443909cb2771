// The read-only tools on the proxy core ("后台组件" in every text the model sees): RuntimeStatus reads the
// status snapshot of the connection and the installed core, RuntimeLogs the last lines of the core's log
// (masked by the service).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::services {
class Error;
}

namespace tolm::net_tools {

class RuntimeStatusTool final : public app_tools::AppTool {
  public:
    explicit RuntimeStatusTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("RuntimeStatus"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class RuntimeLogsTool final : public app_tools::AppTool {
  public:
    explicit RuntimeLogsTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("RuntimeLogs"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// "未连接", "连接中", "已连接"... for a runtime state word; any other word as it is.
std::string state_label(std::string_view state);
// The failed outcome of a status or log read: INTERNAL with the error's display text.
app_tools::envelope::ToolOutcome failure(const services::Error& error);

}  // namespace tolm::net_tools
