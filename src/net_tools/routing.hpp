// The routing tools: RouteGet reads the current profile's routing mode and whether it is in effect;
// RouteSetMode switches it between "direct" (智能) and "proxy_all" (全局), hot on a running connection, and
// reports a failed reconnect or an unconfirmed TUN takeover as a failure that points to DiagRun.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/app_tools/display.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::net_tools {

class RouteGetTool final : public app_tools::AppTool {
  public:
    explicit RouteGetTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("RouteGet"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class RouteSetModeTool final : public app_tools::AppTool {
  public:
    explicit RouteSetModeTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("RouteSetMode"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// "direct（界面上的「智能」/ Smart）"...; any other text as it is.
std::string mode_with_label(const std::string& mode);
// "已连接", "连接中"...; any other text as it is.
std::string backend_state_label(const std::string& state);
std::vector<app_tools::display::Fact> route_change_facts(const nlohmann::json& result);
std::string summarise_route_change(const nlohmann::json& result);

}  // namespace tolm::net_tools
