#include "src/net_tools/install.hpp"

#include "src/net_tools/config_mode.hpp"
#include "src/net_tools/core.hpp"
#include "src/net_tools/core_upgrade.hpp"
#include "src/net_tools/diag.hpp"
#include "src/net_tools/http_check.hpp"
#include "src/net_tools/job.hpp"
#include "src/net_tools/net.hpp"
#include "src/net_tools/routing.hpp"
#include "src/net_tools/runtime.hpp"
#include "src/net_tools/vpn.hpp"

namespace tolm::net_tools {

namespace {

template <class T>
void install_simple(std::string_view name) {
    (void)app_tools::install_app_tool(name, [](const std::shared_ptr<services::VpnToolServices>& services) {
        return std::make_unique<T>(services);
    });
}

}  // namespace

void install(const InstallOptions& options) {
    install_simple<RuntimeStatusTool>("RuntimeStatus");
    install_simple<RuntimeLogsTool>("RuntimeLogs");
    install_simple<CoreListVersionsTool>("CoreListVersions");
    install_simple<CoreUpgradeTool>("CoreUpgrade");
    install_simple<ConfigSetModeTool>("ConfigSetMode");
    install_simple<RouteGetTool>("RouteGet");
    install_simple<RouteSetModeTool>("RouteSetMode");
    install_simple<VpnConnectTool>("VpnConnect");
    install_simple<VpnDisconnectTool>("VpnDisconnect");
    install_simple<DiagRunTool>("DiagRun");
    install_simple<JobGetTool>("JobGet");
    install_simple<NetConfigGetTool>("NetConfigGet");
    install_simple<NetRepairTool>("NetRepair");
    install_simple<CatalogRefreshTool>("CatalogRefresh");
    install_simple<DefaultProfileStatusTool>("DefaultProfileStatus");
    // One probe serves every session's website check; it keeps nothing between calls.
    auto probe = std::make_shared<LiveHttpProbe>(options.http_check);
    (void)app_tools::install_app_tool("HttpCheck",
                                      [probe](const std::shared_ptr<services::VpnToolServices>& services) {
                                          return std::make_unique<HttpCheckTool>(probe, services);
                                      });
}

}  // namespace tolm::net_tools
