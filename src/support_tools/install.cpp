/*
 * Registers the support tools by name with the app's tool installer, giving a factory for each.
 * Tools that work through the shared VPN services get them passed in by the template helper, while
 * OpenSettingsTool is built without arguments and therefore has its own lambda.
 */
#include "src/support_tools/support_tools.hpp"

namespace tolm::support_tools {

namespace {

template <class T>
void install_over_services(std::string_view name) {
    (void)app_tools::install_app_tool(name, [](const std::shared_ptr<services::VpnToolServices>& services) {
        return std::make_unique<T>(services);
    });
}

}  // namespace

void install() {
    install_over_services<IssueReportTool>("IssueReport");
    install_over_services<ReadPublicIssueWallTool>("read_public_issue_wall");
    install_over_services<SubmitIssueToPublicWallTool>("submit_issue_to_public_wall");
    install_over_services<SetUserRegionTool>("SetUserRegion");
    install_over_services<LlmProvidersTool>("LlmProviders");
    (void)app_tools::install_app_tool("OpenSettings", [](const std::shared_ptr<services::VpnToolServices>&) {
        return std::make_unique<OpenSettingsTool>();
    });
}

}  // namespace tolm::support_tools
