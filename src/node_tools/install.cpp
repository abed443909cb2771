/*
 * Gives the tool set one factory per tool name; the tool itself is built inside the lambda, from
 * the service object or server catalog that the tool set hands over. Two templates cover the tools
 * that need just the services and those that also need the sign-in callable. Tools built in
 * another way have lambdas of their own in install().
 */
#include "src/node_tools/install.hpp"

#include "src/app_commands/app_handle.hpp"
#include "src/node_tools/configs.hpp"
#include "src/node_tools/my_servers.hpp"
#include "src/node_tools/node_rotate.hpp"
#include "src/node_tools/stage_select.hpp"

namespace tolm::node_tools {

namespace {

template <class T>
void install_over_services(std::string_view name) {
    (void)app_tools::install_app_tool(name, [](const std::shared_ptr<services::VpnToolServices>& services) {
        return std::make_unique<T>(services);
    });
}

// The callable is captured by value because the lambda can outlive the InstallOptions it came
// from, which is a temporary when install() is called without arguments. An empty callable is
// passed on unchanged, and the tools then answer as if nobody were signed in.
template <class T>
void install_with_sign_in(std::string_view name, const SignedIn& signed_in) {
    (void)app_tools::install_app_tool(
        name, [signed_in](const std::shared_ptr<services::VpnToolServices>& services) {
            return std::make_unique<T>(services, signed_in);
        });
}

}  // namespace

void install(const InstallOptions& options) {
    install_over_services<ConfigDetailTool>("ConfigDetail");
    install_over_services<ConfigUpdateTool>("ConfigUpdate");
    install_over_services<NodeImportTool>("NodeImport");
    install_over_services<NodeSwitchTool>("NodeSwitch");
    install_over_services<NodeProbeTool>("NodeProbe");
    install_over_services<MyServerFailureTool>("MyServerFailure");
    (void)app_tools::install_app_tool("NodeRotateCredentials",
                                      [](const std::shared_ptr<services::VpnToolServices>&) {
                                          // The service object handed to this factory is ignored;
                                          // make_live() takes no arguments.
                                          return node_rotate::NodeRotateCredentialsTool::make_live();
                                      });
    install_with_sign_in<MyServersTool>("MyServers", options.account_logged_in);
    install_with_sign_in<MyServerWalletTool>("MyServerWallet", options.account_logged_in);
    (void)app_tools::install_catalog_tool(
        "StageSelect", [](const std::shared_ptr<services::ServerCatalogSource>& catalog) {
            return std::make_unique<StageSelectTool>(catalog, [](nlohmann::json payload) {
                app_commands::app_handle::emit(base::UiEvents::kStageSelect, std::move(payload));
            });
        });
    (void)app_tools::install_catalog_tool("ServerOptions",
                                          [](const std::shared_ptr<services::ServerCatalogSource>& catalog) {
                                              return std::make_unique<ServerOptionsTool>(catalog);
                                          });
}

}  // namespace tolm::node_tools
