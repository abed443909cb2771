// What a failed call of a tool that changes something tells the window it changed: nothing when it was
// refused before anything was written (a check of its arguments, a lookup that found nothing, a
// precondition), "unknown" when the failure can come part way through the change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "src/app_tools/ask_user_guard.hpp"
#include "src/net_tools/net.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/net_tools/vpn.hpp"
#include "src/node_tools/configs.hpp"
#include "src/support_tools/support_tools.hpp"

namespace tolm::support_tools {
namespace {

using net_tools::test::call_tool;
using net_tools::test::FakeServices;
using nlohmann::json;

std::unique_ptr<ostrel::tools::Tool> make_tool(const std::string& name,
                                               const std::shared_ptr<FakeServices>& services) {
    if (name == "SetUserRegion")
        return std::make_unique<SetUserRegionTool>(services);
    if (name == "IssueReport")
        return std::make_unique<IssueReportTool>(services);
    if (name == "VpnDisconnect")
        return std::make_unique<net_tools::VpnDisconnectTool>(services);
    if (name == "NetRepair")
        return std::make_unique<net_tools::NetRepairTool>(services);
    if (name == "CatalogRefresh")
        return std::make_unique<net_tools::CatalogRefreshTool>(services);
    if (name == "NodeProbe")
        return std::make_unique<node_tools::NodeProbeTool>(services);
    if (name == "AskUserQuestion")
        return std::make_unique<app_tools::ask_user::AskUserQuestionGuard>("ask");
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
}

TEST(ChangedMarks, ARefusalBeforeAnyChangeChangedNothingAFailurePartWayMayHave) {
    const struct {
        const char* tool;
        json input;
        const char* op;  // the operation that fails; empty: the tool refuses by itself
        const char* code;
        json details;
        const char* changed;
    } cases[] = {
        // The tools' own checks of their arguments.
        {"NodeProbe", {{"node_id", 5}}, "", "", nullptr, "none"},
        {"NetRepair", {{"action", 3}}, "", "", nullptr, "none"},
        {"CatalogRefresh", {{"source", "elsewhere"}}, "", "", nullptr, "none"},
        {"IssueReport", {{"log_lines", 5}}, "", "", nullptr, "none"},
        {"AskUserQuestion", {{"question", "q"}}, "", "", nullptr, "none"},
        // The services' refusals before they write.
        {"SetUserRegion",
         {{"region", "CHN"}},
         "set_user_region",
         "INVALID_ARGUMENT",
         {{"reason", "invalid_region"}},
         "none"},
        {"VpnDisconnect", json::object(), "vpn_disconnect", "TIMEOUT", {{"reason", "runtime_busy"}}, "none"},
        {"NodeProbe", {{"node_id", "x"}}, "node_probe", "NOT_FOUND", {{"reason", "node_not_found"}}, "none"},
        {"NetRepair", {{"action", "reboot"}}, "net_repair", "INVALID_ARGUMENT", nullptr, "none"},
        {"NetRepair",
         {{"action", "restore_direct"}},
         "net_repair",
         "TIMEOUT",
         {{"reason", "runtime_busy"}},
         "none"},
        {"CatalogRefresh",
         json::object(),
         "default_profile_refresh",
         "UPSTREAM_ERROR",
         {{"reason", "offline"}},
         "none"},
        {"CatalogRefresh",
         {{"source", "community"}},
         "community_nodes_refresh",
         "PRECONDITION_FAILED",
         {{"reason", "consent_required"}},
         "none"},
        // Failures that can come part way.
        {"SetUserRegion", {{"region", "jp"}}, "set_user_region", "INTERNAL", nullptr, "unknown"},
        {"VpnDisconnect",
         json::object(),
         "vpn_disconnect",
         "PRECONDITION_FAILED",
         {{"reason", "proxy_restore_failed"}},
         "unknown"},
        {"VpnDisconnect",
         json::object(),
         "vpn_disconnect",
         "INTERNAL",
         {{"reason", "tun_stop_failed"}},
         "unknown"},
        {"NodeProbe", {{"node_id", "x"}}, "node_probe", "INTERNAL", nullptr, "unknown"},
        {"NetRepair",
         {{"action", "restore_direct"}},
         "net_repair",
         "PRECONDITION_FAILED",
         {{"reason", "proxy_restore_failed"}},
         "unknown"},
        {"CatalogRefresh",
         json::object(),
         "default_profile_refresh",
         "INTERNAL",
         {{"reason", "local_write"}},
         "unknown"},
        {"IssueReport",
         json::object(),
         "issue_report",
         "INVALID_ARGUMENT",
         {{"reason", "unwritable"}},
         "unknown"},
    };
    for (const auto& c : cases) {
        auto services = std::make_shared<FakeServices>();
        if (*c.op != '\0')
            services->fail(c.op, c.details.is_null()
                                     ? services::svc_error(c.code, "x")
                                     : services::svc_error_with_details(c.code, "x", c.details));
        const auto tool = make_tool(c.tool, services);
        ASSERT_TRUE(tool);
        const auto called = call_tool(*tool, c.input);
        EXPECT_TRUE(called.result.is_error) << c.tool << " " << c.input;
        EXPECT_EQ(services->call_count(c.op), *c.op == '\0' ? 0u : 1u) << c.tool << " " << c.input;
        EXPECT_EQ(called.changed(), c.changed)
            << c.tool << " " << c.input << " " << c.code << " " << c.details;
    }
}

}  // namespace
}  // namespace tolm::support_tools
