// The network tools over the service object: NetConfigGet reads this computer's network configuration,
// NetRepair runs one of four repairs of what Tolm itself set up, CatalogRefresh fetches and applies free
// nodes from one source and DefaultProfileStatus reports the free-node cache and the refresh switches.
#pragma once

#include <memory>
#include <string>

#include "src/app_tools/tool_set.hpp"

namespace tolm::net_tools {

class NetConfigGetTool final : public app_tools::AppTool {
  public:
    explicit NetConfigGetTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("NetConfigGet"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class NetRepairTool final : public app_tools::AppTool {
  public:
    explicit NetRepairTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("NetRepair"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class CatalogRefreshTool final : public app_tools::AppTool {
  public:
    explicit CatalogRefreshTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("CatalogRefresh"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class DefaultProfileStatusTool final : public app_tools::AppTool {
  public:
    explicit DefaultProfileStatusTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("DefaultProfileStatus"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The four lines of a NetConfig snapshot (proxies, DNS, default interface, loopback listeners).
std::string summarise_net_config(const nlohmann::json& snapshot);
// The lines of a free-node status answer.
std::string summarise_free_node_status(const nlohmann::json& status);

}  // namespace tolm::net_tools
