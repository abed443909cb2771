#include "src/net_tools/vpn.hpp"

#include <gtest/gtest.h>

#include "src/app_tools/policy.hpp"
#include "src/net_tools/net_tools_test_support.hpp"

namespace tolm::net_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::call_tool;
using test::FakeServices;

class VpnTools : public ::testing::Test {
  protected:
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::vector<std::pair<std::string, json>> events;
    std::mutex events_mu;
    helper_guide::GuideRegistry guides{{}, [this](const std::string& e, json p) {
                                           std::lock_guard lock(events_mu);
                                           events.emplace_back(e, std::move(p));
                                       }};
    VpnConnectTool connect{services, helper_guide::GuideWaits{10ms, 2s, &guides}};
    VpnDisconnectTool disconnect{services};
};

TEST_F(VpnTools, ConnectSummariesFollowTheResult) {
    const struct {
        json result;
        const char* summary;
        json facts;
    } cases[] = {
        {{{"config_name", "家里"},
          {"node_name", "东京"},
          {"mixed_port", 7890},
          {"exit_ip", "203.0.113.5"},
          {"latency_ms", 42}},
         "已连接：配置「家里」，节点「东京」，代理地址 127.0.0.1:7890，出口 IP 203.0.113.5（42ms）。",
         json::array({{{"key", "config.name"}, {"params", {{"name", "家里"}}}},
                      {{"key", "node.name"}, {"params", {{"name", "东京"}}}},
                      {{"key", "runtime.exit_ip"}, {"params", {{"ip", "203.0.113.5"}}}}})},
        {{{"mixed_port", -1}, {"exit_ip", nullptr}},
         "已连接：配置「当前配置」，本机代理端口未拿到，出口 IP 仍在探测中。",
         json::array()},
        {{{"mixed_port", "7890"}, {"exit_ip", "203.0.113.5"}},
         "已连接：配置「当前配置」，本机代理端口未拿到，出口 IP 203.0.113.5。",
         json::array({{{"key", "runtime.exit_ip"}, {"params", {{"ip", "203.0.113.5"}}}}})},
        {{{"mode", "tun"}, {"config_name", "c"}, {"tun_device_up", true}, {"routing_mode", "proxy_all"}},
         "已启动 TUN：配置「c」，TUN "
         "设备已就绪，但默认路由状态未采集，无法确认全部接管，不要告诉用户已经全部接管，出口尚未确认。",
         json::array({{{"key", "config.name"}, {"params", {{"name", "c"}}}}})},
        {{{"mode", "tun"}, {"tun_device_up", true}, {"routing_mode", "direct"}, {"tun_default_route", true}},
         "已启动 TUN：配置「当前配置」，TUN 设备已就绪，但当前分流模式是直连，流量没有走进 "
         "VPN，出口尚未确认。",
         json::array()},
        {{{"mode", "tun"},
          {"tun_device_up", true},
          {"routing_mode", "proxy_all"},
          {"tun_default_route", true},
          {"exit_ip", "198.51.100.7"}},
         "已启动 TUN：配置「当前配置」，TUN 设备已就绪、默认路由已指过来，全部流量已接管，出口 IP "
         "198.51.100.7。",
         json::array({{{"key", "runtime.exit_ip"}, {"params", {{"ip", "198.51.100.7"}}}}})},
        {{{"mode", "tun"}, {"tun_device_up", false}},
         "已启动 TUN：配置「当前配置」，但还没确认接管（没看到 TUN "
         "设备），不要告诉用户已经接管，出口尚未确认。",
         json::array()},
        {{{"mode", "tun"}},
         "已启动 TUN：配置「当前配置」，当前平台未采集 TUN "
         "设备状态，无法确认是否接管；不要告诉用户已经接管，出口尚未确认。",
         json::array()},
        {{{"mode", "tun"}, {"tun_device_up", true}},
         "已启动 TUN：配置「当前配置」，TUN 设备已就绪，按分流规则接管选定服务，出口尚未确认。",
         json::array()},
    };
    for (const auto& c : cases) {
        const auto outcome = connect_success_outcome(c.result);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.summary, c.summary);
        json facts = json::array();
        for (const auto& f : outcome.display.facts)
            facts.push_back(f.to_json());
        EXPECT_EQ(facts, c.facts) << c.summary;
        EXPECT_EQ(outcome.data, c.result);
        ASSERT_EQ(outcome.next_actions.size(), 1u);
        EXPECT_EQ(outcome.next_actions[0].to_json(),
                  (json{{"args", json::object()}, {"label", "断开连接"}, {"tool", "VpnDisconnect"}}));
    }
}

TEST_F(VpnTools, AFailedConnectCarriesTheHintTheChangeAndTheNextStep) {
    services->fail("vpn_connect", services::svc_error_with_details(
                                      "UPSTREAM_ERROR", "节点连不上",
                                      {{"reason", "node_down"}, {"connect_changed", "restored"}}));
    auto called = call_tool(connect, json{{"ignored", 1}});
    EXPECT_TRUE(called.result.is_error);
    EXPECT_EQ(called.result.content, "节点连不上 建议：换一个同地区节点，或运行 DiagRun 诊断");
    EXPECT_EQ(called.changed(), "restored");
    EXPECT_EQ(called.outcome.error->details, (json{{"reason", "node_down"},
                                                   {"connect_changed", "restored"},
                                                   {"hint", "换一个同地区节点，或运行 DiagRun 诊断"}}));
    EXPECT_EQ(called.next_actions(),
              json::array({{{"args", json::object()}, {"label", "诊断一下"}, {"tool", "DiagRun"}}}));
    EXPECT_EQ(services->calls("vpn_connect"), (std::vector<json>{{{"profile_id", nullptr}}}));

    const auto own_hint = connect_failure_outcome(services::svc_error_with_details(
        "RUNTIME_NOT_INSTALLED", "没有可用的后台组件", {{"hint", "去设置里看看"}}));
    EXPECT_EQ(own_hint.error->details, (json{{"hint", "去设置里看看"}}));
    EXPECT_EQ(own_hint.display.changed, app_tools::display::Changed::Unknown);
    EXPECT_EQ(own_hint.next_actions.at(0).to_json(),
              (json{{"args", {{"row", "advanced.core"}, {"section", "advanced"}}},
                    {"label", "检查后台组件版本"},
                    {"tool", "OpenSettings"}}));
    const auto other = connect_failure_outcome(services::Error::other("配置写不进去"));
    EXPECT_EQ(other.error->code, "INTERNAL");
    EXPECT_EQ(other.summary, "配置写不进去");
    EXPECT_EQ(other.error->details, (json{{"hint", "换一个同地区节点，或运行 DiagRun 诊断"}}));
    const auto odd_details =
        connect_failure_outcome(services::svc_error_with_details("X", "m", json::array({1})));
    EXPECT_EQ(odd_details.error->details, json::array({1}));
    const auto none =
        connect_failure_outcome(services::svc_error_with_details("X", "m", {{"connect_changed", "none"}}));
    EXPECT_EQ(none.display.changed, app_tools::display::Changed::None);
}

TEST_F(VpnTools, AnUnapprovedHelperIsGuidedOnceThenConnectIsRetriedOnce) {
    app_tools::policy::set_current_request("s_tools", "req_vpn_guided");
    const auto approval = services::svc_error_with_details(
        "PRECONDITION_FAILED", "接管全部流量需要先允许 Tolm 的后台助手；这次没有改动连接",
        {{"reason", "helper_requires_approval"}, {"readiness", "approval"}, {"connect_changed", "none"}});
    services->fail("vpn_connect", approval);
    services->answer_json("vpn_connect", {{"mode", "tun"}, {"tun_device_up", true}});
    services->awaiting = [](int call) { return call <= 3; };  // start's probe and two polls
    auto called = call_tool(connect, json::object());
    EXPECT_FALSE(called.result.is_error) << called.result.content;
    EXPECT_EQ(services->call_count("vpn_connect"), 2u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "helper-guide-requested");
    EXPECT_EQ(events[0].second["source"], "connect");
    EXPECT_EQ(events[1].second["outcome"], "approved");
    EXPECT_EQ(events[1].second["request_id"], events[0].second["request_id"]);

    // Never approved: the first error with a sentence about the wait, no second connect.
    events.clear();
    services->clear("vpn_connect");
    services->fail("vpn_connect", approval);
    services->awaiting = [](int) { return true; };
    auto waited = call_tool(connect, json::object());
    EXPECT_EQ(services->call_count("vpn_connect"), 3u);
    EXPECT_EQ(waited.outcome.summary,
              "接管全部流量需要先允许 Tolm 的后台助手；这次没有改动连接。等待授权超时，没有建立连接。");
    EXPECT_EQ(waited.changed(), "none");
    EXPECT_EQ(events.back().second["outcome"], "timeout");

    // No longer waiting when the guide would start: retried at once, without events.
    events.clear();
    services->awaiting = [](int) { return false; };
    services->clear("vpn_connect");
    services->fail("vpn_connect",
                   services::svc_error_with_details("PRECONDITION_FAILED", "m", {{"reason", "tun_denied"}}));
    services->answer_json("vpn_connect", {{"config_name", "c"}});
    auto retried = call_tool(connect, json::object());
    EXPECT_FALSE(retried.result.is_error);
    EXPECT_TRUE(events.empty());

    // A cancelled wait says so.
    auto note = with_wait_note(connect_failure_outcome(services::svc_error("X", "没连上。")),
                               helper_guide::GuideOutcome::Cancelled);
    EXPECT_EQ(note.summary, "没连上。已取消等待授权，没有建立连接。");
    app_tools::policy::clear_current_request("s_tools");
}

TEST_F(VpnTools, DisconnectReportsTheRestoredNetworkOrWhatWentWrong) {
    services->answer_json("vpn_disconnect", {{"state", "idle"}});
    auto ok = call_tool(disconnect, json::object());
    EXPECT_EQ(ok.result.content, "已断开，网络恢复直连。");
    EXPECT_EQ(ok.facts(), json::array({{{"key", "connection.state"}, {"params", {{"state", "restored"}}}}}));
    EXPECT_EQ(ok.data(), (json{{"state", "idle"}}));

    services->clear("vpn_disconnect");
    services->fail("vpn_disconnect", services::svc_error_retryable("INTERNAL", "系统代理撤不掉",
                                                                   {{"reason", "proxy_restore_failed"}}));
    auto kept = call_tool(disconnect, json::object());
    EXPECT_EQ(kept.outcome.summary, "没能断开：系统代理没有恢复，当前连接可能仍在运行");
    EXPECT_TRUE(kept.outcome.error->retryable);
    EXPECT_EQ(kept.changed(), "unknown");
    EXPECT_EQ(
        kept.next_actions(),
        json::array(
            {{{"args", {{"action", "restore_direct"}}}, {"label", "恢复网络"}, {"tool", "NetRepair"}}}));

    services->clear("vpn_disconnect");
    services->fail("vpn_disconnect", services::svc_error("tun_stop_failed", "TUN 停不下来"));
    auto other = call_tool(disconnect, json::object());
    EXPECT_EQ(other.outcome.error->code, "tun_stop_failed");
    EXPECT_TRUE(other.outcome.next_actions.empty());
    services->clear("vpn_disconnect");
    services->fail("vpn_disconnect", services::Error::other("坏了"));
    auto plain = call_tool(disconnect, json::object());
    EXPECT_EQ(plain.outcome.error->code, "INTERNAL");
    EXPECT_EQ(plain.outcome.summary, "坏了");
}

}  // namespace
}  // namespace tolm::net_tools
