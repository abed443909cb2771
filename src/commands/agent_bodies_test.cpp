// The own-server watch and the sign-out clean-up end to end: a real ss-server as the user's own node,
// connected through the real service object and the stand-in core, a loopback HTTPS control plane that
// reports the server, and the page's command through the dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "platform/shell/recording_shell.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/node_agent.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using services::test::curl_through;
using services::test::World;
using testing::ScriptedResponse;

// The control plane's record of a destroyed srv_own, with every key the server check asks for.
constexpr const char* kDestroyedRecord =
    R"({"server_id":"srv_own","name":"Own","region":"nrt1","plan":"p1","state":"destroyed",)"
    R"("created_at":"2026-01-01T00:00:00Z","hourly_usd":0.01,"monthly_usd":5,"daily_price_cents":17,)"
    R"("transfer_gib":1000,"billing_state":"pending"})";
using namespace std::chrono_literals;

class OwnServer : public ::testing::Test {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", ScriptedResponse::text(200, "hello"));
        control_plane::configure({control.base_url(), ca.ca_file().string()});
        w.add_profile("p", "system_proxy", "proxy_all", true);
        // An own-server node's source key is its server's id.
        w.add_node("p", "srv_own", node.host(), node.port(), node.method(), node.password(), "owned");
        w.add_node("p", "srv_other", node.host(), node.port(), node.method(), node.password(), "owned");
        w.add_node("p", "manual-1", node.host(), node.port(), node.method(), node.password());
        // As at start-up: the store and the secret store of the service object are the process's.
        if (!store::GLOBAL.set(w.db) || !secrets::install_store(std::move(w.secrets)))
            GTEST_SKIP() << "the process-wide stores were set by another test";
        control_plane::test::use_session("tok");
        if (!app_commands::app_handle::get())
            app_commands::app_handle::set(shell);
    }
    void TearDown() override { control_plane::configure({}); }

    // Connects through `node_id` and answers the proxy address, after checking a page comes through it.
    std::string connect(const std::string& node_id) {
        auto switched = w.services->node_switch("p", node_id);
        EXPECT_TRUE(switched) << switched.error().display();
        auto connected = w.services->runtime_start("p");
        EXPECT_TRUE(connected) << connected.error().display();
        const std::string proxy =
            "127.0.0.1:" + std::to_string((*connected)["mixed_port"].get<std::uint16_t>());
        EXPECT_EQ(curl_through("http://" + proxy, page_url()), "hello");
        return proxy;
    }
    // A command as the page calls it; its answer, which must not be an error.
    json invoke(const std::string& name, json args) {
        return test::invoke_ok(w.services, name, std::move(args));
    }
    json forget_owned() { return invoke("my_servers_forget_owned", json::object()); }
    json probe(const std::string& node_id) { return invoke("node_probe", json{{"nodeId", node_id}}); }
    std::string state() { return w.services->runtime_status().value()["state"].get<std::string>(); }
    std::string page_url() const { return "http://localhost:" + std::to_string(page.port()) + "/hello"; }

    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    testing::SsServer node{"aes-256-gcm", "own-server-password"};
    testing::ScriptedHttpServer page;
    testing::TestCa ca;
    testing::ScriptedHttpServer control{ca};
    // Node probes measure the delay of fetching the page through the node.
    World w{[this] {
        services::test::WorldOptions o;
        o.connectivity_check_url = page.url("/hello");
        return o;
    }()};
    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
};

TEST_F(OwnServer, DestroyedThenGoneServerStopsTheConnection) {
    for (const auto& reply : {ScriptedResponse::json(200, kDestroyedRecord),
                              ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})")}) {
        const std::string proxy = connect("srv_own");
        control.on("GET", "/v1/servers/srv_own", reply);
        app_commands::server_watch::check_server_alive_quietly(w.services, "srv_own");
        EXPECT_TRUE(World::eventually([&] { return state() == "idle"; })) << state();
        EXPECT_FALSE(curl_through("http://" + proxy, page_url()));
        EXPECT_EQ(control.requests().back().header("Authorization"), "Bearer tok");
    }
}

TEST_F(OwnServer, OnlyAFailedProbeOfAnOwnNodeAsksAfterItsServer) {
    const std::string proxy = connect("srv_own");
    control.on("GET", "/v1/servers/srv_own", ScriptedResponse::json(200, kDestroyedRecord));
    EXPECT_EQ(probe("srv_own")["status"], "ok");
    page.stop();  // from here on every delay test fails
    EXPECT_NE(probe("manual-1")["status"], "ok");
    EXPECT_EQ(state(), "running");
    EXPECT_TRUE(control.requests().empty());

    const json failed = probe("srv_own");
    EXPECT_NE(failed["status"], "ok");
    EXPECT_EQ(failed["node_id"], "srv_own");
    EXPECT_TRUE(World::eventually([&] { return state() == "idle"; })) << state();
    EXPECT_EQ(control.requests().size(), 1u);
}

TEST_F(OwnServer, ALateControlPlaneLeavesTheConnectionAndOneDebugLine) {
    const std::string proxy = connect("srv_own");
    control.on("GET", "/v1/servers/srv_own", ScriptedResponse::stall());
    base::log::ScopedCapture capture;
    app_commands::server_watch::ensure_current_server_alive(w.services, "srv_own", 500ms);
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(curl_through("http://" + proxy, page_url()), "hello");
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.target == app_commands::server_watch::kTarget)
            lines.push_back(r.message);
    EXPECT_EQ(lines, std::vector<std::string>{"顺手检查服务器状态超时 server=srv_own"});
    control.stop();
}

TEST_F(OwnServer, SignOutThroughAnOwnNodeStopsFirstAndForgetsEveryOwnNode) {
    const std::string proxy = connect("srv_own");
    EXPECT_EQ(forget_owned(), json({{"ok", true}}));
    EXPECT_EQ(state(), "idle");
    EXPECT_FALSE(curl_through("http://" + proxy, page_url()));
    {
        auto conn = w.db->conn();
        for (const char* id : {"srv_own", "srv_other"})
            EXPECT_EQ(*store::configs::get_node(*conn, id), std::nullopt) << id;
        EXPECT_TRUE(*store::configs::get_node(*conn, "manual-1"));
    }
    EXPECT_EQ(*secrets::get_secret("node:srv_own"), std::nullopt);
    EXPECT_EQ(*secrets::get_secret("node:manual-1"), node.password());
    std::size_t announced = 0;
    for (const auto& e : shell->events())
        announced += e.name == "node-list-changed" && e.payload["reason"] == "node_deleted";
    EXPECT_EQ(announced, 2u);
}

TEST_F(OwnServer, SignOutWhileConnectedThroughAnotherSourceKeepsTheConnection) {
    const std::string proxy = connect("manual-1");
    EXPECT_EQ(forget_owned(), json({{"ok", true}}));
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(curl_through("http://" + proxy, page_url()), "hello");
    auto conn = w.db->conn();
    EXPECT_EQ(*store::configs::get_node(*conn, "srv_own"), std::nullopt);
    EXPECT_EQ(store::configs::list_nodes_by_source(*conn, "owned")->size(), 0u);
}

TEST_F(OwnServer, NodeUpgradeAsksTheServersAgentThroughATicket) {
    testing::FakeNodeAgent agent(ca, "agent-token");
    std::string fingerprint;
    for (const auto byte : ca.leaf_sha256())
        fingerprint += fmt::format("{:02X}:", byte);
    control.on("POST", "/v1/servers/srv_own/agent-token",
               ScriptedResponse::json(200, json{{"endpoint", agent.endpoint()},
                                                {"token", agent.token()},
                                                {"cert_fingerprint", fingerprint}}
                                               .dump()));
    EXPECT_EQ(invoke("node_upgrade_singbox", json{{"serverId", "srv_own"}}),
              json({{"installed", "1.10.0"}, {"target", "1.11.4"}, {"upgraded", true}}));
    EXPECT_EQ(agent.access_log().at(agent.access_log().size() - 2), "POST tools/call upgrade_singbox");
    ASSERT_EQ(control.request_count(), 1u);
    EXPECT_EQ(control.requests()[0].header("Authorization"), "Bearer tok");

    // An id that is not one of ours never reaches the control plane.
    auto promise = std::make_shared<std::promise<std::pair<bool, json>>>();
    Context context{nullptr, w.services, nullptr};
    ASSERT_TRUE(handle_invoke(*built_registry(), context,
                              Invocation{"node_upgrade_singbox", json{{"serverId", "srv_a/../b"}},
                                         Reply("node_upgrade_singbox", [promise](bool ok, json value) {
                                             promise->set_value({ok, value});
                                         })}));
    const auto [ok, error] = promise->get_future().get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(error["details"]["reason"], "invalid_server_id");
    EXPECT_EQ(error["message"], "");
    EXPECT_EQ(control.request_count(), 1u);
}

}  // namespace
}  // namespace tolm::commands
