#include "src/store/servers.hpp"

#include <gtest/gtest.h>

#include "src/store/configs.hpp"
#include "src/store/db_test_support.hpp"
#include "src/store/layout.hpp"

namespace tolm::store {
namespace {

using test::exec;
using test::scalar;

class ServersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exec(conn,
             "INSERT INTO nodes VALUES ('n1', 'N1', 'a.example', 1, 'aes-256-gcm', 'node:n1', 'owned', 'k1', "
             "1, 1), "
             "('n2', 'N2', 'b.example', 1, 'aes-256-gcm', 'node:n2', 'owned', 'k2', 1, 1)");
    }
    servers::ServerInput server(const std::string& id, std::optional<std::string> node = std::nullopt) {
        servers::ServerInput in;
        in.id = id;
        in.name = "srv " + id;
        in.region = "sgp1";
        in.plan = "s-1vcpu";
        in.state = "active";
        in.node_id = std::move(node);
        in.hourly_usd = 0.007;
        in.monthly_usd = 5;
        in.created_at = 42;
        return in;
    }
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

TEST_F(ServersTest, UpsertStampsAndKeepsTheLinkedNode) {
    const std::int64_t before = now_ms();
    auto row = servers::upsert(conn, server("s1", "n1"));
    ASSERT_TRUE(row.ok()) << row.error().display();
    EXPECT_EQ(row->node_id, std::optional<std::string>("n1"));
    EXPECT_EQ(row->updated_at, row->last_synced_at);
    EXPECT_GE(row->updated_at, before);
    EXPECT_EQ(row->created_at, 42);
    EXPECT_EQ(row->billing_state, "active");
    EXPECT_DOUBLE_EQ(row->hourly_usd, 0.007);
    EXPECT_EQ(servers::get(conn, "s1").value(), *row);

    auto again = server("s1");
    again.state = "off";
    EXPECT_EQ(servers::upsert(conn, again)->node_id, std::optional<std::string>("n1"));
    EXPECT_EQ(servers::upsert(conn, server("s1", "n2"))->node_id, std::optional<std::string>("n2"));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM my_servers"), 1);
}

TEST_F(ServersTest, BlankIdIsRefused) {
    auto r = servers::upsert(conn, server("   "));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StoreError::invalid("服务器 id 不能为空"));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM my_servers"), 0);
}

TEST_F(ServersTest, SetNodeRetainAndDestroyed) {
    ASSERT_TRUE(servers::upsert(conn, server("s1")).ok());
    ASSERT_TRUE(servers::upsert(conn, server("s2")).ok());
    auto gone = server("s3", "n1");
    gone.state = "destroyed";
    ASSERT_TRUE(servers::upsert(conn, gone).ok());

    ASSERT_TRUE(servers::set_node(conn, "nope", "n1").ok());
    ASSERT_TRUE(servers::set_node(conn, "s1", "n1").ok());
    EXPECT_EQ(servers::get(conn, "s1").value()->node_id, std::optional<std::string>("n1"));

    auto destroyed = servers::destroyed_with_node(conn, "n1").value();
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].id, "s3");

    EXPECT_EQ(servers::retain_only(conn, {"s1", "s3", "s1"}).value(), 1);
    EXPECT_FALSE(servers::get(conn, "s2").value().has_value());
    EXPECT_TRUE(servers::remove(conn, "s3").value());
    EXPECT_EQ(servers::retain_only(conn, {}).value(), 1);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM my_servers"), 0);
}

TEST_F(ServersTest, DeletingTheNodeClearsTheLink) {
    ASSERT_TRUE(servers::upsert(conn, server("s1", "n1")).ok());
    ASSERT_TRUE(configs::delete_node(conn, "n1").value());
    EXPECT_EQ(servers::get(conn, "s1").value()->node_id, std::nullopt);
}

TEST_F(ServersTest, LayoutRevisions) {
    exec(conn,
         "INSERT INTO configs (id, name, connection_mode, routing_mode, created_at, updated_at) VALUES "
         "('c1', 'one', 'tun', 'direct', 1, 1), ('c2', 'two', 'tun', 'direct', 1, 1)");
    EXPECT_FALSE(layout::get(conn, "c1").value().has_value());
    EXPECT_EQ(layout::set(conn, "c1", {{"cards", {"a"}}}).value(), 1);
    EXPECT_EQ(layout::set(conn, "c1", {{"cards", {"b"}}}).value(), 2);
    EXPECT_EQ(layout::set(conn, "c2", nlohmann::json::object()).value(), 1);
    auto got = layout::get(conn, "c1").value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->revision, 2);
    EXPECT_EQ(got->layout, (nlohmann::json{{"cards", {"b"}}}));

    // A layout for a profile that does not exist: the foreign key refuses it and nothing is stored.
    auto orphan = layout::set(conn, "nope", nlohmann::json::object());
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error().kind, StoreErrorKind::Sqlite);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM layout"), 2);

    exec(conn, "UPDATE layout SET layout_json = 'not json' WHERE config_id = 'c2'");
    EXPECT_FALSE(layout::get(conn, "c2").value().has_value());
    ASSERT_TRUE(configs::remove(conn, "c1").value());
    EXPECT_FALSE(layout::get(conn, "c1").value().has_value());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM layout"), 1);
}

}  // namespace
}  // namespace tolm::store
