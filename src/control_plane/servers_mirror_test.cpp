// Mirroring a whole server list into the real tolm.db: each row linked to the node that reaches its server,
// announced only when new or moved, unlisted rows pruned.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/servers.hpp"

namespace tolm::control_plane::servers {
namespace {

using nlohmann::json;

MyServer mirrored_server(const std::string& id, const std::string& state,
                         std::optional<std::string> node_id) {
    MyServer s;
    s.server_id = id;
    s.name = "镜像 " + id;
    s.region = "nrt1";
    s.plan = "p1";
    s.state = state;
    s.created_at = "2026-01-01T00:00:00Z";
    s.paid_until = "2026-02-01T00:00:00Z";
    s.node_id = std::move(node_id);
    return s;
}

TEST(ServerMirror, CacheAllLinksAnnouncesChangesAndPrunes) {
    test::reset_account();
    auto& stores = test::process_stores();
    {
        auto conn = stores.store->conn();
        // An owned node made by a credential, another server's owned node whose id the list names, and a
        // node the user made whose id the list names too.
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"own-a", "A", "203.0.113.1", 8388, "aes-256-gcm", "node:own-a", "owned", "srv_a"}));
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"named-b", "B", "203.0.113.2", 8388, "aes-256-gcm", "node:named-b", "owned", "srv_old"}));
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"mine", "Mine", "203.0.113.3", 8388, "aes-256-gcm", "node:mine", "manual", "mine"}));
        store::servers::ServerInput gone;
        gone.id = "srv_gone";
        gone.state = "healthy";
        ASSERT_TRUE(store::servers::upsert(*conn, gone));
    }
    std::mutex mu;
    std::vector<json> announced;
    const auto previous = base::install_ui_emitter([&](const std::string& name, json payload) {
        std::lock_guard lock(mu);
        if (name == "my-server-changed")
            announced.push_back(std::move(payload));
    });

    std::vector<MyServer> servers = {
        mirrored_server("srv_a", "healthy", "other-node"), mirrored_server("srv_b", "healthy", "named-b"),
        mirrored_server("srv_c", "installing", "missing-node"), mirrored_server("srv_m", "healthy", "mine")};
    MyServer unreadable = mirrored_server("srv_d", "healthy", std::nullopt);
    unreadable.paid_until = "next month";
    servers.push_back(unreadable);
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn);
    cache_all(stores.store.get(), servers, true);

    EXPECT_EQ(servers[0].local_node_id, "own-a");
    EXPECT_EQ(servers[1].local_node_id, std::nullopt);  // another server's node is not this one's
    EXPECT_EQ(servers[2].local_node_id, std::nullopt);
    EXPECT_EQ(servers[3].local_node_id, std::nullopt);  // the user's own node is not the server's
    EXPECT_EQ(servers[4].local_node_id, std::nullopt);
    EXPECT_TRUE(capture.contains("缓存我的服务器失败：paid_until 不是 ISO 8601"));
    {
        auto conn = stores.store->conn();
        EXPECT_EQ(store::servers::get(*conn, "srv_a").value()->node_id, "own-a");
        EXPECT_EQ(store::servers::get(*conn, "srv_c").value()->node_id, std::nullopt);
        EXPECT_EQ(store::servers::get(*conn, "srv_c").value()->state, "installing");
        EXPECT_EQ(store::servers::get(*conn, "srv_m").value()->node_id, std::nullopt);
        EXPECT_FALSE(store::servers::get(*conn, "srv_d").value().has_value());
        EXPECT_FALSE(store::servers::get(*conn, "srv_gone").value().has_value());
    }
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(announced.size(), 4u);
        EXPECT_EQ(announced[0]["server_id"], "srv_a");
        EXPECT_EQ(announced[0]["node_id"], "own-a");
        announced.clear();
    }

    // The same list again announces nothing; a server that moved on is announced once, even listed twice.
    servers[2].state = "healthy";
    servers.push_back(servers[2]);
    cache_all(stores.store.get(), servers, false);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0]["server_id"], "srv_c");
        EXPECT_EQ(announced[0]["state"], "healthy");
    }
    base::install_ui_emitter(previous);
}

// A server whose record names the id of a node the user made: the node is never linked to the server, so
// that the server's rename and destroy leave it and its password alone.
TEST(ServerMirror, TheUsersOwnNodeIsNeverTheServers) {
    test::reset_account();
    auto& stores = test::process_stores();
    {
        auto conn = stores.store->conn();
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"mine", "Mine", "203.0.113.3", 8388, "aes-256-gcm", "node:mine", "manual", "mine"}));
    }
    ASSERT_TRUE(secrets::set_secret("node:mine", "my-password"));
    MyServer server = mirrored_server("srv_m", "healthy", "mine");
    {
        auto conn = stores.store->conn();
        cache_and_link(*conn, server);
        EXPECT_EQ(server.local_node_id, std::nullopt);
        EXPECT_EQ(linked_node_id(*conn, "srv_m"), std::nullopt);
        EXPECT_EQ(forget_destroyed_node(*conn, server), std::nullopt);
        EXPECT_EQ(store::configs::get_node(*conn, "mine").value()->name, "Mine");
        ASSERT_TRUE(store::configs::delete_node(*conn, "mine"));
    }
    EXPECT_EQ(*secrets::get_secret("node:mine"), "my-password");
    ASSERT_TRUE(secrets::delete_secret("node:mine"));
}

// A paid-up date at the calendar's end: the mirror answers the same grace end as the list's check.
TEST(ServerMirror, AFarPaidUpDateReadsTheSameFromTheMirror) {
    test::reset_account();
    json record = test::server_record("srv_far", "active");
    record["billing_state"] = "past_due";
    record["paid_until"] = "9999-12-31T00:00:00Z";
    auto server = read_server(record);
    ASSERT_TRUE(server);
    ASSERT_TRUE(validate_server(*server));
    {
        auto conn = test::process_stores().store->conn();
        cache_server(*conn, *server);
    }
    const auto mirrored = local_server("srv_far");
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->paid_until, "9999-12-31T00:00:00Z");
    EXPECT_EQ(mirrored->grace_ends_at, "9999-12-31T23:59:59Z");
    EXPECT_EQ(mirrored->grace_ends_at, server->grace_ends_at);
}

}  // namespace
}  // namespace tolm::control_plane::servers
