// Buying an own server as the page does, through the dispatcher: the connection services over a temporary
// home with a real tolm.db and secrets.enc, the stand-in core, and the fake control plane selling the server;
// the bought server is a real ss-server. The order, the list, the signed credential and a connection through
// the new node; then the server moves (new port and password), the sync follows it and the connection works
// again.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/control_plane/orders.hpp"
#include "src/secrets/store.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/db.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;

struct PurchaseAnswer {
    bool ok = false;
    json value;
};

class OwnServerPurchase : public ::testing::Test {
  protected:
    OwnServerPurchase() : fake(ca) {
        control_plane::credentials::install_keys_for_testing({{fake.key_id(), fake.public_key_b64()}});
        control_plane::configure({fake.base_url(), ca.ca_file().string()});
        control_plane::servers::forget_orders_for_testing();
        previous_emitter = base::install_ui_emitter([this](const std::string& name, json payload) {
            std::lock_guard lock(mu);
            ui_events.emplace_back(name, std::move(payload));
        });
    }
    ~OwnServerPurchase() override {
        base::install_ui_emitter(previous_emitter);
        control_plane::configure({});
        control_plane::credentials::install_keys_for_testing({});
    }

    PurchaseAnswer call(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<PurchaseAnswer>>();
        auto answered = promise->get_future();
        EXPECT_TRUE(handle_invoke(*built_registry(), context,
                                  Invocation{command, std::move(args),
                                             Reply(command,
                                                   [promise, command](bool ok, json v) {
                                                       if (ok)
                                                           test::expect_reply_fits(command, v);
                                                       promise->set_value({ok, std::move(v)});
                                                   })}))
            << command;
        if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        return answered.get();
    }
    std::vector<json> events_named(const std::string& name) {
        std::lock_guard lock(mu);
        std::vector<json> out;
        for (const auto& [n, payload] : ui_events)
            if (n == name)
                out.push_back(payload);
        return out;
    }
    // The credential the fake signs for `server_id`: the node `node_id` on `ss`.
    void serve(const std::string& server_id, const std::string& node_id, const testing::SsServer& ss) {
        fake.set_credential(server_id,
                            json{{"server_id", server_id},
                                 {"node_id", node_id},
                                 {"host", ss.host()},
                                 {"port", ss.port()},
                                 {"method", ss.method()},
                                 {"password", ss.password()},
                                 {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    }
    // Connects the profile and fetches the page through the local proxy port.
    std::optional<std::string> connect_and_fetch() {
        auto started = call("runtime_start", json{{"configId", kProfile}});
        EXPECT_TRUE(started.ok) << started.value;
        if (!started.ok)
            return std::nullopt;
        const auto port = started.value["mixed_port"].get<int>();
        return services::test::curl_through("http://127.0.0.1:" + std::to_string(port),
                                            "http://localhost:" + std::to_string(page.port()) + "/hello");
    }

    static constexpr const char* kProfile = "cfg_buy";
    // The stand-in core looks "localhost" up as a public address, so the page is reached through the node.
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    testing::TestCa ca;
    testing::FakeControlPlane fake;
    testing::ScriptedHttpServer page;
    services::test::World world;
    Context context{app_commands::AppState::make(), world.services, nullptr};
    std::mutex mu;
    std::vector<std::pair<std::string, json>> ui_events;
    base::UiEmitter previous_emitter;
};

TEST_F(OwnServerPurchase, BuyConnectThroughTheNewServerAndFollowItWhenItMoves) {
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through the bought server"));
    world.add_profile(kProfile, "system_proxy", "proxy_all", true);
    // As at start-up: the program's store and secret store are the world's (one test program per process
    // under ctest; run together, another test may have installed them first).
    if (!store::GLOBAL.set(world.db) || !secrets::install_store(std::move(world.secrets)))
        GTEST_SKIP() << "the process-wide store was set by another test";
    ASSERT_TRUE(call("my_server_register_device").ok);

    auto catalog = call("my_server_catalog");
    ASSERT_TRUE(catalog.ok) << catalog.value;
    ASSERT_EQ(catalog.value["plans"].size(), 1u) << catalog.value;
    const std::string plan = catalog.value["plans"][0]["id"];
    const std::string region = catalog.value["regions"][0]["id"];

    // The page keeps one key for one purchase: asking twice makes one order.
    const json order_args{{"region", region}, {"plan", plan}, {"idempotencyKey", "page-purchase-1"}};
    auto created = call("my_server_create", order_args);
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value["state"], "pending_payment");
    EXPECT_EQ(call("my_server_create", order_args).value["order_id"], created.value["order_id"]);
    EXPECT_EQ(fake.order_count(), 1u);
    const std::string order_id = created.value["order_id"];

    // Each checkout is a request of its own, with a key of its own.
    for (int i = 0; i < 2; ++i) {
        auto paid = call("my_server_checkout", json{{"orderId", order_id}});
        ASSERT_TRUE(paid.ok) << paid.value;
        EXPECT_EQ(paid.value["state"], "paid");
    }
    std::vector<std::string> checkout_keys;
    for (const auto& request : fake.server().requests())
        if (request.path == "/v1/orders/" + order_id + "/checkout")
            checkout_keys.push_back(request.header("Idempotency-Key").value_or(""));
    ASSERT_EQ(checkout_keys.size(), 2u);
    EXPECT_NE(checkout_keys[0], checkout_keys[1]);
    EXPECT_EQ(call("my_server_wallet").value["balance_cents"], 1500);

    // Polled until ready; the page hears of the order only when its state moved.
    const std::size_t announced_before = events_named("my-server-order-changed").size();
    json order;
    for (int polls = 0; polls < 3; ++polls) {
        auto got = call("my_server_order_get", json{{"orderId", order_id}});
        ASSERT_TRUE(got.ok) << got.value;
        order = got.value;
    }
    EXPECT_EQ(order["state"], "ready");
    EXPECT_EQ(events_named("my-server-order-changed").size() - announced_before, 2u);
    const std::string server_id = order["server_id"];

    auto listed = call("my_server_list");
    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value["servers"].size(), 1u);
    const json& mirrored = listed.value["servers"][0];
    EXPECT_EQ(mirrored["server_id"], server_id);
    EXPECT_EQ(mirrored["state"], "healthy");
    EXPECT_TRUE(mirrored["local_node_id"].is_null());
    const std::string node_id = mirrored["node_id"];

    // The credential makes the owned node; its password lives in secrets.enc only.
    testing::SsServer bought{"aes-256-gcm", "bought-server-password"};
    serve(server_id, node_id, bought);
    auto credential = call("my_server_credentials", json{{"serverId", server_id}});
    ASSERT_TRUE(credential.ok) << credential.value;
    EXPECT_EQ(credential.value.dump().find(bought.password()), std::string::npos);
    {
        auto conn = world.db->conn();
        auto node = store::configs::find_node_by_source_key(*conn, "owned", server_id).value();
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->id, node_id);
        EXPECT_EQ(node->port, bought.port());
    }
    EXPECT_EQ(*secrets::get_secret("node:" + node_id), std::optional<std::string>(bought.password()));
    for (const char* file : {"tolm.db", "tolm.db-wal"}) {
        if (auto bytes = base::read_file(world.data_dir / file)) {
            EXPECT_EQ(bytes->find(bought.password()), std::string::npos) << file;
        }
    }
    auto relisted = call("my_server_list");
    ASSERT_TRUE(relisted.ok) << relisted.value;
    EXPECT_EQ(relisted.value["servers"][0]["local_node_id"], node_id);

    // The node joins the profile and carries the connection.
    auto attached = call("node_attach", json{{"nodeIds", {node_id}}, {"configId", kProfile}});
    ASSERT_TRUE(attached.ok) << attached.value;
    ASSERT_TRUE(call("node_switch", json{{"configId", kProfile}, {"nodeId", node_id}}).ok);
    EXPECT_EQ(connect_and_fetch(), "hello through the bought server");
    EXPECT_TRUE(call("runtime_stop").ok);

    // The server moves: a new port and password. The sync reports both once and announces the node.
    testing::SsServer moved{"aes-256-gcm", "moved-server-password", true};
    serve(server_id, node_id, moved);
    const std::size_t synced_before = events_named("node-list-changed").size();
    auto synced = call("my_server_sync");
    ASSERT_TRUE(synced.ok) << synced.value;
    ASSERT_EQ(synced.value["changed"].size(), 1u) << synced.value;
    EXPECT_EQ(synced.value["changed"][0]["node_id"], node_id);
    EXPECT_EQ(synced.value["changed"][0]["port_changed"], true);
    EXPECT_EQ(synced.value["changed"][0]["password_changed"], true);
    EXPECT_TRUE(synced.value["failed"].empty());
    const auto node_events = events_named("node-list-changed");
    ASSERT_EQ(node_events.size() - synced_before, 1u);
    EXPECT_EQ(node_events.back()["reason"], "node_synced");
    EXPECT_EQ(node_events.back()["changed_node_ids"], json({node_id}));
    EXPECT_EQ(connect_and_fetch(), "hello through the bought server");
    EXPECT_NE(moved.log().find("connect to localhost:" + std::to_string(page.port())), std::string::npos)
        << moved.log();
}

}  // namespace
}  // namespace tolm::commands
