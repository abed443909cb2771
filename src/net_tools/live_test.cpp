// The upgrade and routing tools on the real service object: a proxy-core upgrade from a signed manifest on a
// loopback HTTPS update host (the release is the stand-in core patched to report a newer version), and a
// routing switch made while a download runs through the connection.
#include <gtest/gtest.h>

#include <future>

#include "src/app_tools/policy.hpp"
#include "src/net_tools/core_upgrade.hpp"
#include "src/net_tools/job.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/net_tools/routing.hpp"
#include "src/services/core_updates/update_host_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::net_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using services::test::World;
using test::call_tool;

class CoreUpgradeLive : public ::testing::Test, protected services::test::SignedUpdateHost {
  protected:
    test::CardDesk desk;
};

TEST_F(CoreUpgradeLive, TheUserUpgradesOnTheCardAndTheJobIsFollowedToItsEnd) {
    const auto archive = release_archive();
    server.on("GET", "/dl/core.tar.gz", testing::ScriptedResponse::text(200, archive));
    publish("/dl/core.tar.gz", archive);
    app_tools::policy::set_current_request("s_core_live", "req_core_live");
    CoreUpgradeTool tool(w->services, CheckWaits{}, &desk.questions);
    test::PendingCall pending(desk.clock, desk.timers, [&] {
        return call_tool(tool, json::object(), test::tool_context("s_core_live"));
    });
    const json shown = desk.next_card();
    EXPECT_EQ(shown["kind"], "core_upgrade_confirm");
    EXPECT_EQ(shown["details"]["current_version"], shipped);
    EXPECT_EQ(shown["details"]["target_version"], next);
    ASSERT_TRUE(desk.questions.reply("s_core_live", shown["question_id"], "升级"));
    const auto started = pending.get();
    ASSERT_FALSE(started.result.is_error) << started.result.content;
    const std::string job = started.data()["job_id"];
    EXPECT_EQ(started.result.content,
              "已开始升级到 " + next + "（任务 " + job + "）。下次连接时生效。进度可用 JobGet 查询。");

    JobGetTool job_tool(w->services);
    std::string summary;
    EXPECT_TRUE(World::eventually([&] {
        summary = call_tool(job_tool, json{{"job_id", job}}).result.content;
        return summary.starts_with("任务已完成") || summary.starts_with("任务失败");
    })) << summary;
    EXPECT_EQ(summary, "任务已完成（完成）。（由 AI 发起）");
    EXPECT_EQ(w->services->core_info().value()["active_version"], next);

    // One attempt per turn, whatever happened to the first.
    const auto again = call_tool(tool, json::object(), test::tool_context("s_core_live"));
    EXPECT_EQ(again.outcome.error->code, "BUSY");
    app_tools::policy::clear_current_request("s_core_live");
}

TEST_F(CoreUpgradeLive, ASilentUpdateHostEndsTheCheckAtItsBound) {
    server.on("GET", "/runtime/manifest-v1.json", testing::ScriptedResponse::stall());
    app_tools::policy::set_current_request("s_core_silent", "req_core_silent");
    // The bounds shortened: two tries of 300 ms within a whole of 500 ms.
    CoreUpgradeTool tool(w->services, CheckWaits{300ms, 500ms}, &desk.questions);
    const auto before = std::chrono::steady_clock::now();
    const auto called = call_tool(tool, json::object(), test::tool_context("s_core_silent"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(called.outcome.error->code, "NETWORK_UNREACHABLE");
    EXPECT_EQ(called.outcome.summary,
              "检查更新超过 12 秒，升级没有发起；现在运行的是 " + shipped + "，未做任何改动");
    EXPECT_EQ(called.facts(),
              json::array({{{"key", "core.current_version"}, {"params", {{"version", shipped}}}}}));
    EXPECT_TRUE(desk.names().empty());
    app_tools::policy::clear_current_request("s_core_silent");
    server.stop();  // ends the abandoned checks
}

TEST(RouteSetModeLive, AHotSwitchKeepsARunningDownloadWhole) {
    testing::ScopedEnv region{"TOLM_REGION", "jp"};
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=1.0.16.5"};
    testing::SsServer node{"chacha20-ietf-poly1305", "routing-password"};
    testing::ScriptedHttpServer page;
    std::string body;
    for (int i = 0; i < 20; ++i)
        body += std::string(1000, static_cast<char>('a' + i));
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1000; at < body.size(); at += 1000)
        cuts.push_back(at);
    page.on("GET", "/slow", testing::ScriptedResponse::chunks(testing::split_at(body, cuts, 100ms)));
    World w;
    w.add_profile("p", "system_proxy", "direct", true);
    w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    auto connected = w.services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const std::string proxy = "http://127.0.0.1:" + std::to_string((*connected)["mixed_port"].get<int>());
    const std::string url = "http://localhost:" + std::to_string(page.port()) + "/slow";

    auto download = std::async(std::launch::async, [&] { return services::test::curl_through(proxy, url); });
    ASSERT_TRUE(page.wait_for_requests(1, 30s));
    std::this_thread::sleep_for(300ms);  // a few pieces are through
    RouteSetModeTool tool(w.services);
    const auto switched = call_tool(tool, json{{"mode", "proxy_all"}});
    EXPECT_EQ(switched.result.content, "分流模式已热切换为「全局」，连接未中断。");
    EXPECT_EQ(switched.facts(),
              json::array({{{"key", "connection.state"}, {"params", {{"state", "intact"}}}}}));
    EXPECT_EQ(download.get(), body);
    EXPECT_EQ(w.profile("p").routing_mode, "proxy_all");

    RouteGetTool get(w.services);
    EXPECT_EQ(call_tool(get, json::object()).result.content,
              "分流模式 proxy_all（界面上的「全局」/ Global），当前生效 proxy_all（界面上的「全局」/ "
              "Global）。生效状态：当前连接已生效。");
}

}  // namespace
}  // namespace tolm::net_tools
