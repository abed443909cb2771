// The credential rotation end to end: a turn sent through the command dispatcher ("ai_send_message") on the
// engine's conversation loop against a scripted model service; the user answers the card through
// "reply_user_question"; the ticket comes from a loopback HTTPS control plane, the rotation from a loopback
// node agent whose real ss-server moves to a new port and password, and the local refresh through the
// control plane's signed credential into a real tolm.db and secrets.enc, which a reconnect through the
// stand-in core then uses.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/control_plane/servers.hpp"
#include "src/net_tools/assistant_test_support.hpp"
#include "src/node_tools/install.hpp"
#include "src/node_tools/node_rotate.hpp"
#include "src/secrets/store.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/http_server.hpp"
#include "testing/node_agent.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::node_tools {
namespace {

using nlohmann::json;

class RotationTurn : public ::testing::Test, public net_tools::test::AssistantTurns {
  protected:
    void SetUp() override {
        // The tools' events also reach the window through the process's emitter.
        if (!adopt(w, [this] {
                previous_emitter = base::install_ui_emitter(app_commands::app_handle::emit);
                install();
            }))
            GTEST_SKIP() << "the process-wide stores were set by another test";
        control_plane::credentials::install_keys_for_testing({{cp.key_id(), cp.public_key_b64()}});
        control_plane::configure({cp.base_url(), ca.ca_file().string()});
        ASSERT_TRUE(control_plane::auth::register_device());

        cp.set_agent_ticket("srv_a1", agent.ticket());
        // The control plane signs what the server runs now.
        serve(agent.ss_server());
        agent.on_rotate([this](const testing::SsServer& ss) { serve(ss); });

        mirror("srv_a1", "own-a1");
        ASSERT_TRUE(control_plane::servers::credentials("srv_a1")) << "the server's first credential";
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
        w.add_profile("p", "system_proxy", "proxy_all", true);
        // The node is looked up before the connection is taken: conn() holds the store's lock.
        const std::string node_id = owned_node().first.id;
        ASSERT_TRUE(store::configs::attach_node(*w.db->conn(), "p", node_id));
    }
    void TearDown() override {
        base::install_ui_emitter(previous_emitter);
        control_plane::configure({});
        control_plane::credentials::install_keys_for_testing({});
    }

    // A ready server in the local mirror of own servers.
    void mirror(const std::string& server_id, const std::optional<std::string>& node_id) {
        control_plane::servers::MyServer server;
        server.server_id = server_id;
        server.name = "东京";
        server.region = "nrt1";
        server.plan = "std";
        server.state = "healthy";
        server.created_at = "2026-01-01T00:00:00Z";
        server.node_id = node_id;
        server.billing_state = "active";
        control_plane::servers::cache_server(*w.db->conn(), server);
    }
    void serve(const testing::SsServer& ss) {
        cp.set_credential("srv_a1", json{{"server_id", "srv_a1"},
                                         {"node_id", "own-a1"},
                                         {"host", ss.host()},
                                         {"port", ss.port()},
                                         {"method", ss.method()},
                                         {"password", ss.password()},
                                         {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    }

    // The server's owned node as stored: its row and its password.
    std::pair<store::configs::Node, std::string> owned_node() {
        auto found = store::configs::find_node_by_source_key(*w.db->conn(), "owned", "srv_a1");
        EXPECT_TRUE(found && *found);
        const auto node = found && *found ? **found : store::configs::Node{};
        const auto password = secrets::get_secret(node.password_ref);
        return {node, password && *password ? **password : std::string()};
    }
    // A page fetched through an ss-local in front of the node at `port` with the stored password.
    bool page_through(std::uint16_t port) {
        const auto [node, password] = owned_node();
        testing::SsLocal local(node.server, port, node.method, password);
        base::HttpClientOptions options;
        options.proxy = base::HttpProxy{base::HttpProxy::Kind::socks5, "127.0.0.1", local.port(), false};
        options.total_timeout = std::chrono::seconds(10);
        base::HttpRequest request;
        request.url = page.url("/hello");
        const auto fetched = base::HttpClient(options).send(request);
        return fetched && fetched->body == "hello";
    }
    // Connects (again) through the server's node in the active profile; the page as fetched through the
    // local proxy.
    std::optional<std::string> connect_and_fetch() {
        (void)w.services->runtime_stop();
        EXPECT_TRUE(w.services->node_switch("p", owned_node().first.id));
        auto connected = w.services->runtime_start("p");
        if (!connected) {
            ADD_FAILURE() << connected.error().display();
            return std::nullopt;
        }
        const auto port = (*connected)["mixed_port"].get<std::uint16_t>();
        // The stand-in core takes this name for a public address, so the page goes through the node.
        return services::test::curl_through("http://127.0.0.1:" + std::to_string(port),
                                            "http://localhost:" + std::to_string(page.port()) + "/hello");
    }
    // Answers the turn's next card and waits for the tool's end.
    json answer_card(const std::string& session, const std::string& request, const std::string& call,
                     const std::string& text) {
        const auto card =
            wait_event("ask-user-question", [&](const json& p) { return p["request_id"] == request; });
        EXPECT_EQ(card["kind"], "node_rotate_confirm");
        const auto replied =
            invoke("reply_user_question",
                   json{{"sessionId", session}, {"questionId", card["question_id"]}, {"answer", text}});
        EXPECT_TRUE(replied["ok"].get<bool>()) << replied;
        return tool_end(call);
    }

    testing::TestCa ca;
    testing::FakeControlPlane cp{ca};
    testing::FakeNodeAgent agent{ca, "agent-token"};
    testing::ScriptedHttpServer page;
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    services::test::World w;
    testing::ScopedEnv engine_home{"OSTREL_HOME", (w.data_dir / "engine").c_str()};
    base::UiEmitter previous_emitter;
};

TEST_F(RotationTurn, TheUsersChangeMovesTheServerAndTheLocalNodeFollows) {
    const std::uint16_t old_port = agent.ss_server().port();
    ASSERT_EQ(owned_node().first.port, old_port);
    ASSERT_TRUE(page_through(old_port));
    ASSERT_EQ(connect_and_fetch(), "hello");

    model.replies = {{{}, {{"call_r1", "NodeRotateCredentials", json{{"server_id", "srv_a1"}}}}, 10, 2},
                     {{"好了，重新连接后生效。"}, {}, 10, 2},
                     {{}, {{"call_r2", "NodeRotateCredentials", json{{"server_id", "srv_a1"}}}}, 10, 2},
                     {{"好的，没有更换。"}, {}, 10, 2}};
    const auto request = send("s_rotate", "端口被封了，换一个");
    const json done = answer_card("s_rotate", request, "call_r1", "更换");
    EXPECT_EQ(request_end(request)["result"], "success");
    EXPECT_EQ(done["success"], true) << done;

    const std::uint16_t new_port = agent.ss_server().port();
    ASSERT_NE(new_port, old_port);
    const std::string said =
        "连接密码已更换（新端口 " + std::to_string(new_port) + "）。当前连接仍在用旧端口";
    ASSERT_EQ(model.http.request_count(), 2u);
    EXPECT_NE(model.request(1).dump().find(said), std::string::npos) << model.request(1).dump();
    const auto rows = audit_rows(request);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), "NodeRotateCredentials");
    EXPECT_EQ(std::get<1>(rows[0]), 0);
    EXPECT_NE(std::get<2>(rows[0]).find(said), std::string::npos) << std::get<2>(rows[0]);

    // One ticket, one agent session, one restart of the server.
    EXPECT_EQ(cp.count("/v1/servers/srv_a1/agent-token"), 1u);
    EXPECT_EQ(agent.rotations(), 1);
    EXPECT_EQ(agent.sessions().size(), 1u);
    EXPECT_EQ(agent.ended_sessions(), agent.sessions());

    // The local node holds the new values and carries traffic on the new port; the old one refuses.
    const auto [node, password] = owned_node();
    EXPECT_EQ(node.port, new_port);
    EXPECT_EQ(password, agent.ss_server().password());
    EXPECT_TRUE(page_through(new_port));
    EXPECT_FALSE(page_through(old_port));
    EXPECT_EQ(connect_and_fetch(), "hello");  // the reconnect uses the new port and password

    const auto changed =
        events("my-server-changed", [](const json& p) { return p["server_id"] == "srv_a1"; });
    EXPECT_FALSE(changed.empty());
    const auto rotated =
        events("node-list-changed", [](const json& p) { return p["reason"] == "node_rotated"; });
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated[0]["changed_node_ids"], json({node.id}));

    // A change the user did not make sends nothing to the control plane or the server.
    const auto second = send("s_rotate", "算了先别换");
    const json kept = answer_card("s_rotate", second, "call_r2", "取消");
    EXPECT_EQ(request_end(second)["result"], "success");
    EXPECT_EQ(kept["success"], false);
    EXPECT_EQ(kept["error_code"], "CANCELLED");
    EXPECT_EQ(cp.count("/v1/servers/srv_a1/agent-token"), 1u);
    EXPECT_EQ(agent.rotations(), 1);
}

TEST_F(RotationTurn, EventsGoOnlyToMirroredServersAndLinkedNodes) {
    const auto count = [](const std::string& name) { return events(name).size(); };
    const auto servers_before = count("my-server-changed");
    const auto nodes_before = count("node-list-changed");
    node_rotate::HostEvents host;
    host.emit("srv_unknown");
    EXPECT_EQ(count("my-server-changed"), servers_before);

    mirror("srv_bare", std::nullopt);
    const auto servers_mirrored = count("my-server-changed");
    host.emit("srv_bare");
    EXPECT_EQ(count("my-server-changed"), servers_mirrored + 1);
    EXPECT_EQ(count("node-list-changed"), nodes_before);

    // A failed fetch emits nothing.
    struct Refused final : node_rotate::CredentialFetcher {
        bool fetch(const std::string&) override { return false; }
    };
    struct Counted final : node_rotate::RotationEvents {
        int sent = 0;
        void emit(const std::string&) override { ++sent; }
    };
    auto counted = std::make_shared<Counted>();
    EXPECT_FALSE(node_rotate::LiveRefresher(std::make_shared<Refused>(), counted).refresh("srv_a1"));
    EXPECT_EQ(counted->sent, 0);
    EXPECT_TRUE(node_rotate::LiveRefresher(std::make_shared<node_rotate::HostCredentials>(), counted)
                    .refresh("srv_a1"));
    EXPECT_EQ(counted->sent, 1);
}

}  // namespace
}  // namespace tolm::node_tools
