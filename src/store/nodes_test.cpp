#include <gtest/gtest.h>

#include "src/store/configs.hpp"
#include "src/store/db_test_support.hpp"
#include "src/store/pool_count.hpp"

namespace tolm::store::configs {
namespace {

using test::exec;
using test::scalar;

NodeInput input(const std::string& id, const std::string& source = "manual", const std::string& key = "") {
    return NodeInput{id,     "Node " + id,          "1.2.3.4", 8388, "aes-256-gcm", "node:" + id,
                     source, key.empty() ? id : key};
}

class NodesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exec(conn,
             "INSERT INTO configs (id, name, connection_mode, routing_mode, created_at, updated_at) VALUES "
             "('c', 'C', 'system_proxy', 'direct', 1, 1), ('d', 'D', 'system_proxy', 'direct', 1, 1)");
    }
    void nodes(std::initializer_list<const char*> ids) {
        for (const char* id : ids)
            ASSERT_TRUE(upsert_node(conn, input(id)).ok()) << id;
    }
    std::vector<std::string> member_ids(const std::string& config) {
        auto listed = list_nodes(conn, config);
        std::vector<std::string> out;
        for (const Node& n : listed.value())
            out.push_back(n.id);
        return out;
    }
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

TEST_F(NodesTest, UpsertValidation) {
    const std::string cjk64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "节";
        return s;
    }();
    struct Case {
        const char* what;
        std::function<void(NodeInput&)> change;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {"source in capitals", [](NodeInput& n) { n.source = "URL"; }, "不支持的节点来源：URL"},
        {"first fault wins",
         [](NodeInput& n) {
             n.name = " ";
             n.port = 0;
         },
         "节点名不能为空"},
        {"64 CJK characters", [&](NodeInput& n) { n.name = cjk64; }, nullptr},
        {"65 characters", [&](NodeInput& n) { n.name = cjk64 + "x"; }, "节点名最多 64 个字符"},
        {"253-byte server", [](NodeInput& n) { n.server = std::string(253, 'a'); }, nullptr},
        {"254-byte server", [](NodeInput& n) { n.server = std::string(254, 'a'); }, "服务器地址不合法"},
        {"blank server", [](NodeInput& n) { n.server = "  "; }, "服务器地址不合法"},
        {"scheme", [](NodeInput& n) { n.server = "ss://a b/c"; }, "服务器地址只填主机名或 IP，不要带协议"},
        {"prefix length", [](NodeInput& n) { n.server = "10.0.0.0/8"; }, "服务器地址包含非法字符"},
        {"inner blank", [](NodeInput& n) { n.server = "a b"; }, "服务器地址包含非法字符"},
        {"backslash", [](NodeInput& n) { n.server = "a\\b"; }, "服务器地址包含非法字符"},
        {"C1 control",
         [](NodeInput& n) {
             n.server =
                 "a\xc2\x85"
                 "b";
         },
         "服务器地址包含非法字符"},
        {"IPv6", [](NodeInput& n) { n.server = "2001:db8::1"; }, nullptr},
        {"port 0", [](NodeInput& n) { n.port = 0; }, "端口必须在 1-65535 之间"},
        {"blank method", [](NodeInput& n) { n.method = " "; }, "加密方式不能为空"},
        {"blank password_ref", [](NodeInput& n) { n.password_ref = ""; }, "凭据引用不能为空"},
        {"blank source_key", [](NodeInput& n) { n.source_key = "\t"; }, "去重键不能为空"},
    };
    int accepted = 0;
    for (const Case& c : cases) {
        NodeInput in = input("n" + std::to_string(accepted), "manual", std::string("k-") + c.what);
        c.change(in);
        auto r = upsert_node(conn, in);
        if (c.message == nullptr) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().display();
            ++accepted;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), StoreError::invalid(c.message)) << c.what;
        }
    }
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM nodes"), accepted);
}

TEST_F(NodesTest, UpsertTrimsNameAndServerOnly) {
    NodeInput in = input("n");
    in.name = "  香港 01 ";
    in.server = " host.example ";
    in.method = " aes-128-gcm ";
    auto n = upsert_node(conn, in);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->name, "香港 01");
    EXPECT_EQ(n->server, "host.example");
    EXPECT_EQ(n->method, " aes-128-gcm ");
    EXPECT_EQ(n->created_at, n->updated_at);
}

TEST_F(NodesTest, UpsertSameIdKeepsCreatedAtAndTakesTheRest) {
    ASSERT_TRUE(upsert_node(conn, input("n", "manual", "k1")).ok());
    exec(conn, "UPDATE nodes SET created_at = 1, updated_at = 1");
    NodeInput second = input("n", "url", "k2");
    second.port = 443;
    auto n = upsert_node(conn, second);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->created_at, 1);
    EXPECT_GT(n->updated_at, 1);
    EXPECT_EQ(n->source, "url");
    EXPECT_EQ(n->source_key, "k2");
    EXPECT_EQ(n->port, 443);
}

TEST_F(NodesTest, DuplicateSourceKeyIsRefused) {
    ASSERT_TRUE(upsert_node(conn, input("a", "seed", "same")).ok());
    auto dup = upsert_node(conn, input("b", "seed", "same"));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), StoreError::invalid("同一来源里已经有相同的节点"));
    EXPECT_EQ(dup.error().display(), "数据不合法：同一来源里已经有相同的节点");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM nodes"), 1);
    EXPECT_TRUE(upsert_node(conn, input("b", "url", "same")).ok()) << "another source may hold the same key";
    EXPECT_EQ(find_node_by_source_key(conn, "url", "same").value()->id, "b");
    EXPECT_FALSE(find_node_by_source_key(conn, "manual", "same").value().has_value());
}

TEST_F(NodesTest, AttachPositions) {
    nodes({"a", "b", "c", "d", "e"});
    ASSERT_TRUE(attach_node(conn, "c", "a").ok());
    ASSERT_TRUE(attach_node(conn, "c", "b").ok());
    ASSERT_TRUE(attach_node(conn, "c", "c").ok());
    ASSERT_TRUE(attach_node(conn, "c", "a").ok()) << "attaching a member again is no error";
    exec(conn, "DELETE FROM config_nodes WHERE node_id = 'b'");
    ASSERT_TRUE(attach_node(conn, "c", "d").ok());
    EXPECT_EQ(scalar(conn, "SELECT position FROM config_nodes WHERE node_id = 'd'"), 3);
    EXPECT_EQ(scalar(conn, "SELECT position FROM config_nodes WHERE node_id = 'a'"), 0);

    ASSERT_TRUE(attach_node(conn, "d", "b").ok());
    auto out = attach_nodes(conn, "d", {"a", "b", "a"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->attached, (std::vector<std::string>{"a"}));
    EXPECT_EQ(out->already_present, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(member_ids("d"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(node_count(conn, "d").value(), 2);

    auto bad = attach_node(conn, "d", "ghost");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, StoreErrorKind::Sqlite);
}

TEST_F(NodesTest, ListOrderTiesByCreatedAt) {
    nodes({"x", "y", "z"});
    exec(conn, "UPDATE nodes SET created_at = 3 WHERE id = 'x'");
    exec(conn, "UPDATE nodes SET created_at = 2 WHERE id = 'y'");
    exec(conn, "UPDATE nodes SET created_at = 1 WHERE id = 'z'");
    exec(conn, "INSERT INTO config_nodes VALUES ('c', 'x', 0), ('c', 'y', 1), ('c', 'z', 1)");
    EXPECT_EQ(member_ids("c"), (std::vector<std::string>{"x", "z", "y"}));
    EXPECT_TRUE(member_ids("nope").empty());
    auto pool = list_pool_nodes(conn).value();
    EXPECT_EQ(pool.front().id, "z");
    EXPECT_EQ(pool_node_count(conn).value(), 3);
    EXPECT_EQ(list_nodes_by_source(conn, "manual").value().size(), 3u);
    EXPECT_TRUE(list_nodes_by_source(conn, "seed").value().empty());
}

TEST_F(NodesTest, ReplaceNodes) {
    nodes({"x", "y", "z"});
    exec(conn, "INSERT INTO config_nodes VALUES ('c', 'y', 0), ('c', 'z', 1)");
    exec(conn, "UPDATE configs SET current_node_id = 'y' WHERE id = 'c'");
    auto c = replace_nodes(conn, "c", {"x", "y"});
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(member_ids("c"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(c->current_node_id, std::optional<std::string>("y"));

    exec(conn, "UPDATE configs SET current_node_id = 'z' WHERE id = 'c'");
    EXPECT_EQ(replace_nodes(conn, "c", {"x", "y"})->current_node_id, std::optional<std::string>("x"));

    auto missing = replace_nodes(conn, "c", {"q", "x", "p"});
    EXPECT_EQ(missing.error(), StoreError::not_found("q,p"));
    auto twice = replace_nodes(conn, "c", {"z", "z"});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().kind, StoreErrorKind::Sqlite);
    EXPECT_EQ(member_ids("c"), (std::vector<std::string>{"x", "y"})) << "a failed replace keeps the old list";
    EXPECT_EQ(replace_nodes(conn, "nope", {}).error(), StoreError::not_found("nope"));

    c = replace_nodes(conn, "c", {});
    EXPECT_TRUE(member_ids("c").empty());
    EXPECT_EQ(c->current_node_id, std::nullopt);
}

TEST_F(NodesTest, ReplaceNodesInsideACallersTransaction) {
    nodes({"x", "y"});
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(replace_nodes(conn, "c", {"x", "y"}).ok());
    tx->rollback();
    EXPECT_TRUE(member_ids("c").empty());
}

TEST_F(NodesTest, DeletingNodes) {
    nodes({"a", "b"});
    for (const std::string cfg : {"c", "d"}) {
        exec(conn, "INSERT INTO config_nodes VALUES ('" + cfg + "', 'a', 0), ('" + cfg + "', 'b', 1)");
        exec(conn, "UPDATE configs SET current_node_id = 'a' WHERE id = '" + cfg + "'");
    }
    auto holders = config_ids_for_node(conn, "a").value();
    std::sort(holders.begin(), holders.end());
    EXPECT_EQ(holders, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(config_ids_with_source(conn, "manual").value().size(), 2u);

    EXPECT_TRUE(remove_node(conn, "a").value());
    EXPECT_TRUE(delete_node(conn, "b").value());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM config_nodes"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM configs WHERE current_node_id IS NOT NULL"), 0);
    EXPECT_FALSE(remove_node(conn, "a").value());
    EXPECT_FALSE(delete_node(conn, "a").value());
    EXPECT_FALSE(rename_node(conn, "a", "x").value());
}

TEST_F(NodesTest, RenameMissingAndExclusions) {
    nodes({"a"});
    EXPECT_TRUE(rename_node(conn, "a", "  raw  ").value());
    EXPECT_EQ(get_node(conn, "a").value()->name, "  raw  ");
    EXPECT_EQ(missing_nodes(conn, {}).value(), std::vector<std::string>{});
    EXPECT_EQ(missing_nodes(conn, {"q", "a", "q"}).value(), (std::vector<std::string>{"q", "q"}));

    ASSERT_TRUE(record_seed_exclusion(conn, "k").ok());
    exec(conn, "UPDATE seed_node_exclusions SET created_at = 7");
    ASSERT_TRUE(record_seed_exclusion(conn, "k").ok());
    EXPECT_EQ(scalar(conn, "SELECT created_at FROM seed_node_exclusions"), 7);
    EXPECT_EQ(seed_exclusions(conn).value(), (std::set<std::string>{"k"}));
    ASSERT_TRUE(remove_seed_exclusion(conn, "k").ok());
    ASSERT_TRUE(remove_seed_exclusion(conn, "never").ok());
    EXPECT_TRUE(seed_exclusions(conn).value().empty());
}

TEST(NodeHelpers, MapNodeUniqueOnlyMapsTheSourceKeyIndex) {
    EXPECT_EQ(
        map_node_unique(StoreError::sqlite("UNIQUE constraint failed: nodes.source, nodes.source_key", 2067)),
        StoreError::invalid("同一来源里已经有相同的节点"));
    const StoreError check = StoreError::sqlite("CHECK constraint failed: port BETWEEN 1 AND 65535", 275);
    EXPECT_EQ(map_node_unique(check), check);
}

}  // namespace
}  // namespace tolm::store::configs
