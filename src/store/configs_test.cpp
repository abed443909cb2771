/*
 * Checks how profiles are created, edited, activated, listed and deleted, against a real in-memory
 * store instead of mocks. The tests share one fixture, which holds a store and one borrowed
 * connection. They set up state through the public functions where these allow it and through raw
 * SQL where a fixed timestamp, a damaged column or a dependent row is needed. Results are then
 * read back through the API, or straight from the tables when the stored form itself matters.
 * Refusals are compared as whole StoreError values in most places, so the user-visible message
 * texts are part of the contract.
 */
#include "src/store/configs.hpp"

#include <gtest/gtest.h>

#include "src/store/db_test_support.hpp"

namespace tolm::store::configs {
namespace {

using test::exec;
using test::scalar;

// googletest builds a new fixture for every test, so each one starts with an empty store and ids
// such as "a" can be reused.
class ProfilesTest : public ::testing::Test {
  protected:
    // The result passes validation as it stands, and tests then change single fields. The port
    // stays empty because "tun" mode refuses one.
    NewConfig new_config(const std::string& id, const std::string& name,
                         const std::string& mode = "system_proxy") {
        NewConfig c;
        c.id = id;
        c.name = name;
        c.connection_mode = mode;
        c.routing_mode = "proxy_all";
        c.dns = nlohmann::json::parse(DEFAULT_DNS_JSON);
        return c;
    }
    // Throws on failure because the ASSERT macros work only in functions returning void;
    // googletest reports the exception as a failure of the running test.
    Config made(const std::string& id, const std::string& name) {
        auto c = create(conn, new_config(id, name));
        if (!c)
            throw std::runtime_error(c.error().display());
        return *c;
    }
    // Writes the row directly, without upsert_node and its validation. The values follow the
    // table's column order, and the id doubles as source_key so that two nodes do not collide on
    // (source, source_key).
    void add_node(const std::string& id) {
        exec(conn,
             "INSERT INTO nodes VALUES ('" + id + "', 'N', 'h', 1, 'm', 'r', 'manual', '" + id + "', 1, 1)");
    }
    // The declaration order matters: the guard borrows from the store and conn refers into the
    // guard. Destruction runs in reverse, so the connection is given back before the store goes
    // away.
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

// The order under test is name, connection mode, routing mode, port. The first input breaks all
// four rules and must report the name; the third breaks both modes and must report the connection
// mode.
TEST_F(ProfilesTest, CreateValidatesInOrder) {
    struct Case {
        std::string name, mode, routing;
        std::optional<std::uint16_t> port;
        std::string message;
    };
    const std::string forty(40 * 3, 'x');
    // The name limit counts characters, not bytes: this character takes 3 bytes in UTF-8, so 40 of
    // them are 120 bytes and still accepted, while 41 are refused.
    std::string forty_cjk, forty_one_cjk;
    for (int i = 0; i < 40; ++i)
        forty_cjk += "家";
    forty_one_cjk = forty_cjk + "家";
    const Case cases[] = {
        {"  ", "TUN", "global", 0, "配置名不能为空"},
        {forty_one_cjk, "tun", "direct", std::nullopt, "配置名最多 40 个字符"},
        {"a", "TUN", "global", std::nullopt, "不支持的连接方式：TUN"},
        {"a", "tun", "global", std::nullopt, "不支持的分流策略：global"},
        {"a", "tun", "direct", 8080, "接管全部流量不需要代理端口"},
        {"a", "system_proxy", "direct", 0, "端口必须在 1-65535 之间"},
    };
    for (const Case& c : cases) {
        NewConfig in = new_config("cfg_x", c.name, c.mode);
        in.routing_mode = c.routing;
        in.listen_port = c.port;
        auto r = create(conn, in);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), StoreError::invalid(c.message));
    }
    // A refused create leaves no row behind. The 40-character name after it covers the accepted
    // side of the limit.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM configs"), 0);
    EXPECT_EQ(made("c40", forty_cjk).name, forty_cjk);
}

TEST_F(ProfilesTest, CreateStoresTrimmedNameAndDefaults) {
    NewConfig in = new_config("cfg_1", "  家庭  ");
    in.listen_port = 7891;
    in.tun_excludes = nlohmann::json::array({"10.0.0.0/8"});
    auto c = create(conn, in);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->name, "家庭");
    EXPECT_EQ(c->listen_port, std::optional<std::uint16_t>(7891));
    EXPECT_EQ(c->route_targets, nlohmann::json::array());
    EXPECT_EQ(c->route_revision, 0);
    EXPECT_FALSE(c->is_active);
    EXPECT_EQ(c->created_at, c->updated_at);
    EXPECT_EQ(c->last_used_at, std::nullopt);
    EXPECT_EQ(c->tun_excludes, in.tun_excludes);

    // Collides with the stored name only because the first one was trimmed before it was written.
    auto dup = create(conn, new_config("cfg_2", "家庭"));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), StoreError::invalid("配置名已存在"));
    auto same_id = create(conn, new_config("cfg_1", "other"));
    ASSERT_FALSE(same_id.ok());
    EXPECT_EQ(same_id.error().kind, StoreErrorKind::Sqlite) << "a taken id is not a taken name";
}

TEST_F(ProfilesTest, Update) {
    made("a", "A");
    made("b", "B");
    add_node("n1");
    add_node("n2");
    exec(conn, "INSERT INTO config_nodes VALUES ('a', 'n1', 0)");

    // Writing the name a profile already has is no duplicate, so an edit form may send it back
    // unchanged.
    ConfigPatch own_name;
    own_name.name = "A";
    EXPECT_TRUE(update(conn, "a", own_name).ok());
    ConfigPatch taken;
    taken.name = " B ";
    EXPECT_EQ(update(conn, "a", taken).error(), StoreError::invalid("配置名已存在"));

    // n2 exists in the pool but is not attached to "a", so the refusal comes from the membership
    // check and not from a missing node.
    ConfigPatch foreign_node;
    foreign_node.current_node_id = std::optional<std::string>("n2");
    EXPECT_EQ(update(conn, "a", foreign_node).error(), StoreError::invalid("当前节点必须属于这套配置"));

    ConfigPatch patch;
    patch.current_node_id = std::optional<std::string>("n1");
    patch.listen_port = std::optional<std::uint16_t>(1081);
    patch.routing_mode = "proxy_selected";
    patch.dns =
        nlohmann::json{{"mode", "custom"}, {"local", {"223.5.5.5"}}, {"remote", nlohmann::json::array()}};
    auto c = update(conn, "a", patch);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->current_node_id, std::optional<std::string>("n1"));
    EXPECT_EQ(c->listen_port, std::optional<std::uint16_t>(1081));
    EXPECT_EQ(c->routing_mode, "proxy_selected");
    EXPECT_EQ(c->dns, *patch.dns);

    // The outer optional is engaged and the inner one empty, which clears the column. Assigning
    // std::nullopt directly would disengage the outer one and keep the old value.
    ConfigPatch clear;
    clear.current_node_id = std::optional<std::string>();
    clear.listen_port = std::optional<std::uint16_t>();
    c = update(conn, "a", clear);
    EXPECT_EQ(c->current_node_id, std::nullopt);
    EXPECT_EQ(c->listen_port, std::nullopt);
    EXPECT_EQ(test::text(conn, "SELECT current_node_id FROM configs WHERE id = 'a'"), "<null>");
    EXPECT_EQ(c->dns, *patch.dns) << "absent fields keep their value";

    EXPECT_EQ(update(conn, "zz", ConfigPatch{}).error(), StoreError::not_found("zz"));
}

TEST_F(ProfilesTest, RouteTargetsAndConnectionMode) {
    NewConfig in = new_config("a", "A");
    in.listen_port = 7891;
    ASSERT_TRUE(create(conn, in).ok());
    ASSERT_TRUE(set_route_targets(conn, "a", {"ai"}).ok());
    // The same targets again still raise the revision, 0 to 1 to 2: it counts calls, not changes.
    auto c = set_route_targets(conn, "a", {"ai"});
    EXPECT_EQ(c->route_revision, 2);
    EXPECT_EQ(c->route_targets, nlohmann::json({"ai"}));
    EXPECT_EQ(set_route_targets(conn, "zz", {}).error(), StoreError::not_found("zz"));

    // A fixed old timestamp makes any write visible, as a real update would replace the 5 with the
    // current time.
    exec(conn, "UPDATE configs SET updated_at = 5 WHERE id = 'a'");
    EXPECT_EQ(set_connection_mode(conn, "a", "system_proxy")->updated_at, 5) << "same mode writes nothing";
    c = set_connection_mode(conn, "a", "tun");
    EXPECT_EQ(c->connection_mode, "tun");
    EXPECT_EQ(c->listen_port, std::nullopt);
    // Switching to "tun" dropped port 7891 for good; switching back does not restore it.
    c = set_connection_mode(conn, "a", "system_proxy");
    EXPECT_EQ(c->listen_port, std::nullopt);
    EXPECT_EQ(set_connection_mode(conn, "a", "Tun").error(), StoreError::invalid("不支持的连接方式：Tun"));
}

TEST_F(ProfilesTest, ActivateListAndGlobal) {
    made("a", "A");
    made("b", "B");
    made("c", "C");
    exec(conn, "UPDATE configs SET last_used_at = 5 WHERE id = 'a'");
    exec(conn, "UPDATE configs SET last_used_at = 9 WHERE id = 'b'");
    auto ids = [&] {
        std::vector<std::string> out;
        // The named variable keeps the result alive during the loop; iterating over the value of a
        // temporary could leave a dangling reference.
        auto all = list(conn);
        for (const Config& c : all.value())
            out.push_back(c.id);
        return out;
    };
    // b was used at 9 and a at 5, and c never, so c comes last. With no active profile, the global
    // one is b.
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(global(conn).value()->id, "b");
    EXPECT_FALSE(active(conn).value().has_value());

    ASSERT_TRUE(activate(conn, "c").ok());
    EXPECT_EQ(global(conn).value()->id, "c");
    EXPECT_EQ(activate(conn, "zz").error(), StoreError::not_found("zz"));
    EXPECT_EQ(active(conn).value()->id, "c") << "a failed activation keeps the active profile";
    ASSERT_TRUE(activate(conn, "a").ok());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM configs WHERE is_active = 1"), 1);

    ASSERT_TRUE(touch_last_used(conn, "c", 12).ok());
    EXPECT_EQ(get(conn, "c").value()->last_used_at, 12);
    // c at 12 now precedes b at 9 and a at 5. That a stays last although it was just activated
    // shows that activation does not stamp last_used_at.
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_TRUE(touch_last_used(conn, "zz", 13).ok());
}

TEST_F(ProfilesTest, EnsureGlobal) {
    auto first = ensure_global(conn);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_TRUE(first->created);
    const Config& c = first->config;
    EXPECT_EQ(c.name, "默认配置");
    EXPECT_EQ(c.connection_mode, "system_proxy");
    EXPECT_EQ(c.routing_mode, "direct");
    EXPECT_EQ(c.listen_port, std::nullopt);
    EXPECT_EQ(c.dns, nlohmann::json::parse(DEFAULT_DNS_JSON));
    EXPECT_EQ(c.tun_excludes, nlohmann::json::array());
    EXPECT_TRUE(c.is_active);
    // Four characters of "cfg_" plus 16 hex digits.
    EXPECT_EQ(c.id.size(), 20u);
    EXPECT_EQ(c.id.rfind("cfg_", 0), 0u);
    // Compares the stored text, not the parsed value. The constant starts with "mode", whereas a
    // dump with sorted keys would start with "local", so the default must be stored verbatim.
    EXPECT_EQ(test::text(conn, "SELECT dns_json FROM configs"), DEFAULT_DNS_JSON);

    exec(conn, "UPDATE configs SET is_active = 0");
    auto second = ensure_global(conn);
    EXPECT_FALSE(second->created);
    EXPECT_FALSE(second->config.is_active) << "an existing profile is returned unchanged";
}

// A damaged column must not make the profile unloadable: each one falls back to its own default,
// and get still succeeds.
TEST_F(ProfilesTest, UnreadableJsonColumnsFallBack) {
    made("a", "A");
    exec(
        conn,
        "UPDATE configs SET dns_json = 'x', route_targets_json = '[', tun_excludes_json = '' WHERE id = 'a'");
    auto c = get(conn, "a").value();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->dns, nlohmann::json::parse(DEFAULT_DNS_JSON));
    EXPECT_EQ(c->route_targets, nlohmann::json::array());
    EXPECT_EQ(c->tun_excludes, nlohmann::json::array());
}

TEST_F(ProfilesTest, InvalidUtf8JsonIsRefusedWithItsLabel) {
    NewConfig in = new_config("a", "A");
    // The byte 0xff cannot occur in UTF-8, so serializing fails. The reason text comes from the
    // JSON library, hence the comparison of the prefix alone.
    in.dns = nlohmann::json{{"mode", std::string("\xff")}};
    auto r = create(conn, in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("DNS不是合法 JSON：", 0), 0u) << r.error().message;
}

TEST_F(ProfilesTest, DeleteCascades) {
    made("a", "A");
    add_node("n1");
    exec(conn, "INSERT INTO config_nodes VALUES ('a', 'n1', 0)");
    exec(conn, "INSERT INTO layout VALUES ('a', 1, '{}', 1)");
    exec(conn,
         "INSERT INTO issues (id, merge_key, config_id, kind, severity, status, mode, title, first_seen_at, "
         "last_seen_at, evidence_json) VALUES ('i', 'k', 'a', 'dns', 'P1', 'open', 'tun', 't', 1, 1, '{}')");
    EXPECT_TRUE(remove(conn, "a").value());
    // The second call finds no row and reports false, not an error.
    EXPECT_FALSE(remove(conn, "a").value());
    for (const char* table : {"config_nodes", "layout", "issues"}) {
        EXPECT_EQ(scalar(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // Only the membership went with the profile; the node is pool data that other profiles may
    // share.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM nodes"), 1);
}

TEST(ConfigHelpers, MapUniqueNameOnlyMapsTheNameIndex) {
    EXPECT_EQ(map_unique_name(StoreError::sqlite("UNIQUE constraint failed: configs.name", 2067)),
              StoreError::invalid("配置名已存在"));
    // The first entry has the same code 2067 as the name violation and differs just in the column,
    // so the code alone cannot decide the mapping. Errors that do not match must come back
    // unchanged.
    const StoreError others[] = {
        StoreError::sqlite("UNIQUE constraint failed: configs.is_active", 2067),
        StoreError::sqlite("FOREIGN KEY constraint failed", 787),
        StoreError::sqlite("CHECK constraint failed: listen_port", 275),
    };
    for (const StoreError& e : others)
        EXPECT_EQ(map_unique_name(e), e);
}

}  // namespace
}  // namespace tolm::store::configs
