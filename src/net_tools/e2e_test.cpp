// The connection tools end to end: turns sent through the command dispatcher ("ai_send_message") run on the
// engine's conversation loop against a scripted model service, and the tools act on the real service object
// of a test world (tolm.db, the stand-in core and networksetup, a real ss-server, a scripted TUN client).
#include <gtest/gtest.h>

#include "src/app_commands/app_handle.hpp"
#include "src/net_tools/assistant_test_support.hpp"
#include "src/net_tools/diag.hpp"
#include "src/net_tools/helper_guide.hpp"
#include "src/net_tools/install.hpp"
#include "src/net_tools/net.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/db.hpp"
#include "testing/recorded_fixture.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::net_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using services::test::curl_through;
using services::test::World;
using testing::Reply;

using test::window;

class Assistant : public ::testing::Test, public test::AssistantTurns {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
        w.add_profile("p", "system_proxy", "proxy_all", true);
        w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
        if (!adopt(w, [] { install(); }))
            GTEST_SKIP() << "the process-wide stores were set by another test";
    }

    std::string page_url() const { return "http://localhost:" + std::to_string(page.port()) + "/hello"; }

    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    // The core logs each connection, so that the log tool has lines to read.
    testing::ScopedEnv core_log{"TOLM_SINGBOX_LOG", "info"};
    testing::SsServer node{"aes-256-gcm", "assistant-tools-password"};
    testing::ScriptedHttpServer page;
    World w;
    // The engine's own files stay in the world's home.
    testing::ScopedEnv engine_home{"OSTREL_HOME", (w.data_dir / "engine").c_str()};
};

TEST_F(Assistant, ATurnConnectsReadsStatusAndLogsAndDisconnectsThroughTheTools) {
    const json before = w.network_state();
    model.replies = {
        {{"我先连上。"}, {{"call_c1", "VpnConnect", json::object()}}, 10, 2},
        {{}, {{"call_c2", "RuntimeStatus", json::object()}}, 10, 2},
        {{}, {{"call_c3", "RuntimeLogs", json{{"lines", 20}}}}, 10, 2},
        {{}, {{"call_c4", "VpnDisconnect", json::object()}}, 10, 2},
        {{"好了。"}, {}, 10, 2},
    };
    std::optional<std::string> fetched;
    on_request = [&](std::size_t i) {
        if (i != 1)
            return;  // connected: a page comes through the local proxy
        const auto status = w.services->runtime_status();
        if (status && (*status).contains("mixed_port"))
            fetched = curl_through("http://127.0.0.1:" + std::to_string((*status)["mixed_port"].get<int>()),
                                   page_url());
    };
    const auto request = send("s_e2e_turn", "帮我连上，看看状态和日志，然后断开");
    EXPECT_EQ(request_end(request)["result"], "success");
    EXPECT_EQ(fetched, "hello");

    ASSERT_EQ(model.http.request_count(), 5u);
    EXPECT_NE(model.request(1).dump().find("已连接：配置「配置 p」，节点「节点 n1」，代理地址 127.0.0.1:"),
              std::string::npos)
        << model.request(1).dump();
    EXPECT_NE(model.request(2).dump().find("状态 已连接，后台组件 "), std::string::npos)
        << model.request(2).dump();
    EXPECT_NE(model.request(3).dump().find("行后台组件日志："), std::string::npos) << model.request(3).dump();
    EXPECT_NE(model.request(4).dump().find("已断开，网络恢复直连。"), std::string::npos);

    const auto connected = tool_end("call_c1");
    EXPECT_EQ(connected["success"], true);
    EXPECT_EQ(connected["display"]["facts"][0],
              (json{{"key", "config.name"}, {"params", {{"name", "配置 p"}}}}));
    EXPECT_EQ(connected["display"]["facts"][1],
              (json{{"key", "node.name"}, {"params", {{"name", "节点 n1"}}}}));
    EXPECT_EQ(tool_end("call_c2")["display"]["facts"][0], (json{{"key", "runtime.connected"}}));
    EXPECT_EQ(tool_end("call_c4")["display"]["facts"][0],
              (json{{"key", "connection.state"}, {"params", {{"state", "restored"}}}}));

    const auto rows = audit_rows(request);
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"VpnConnect", "已连接：配置「配置 p」"},
        {"RuntimeStatus", "状态 已连接"},
        {"RuntimeLogs", "后台组件日志"},
        {"VpnDisconnect", "已断开，网络恢复直连。"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::get<0>(rows[i]), expected[i].first);
        EXPECT_EQ(std::get<1>(rows[i]), 0);
        EXPECT_NE(std::get<2>(rows[i]).find(expected[i].second), std::string::npos) << std::get<2>(rows[i]);
    }
    EXPECT_EQ(w.services->runtime_status().value()["state"], "idle");
    EXPECT_EQ(w.network_state(), before);
}

// Stop while the connect runs (the core takes its time to come up). The connect is not cut off half-way: it
// ends connected, and the model, the audit row and the card all read what it did, never that the call was
// cancelled before it completed.
TEST_F(Assistant, AStopDuringTheConnectLetsItFinishAndEveryoneIsToldItConnected) {
    testing::ScopedEnv slow_core("TOLM_STANDIN_START_DELAY_MS", "5000");
    const json before = w.network_state();
    model.replies = {
        {{"我先连上。"}, {{"call_s1", "VpnConnect", json::object()}}, 10, 2},
        {{"已经连上了。"}, {}, 10, 2},
    };
    const auto request = send("s_e2e_stop", "帮我连上");
    wait_event("tool-call-start", [](const json& p) { return p["tool_call_id"] == "call_s1"; });
    ASSERT_TRUE(World::eventually([&] {
        const auto status = w.services->runtime_status();
        return status && (*status)["state"] == "starting";
    }));
    EXPECT_EQ(invoke("ai_cancel", json{{"requestId", request}})["value"], (json{{"cancelled", true}}));
    EXPECT_EQ(request_end(request)["result"], "cancelled");

    const auto ended = tool_end("call_s1");
    EXPECT_EQ(ended["success"], true) << ended;
    const std::string said = ended["result"].get<std::string>();
    EXPECT_TRUE(said.starts_with("已连接：配置「配置 p」，节点「节点 n1」，代理地址 127.0.0.1:")) << said;
    EXPECT_EQ(ended["display"]["facts"][0], (json{{"key", "config.name"}, {"params", {{"name", "配置 p"}}}}));
    const auto rows = audit_rows(request);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<1>(rows[0]), 0);
    EXPECT_NE(std::get<2>(rows[0]).find("已连接：配置「配置 p」"), std::string::npos) << std::get<2>(rows[0]);
    EXPECT_EQ(w.services->runtime_status().value()["state"], "running");
    EXPECT_NE(w.network_state(), before);  // the system proxy points at the core

    // The next turn's model reads that the call connected.
    const auto next = send("s_e2e_stop", "现在连上了吗？");
    EXPECT_EQ(request_end(next)["result"], "success");
    ASSERT_EQ(model.http.request_count(), 2u);
    const std::string asked = model.request(1).dump();
    EXPECT_NE(asked.find("已连接：配置「配置 p」"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("cancelled by the user"), std::string::npos) << asked;
    ASSERT_TRUE(w.services->runtime_stop());
    EXPECT_EQ(w.network_state(), before);
}

TEST_F(Assistant, TheCaptureModeSwitchesOnlyOnTheUsersSwitchAnswer) {
    ASSERT_TRUE(w.services->runtime_start("p"));
    model.replies = {{{}, {{"call_m1", "ConfigSetMode", json{{"mode", "tun"}}}}, 10, 2},
                     {{}, {{"call_m2", "ConfigSetMode", json{{"mode", "system_proxy"}}}}, 10, 2},
                     {{"好。"}, {}, 10, 2}};
    const auto request = send("s_e2e_mode", "让所有软件都走 VPN，然后再改回来");
    std::set<json> answered;
    const auto answer = [&](const std::string& call, const std::string& text) {
        const auto card = wait_event("ask-user-question", [&](const json& p) {
            return p["request_id"] == request && answered.count(p["question_id"]) == 0;
        });
        answered.insert(card["question_id"]);
        EXPECT_EQ(card["kind"], "config_set_mode_confirm");
        const auto replied =
            invoke("reply_user_question",
                   json{{"sessionId", "s_e2e_mode"}, {"questionId", card["question_id"]}, {"answer", text}});
        EXPECT_TRUE(replied["ok"].get<bool>()) << replied;
        return tool_end(call);
    };
    const auto switched = answer("call_m1", "切换");
    EXPECT_EQ(switched["success"], true) << switched;
    EXPECT_EQ(w.services->runtime_status().value()["mode"], "tun");
    EXPECT_EQ(w.tun->launched_configs.size(), 1u);

    const auto kept = answer("call_m2", "取消");
    EXPECT_EQ(kept["success"], false);
    EXPECT_EQ(kept["error_code"], "CANCELLED");
    EXPECT_EQ(request_end(request)["result"], "success");
    EXPECT_EQ(w.services->runtime_status().value()["mode"], "tun");
    EXPECT_EQ(w.profile("p").connection_mode, "tun");
}

// The card the model writes below its answer reaches the active profile as the layout check normalised it,
// and the console's reply shows it. With TOLM_RECORD_FIXTURES naming frontend/fixtures/recorded, the
// profile's reply, the layout event and the two conversations' history are kept for the front end's tests.
TEST_F(Assistant, TheCardAModelWritesIsCommittedToTheActiveProfileBesideItsConversation) {
    const std::string layout =
        R"({"version": 1, "blocks": [{"type": "update_hint"}, {"type": "action_card", "props": )"
        R"({"id": "slow_nodes", "title": "  节点有点慢，先测一下速度 ", "detail": "测完挑最快的那个连上。", )"
        R"("actions": [{"id": "probe_all", "label": "全部测速", "kind": "primary"}, )"
        R"({"id": "later", "label": "稍后再说", "kind": "secondary"}]}}]})";
    model.replies = {{{"你好。"}, {}, 10, 2},
                     {{"可以先测一下速度。\n```layout\n", layout, "\n```\n"}, {}, 10, 2}};
    EXPECT_EQ(request_end(send("s_rec_hello", "你好"))["result"], "success");
    const auto request = send("s_rec_cards", "节点好慢");
    EXPECT_EQ(request_end(request)["result"], "success");
    const auto updated = wait_event("layout-updated", [](const json& p) { return p["config_id"] == "p"; });
    ASSERT_FALSE(updated.is_null());

    const json card = json::parse(layout)["blocks"][1];
    json trimmed = card;
    trimmed["props"]["title"] = "节点有点慢，先测一下速度";
    EXPECT_EQ(updated["layout"], (json{{"version", 1}, {"blocks", {{{"type", "update_hint"}}, trimmed}}}));
    const auto detail = invoke("config_detail", json{{"configId", "p"}});
    ASSERT_TRUE(detail["ok"].get<bool>()) << detail;
    EXPECT_EQ(detail["value"]["layout"], updated["layout"]);
    EXPECT_EQ(detail["value"]["layout_revision"], updated["revision"]);

    // The answer the conversation keeps has no layout in it; both conversations are stored, oldest first.
    const auto history = invoke("chat_history", json::object());
    ASSERT_TRUE(history["ok"].get<bool>()) << history;
    const json& h = history["value"];
    ASSERT_EQ(h["sessions"].size(), 2u) << h;
    EXPECT_EQ(h["sessions"][0]["id"], "s_rec_hello");
    EXPECT_EQ(h["active_session_id"], "s_rec_cards");
    ASSERT_EQ(h["messages"].size(), 2u) << h;
    EXPECT_EQ(h["messages"][1]["content"], "可以先测一下速度。\n");

    EXPECT_TRUE(testing::keep_recorded("config_detail.action_card",
                                       testing::recorded_reply("config_detail", detail["value"])));
    EXPECT_TRUE(testing::keep_recorded("event.layout-updated.action_card",
                                       testing::recorded_event("layout-updated", updated)));
    EXPECT_TRUE(
        testing::keep_recorded("chat_history.two_sessions", testing::recorded_reply("chat_history", h)));
}

// A TUN profile whose helper waits for the user's approval.
class HelperApproval : public Assistant {
  protected:
    void SetUp() override {
        Assistant::SetUp();
        w.add_profile("t", "tun", "proxy_all", true);
        // The same node; its password is in the secret store already.
        w.add_node("t", "n1", node.host(), node.port(), node.method(), "");
        w.tun->helper_info.registration = services::tun::HelperStatus::RequiresApproval;
        model.replies = {{{}, {{"call_g1", "VpnConnect", json::object()}}, 10, 2}, {{"好。"}, {}, 10, 2}};
    }
    json requested() {
        return wait_event("helper-guide-requested",
                          [&](const json& p) { return seen_.count(p["request_id"]) == 0; });
    }
    json settled(const std::string& guide) {
        return wait_event("helper-guide-settled", [&](const json& p) { return p["request_id"] == guide; });
    }
    std::set<json> seen_ = [] {
        std::set<json> ids;
        for (const auto& p : events("helper-guide-requested"))
            ids.insert(p["request_id"]);
        return ids;
    }();
};

TEST_F(HelperApproval, TheUserApprovesAndTheConnectIsRetriedOnce) {
    const auto request = send("s_e2e_guide", "连上");
    const json guide = requested();
    EXPECT_EQ(guide["source"], "connect");
    const auto asked_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);  // two polls still see it waiting
    w.tun->script([](auto& tun) { tun.helper_info.registration = services::tun::HelperStatus::Enabled; });
    EXPECT_EQ(settled(guide["request_id"])["outcome"], "approved");
    const auto waited = std::chrono::steady_clock::now() - asked_at;
    // Noticed at a poll, long before the guide's own time limit of five minutes.
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 30s);
    EXPECT_EQ(tool_end("call_g1")["success"], true);
    EXPECT_EQ(request_end(request)["result"], "success");
    EXPECT_EQ(w.tun->launched_configs.size(), 1u);
}

TEST_F(HelperApproval, ThePageCancelsTheWaitingGuide) {
    const auto request = send("s_e2e_guide_cancel", "连上");
    const json guide = requested();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("helper_guide_cancel", json{{"requestId", guide["request_id"]}})["value"],
              (json{{"ok", true}}));
    // Settled at the next one-second poll: long before the guide's own time limit of five minutes.
    EXPECT_EQ(settled(guide["request_id"])["outcome"], "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    const auto ended = tool_end("call_g1");
    EXPECT_EQ(ended["success"], false);
    EXPECT_NE(ended["result"].get<std::string>().find("已取消等待授权，没有建立连接。"), std::string::npos)
        << ended;
    EXPECT_EQ(request_end(request)["result"], "success");
    EXPECT_TRUE(w.tun->launched_configs.empty());
    EXPECT_EQ(invoke("helper_guide_cancel", json{{"requestId", "hg_none"}})["value"], (json{{"ok", true}}));
}

TEST_F(HelperApproval, CancellingTheRequestEndsItsGuidesAndBlocksNewOnesForAMinute) {
    const auto request = send("s_e2e_guide_ai_cancel", "连上");
    const json guide = requested();
    EXPECT_EQ(invoke("ai_cancel", json{{"requestId", request}})["value"], (json{{"cancelled", true}}));
    EXPECT_EQ(settled(guide["request_id"])["outcome"], "cancelled");
    EXPECT_EQ(request_end(request)["result"], "cancelled");
    EXPECT_TRUE(helper_guide::scope_is_cancelled(request));
    helper_guide::ServicesReadiness readiness(w.services);
    auto blocked = helper_guide::start(request, readiness, false);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->active());
    // A request that was not running cancels nothing and blocks nothing.
    EXPECT_EQ(invoke("ai_cancel", json{{"requestId", "req_gone"}})["value"], (json{{"cancelled", false}}));
    EXPECT_FALSE(helper_guide::scope_is_cancelled("req_gone"));
}

TEST_F(Assistant, ReadingNetworkToolsReachTheirServicesOnTheRealWiring) {
    // The network reading is wired in the test world as at start-up: it reads the stand-in's two network
    // services, one with a web proxy the user set.
    w.standin().run({"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"});
    const auto called = test::call_tool(NetConfigGetTool(w.services), json::object());
    ASSERT_TRUE(called.outcome.ok) << called.outcome.summary;
    EXPECT_TRUE(called.outcome.summary.starts_with("代理：1/2 个网络服务已设代理（Wi-Fi 10.0.0.2:3128）\n"))
        << called.outcome.summary;
    const json& snapshot = called.data();
    EXPECT_EQ(snapshot["platform"], "linux");
    ASSERT_EQ(snapshot["proxies"].size(), 2u) << snapshot;
    EXPECT_EQ(snapshot["proxies"][0]["service"], "Wi-Fi");
    EXPECT_EQ(snapshot["proxies"][0]["http"],
              (json{{"enabled", true}, {"port", 3128}, {"server", "10.0.0.2"}}));
    EXPECT_EQ(snapshot["proxies"][1]["service"], "Ethernet");
    EXPECT_EQ(snapshot["proxies"][1]["http"]["enabled"], false);
    EXPECT_EQ(called.facts()[0], (json{{"key", "net.service_count"}, {"params", {{"count", 2}}}}));
}

}  // namespace
}  // namespace tolm::net_tools
