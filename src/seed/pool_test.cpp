// The free nodes in the pool, on a real tolm.db and secrets.enc: the merge into the current profile, the
// sync that follows a new list (exclusions, replacements of a lost current node, events after the commit),
// and failures that leave the database and the passwords as they were.
#include "src/seed/pool.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "src/nodes/keys.hpp"
#include "src/seed/seed_world_test_support.hpp"
#include "src/store/configs.hpp"

namespace tolm::seed {
namespace {

using nlohmann::json;
using test::seed_document;
using test::seed_entry;

SeedNode node(const std::string& name, const std::string& server, const std::string& password) {
    return {name, server, 8388, "aes-256-gcm", password};
}

std::string id_of(const SeedNode& n) {
    return nodes::node_id("seed", nodes::source_key(n.name, n.server, n.port, n.method));
}

const SeedNode kTokyo = node("东京", "198.51.100.1", "pw-tokyo");
const SeedNode kOsaka = node("大阪", "198.51.100.2", "pw-osaka");
const SeedNode kNagoya = node("名古屋", "198.51.100.3", "pw-nagoya");

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

json document_of(const std::vector<SeedNode>& list) {
    json nodes = json::array();
    for (const auto& n : list)
        nodes.push_back(seed_entry(n.name, n.server, n.port, n.password));
    return nodes;
}

TEST(SeedPool, TheMergeAttachesTheCachedNodesToTheCurrentProfileOnce) {
    test::SeedWorld w;
    w.cache(seed_document(document_of({kTokyo, kOsaka, kNagoya})), 1);
    {
        auto conn = w.db->conn();
        ASSERT_TRUE(store::configs::record_seed_exclusion(
            *conn, nodes::source_key(kOsaka.name, kOsaka.server, kOsaka.port, kOsaka.method)));
    }
    merge_after_refresh(w.env);

    // No profile existed: the default one was made and holds the two nodes that are not excluded.
    auto conn_global = [&] {
        auto conn = w.db->conn();
        return store::configs::global(*conn).value().value();
    }();
    EXPECT_EQ(sorted(w.member_names(conn_global.id)), sorted({"东京", "名古屋"}));
    EXPECT_EQ(w.secret("node:" + id_of(kTokyo)), "pw-tokyo");
    EXPECT_FALSE(w.secret("node:" + id_of(kOsaka)));
    EXPECT_EQ(w.secrets.set_calls, 1);
    ASSERT_EQ(w.events.names(), (std::vector<std::string>{"node-list-changed", "config-changed"}));
    const json list = w.events.named("node-list-changed")[0];
    EXPECT_EQ(list["reason"], "bindings_changed");
    EXPECT_EQ(list["config_id"], conn_global.id);
    EXPECT_EQ(sorted(list["changed_node_ids"].get<std::vector<std::string>>()),
              sorted({id_of(kTokyo), id_of(kNagoya)}));
    EXPECT_EQ(list["node_count_total"], 2);
    EXPECT_EQ(w.events.named("config-changed")[0]["config"]["node_count"], 2);

    w.events.clear();
    merge_after_refresh(w.env);
    EXPECT_TRUE(w.events.all().empty());
}

TEST(SeedPool, ANewListRenamesDropsAndRepairsTheCurrentNodeActiveProfileFirst) {
    test::SeedWorld w;
    w.add_profile("cfg_b", false);
    w.add_profile("cfg_a", true);
    w.cache(seed_document(document_of({kTokyo, kOsaka})), 1);
    merge_after_refresh(w.env);  // into the active profile, cfg_a
    {
        auto conn = w.db->conn();
        ASSERT_TRUE(store::configs::attach_node(*conn, "cfg_b", id_of(kTokyo)));
        store::configs::ConfigPatch current;
        current.current_node_id = id_of(kTokyo);
        ASSERT_TRUE(store::configs::update(*conn, "cfg_a", current));
        ASSERT_TRUE(store::configs::update(*conn, "cfg_b", current));
    }
    w.events.clear();
    w.secrets.set_calls = 0;

    const SeedNode renamed = node("东京 2", kTokyo.server, "pw-tokyo-2");
    auto synced = sync_seed_nodes(w.env, {renamed, kOsaka});
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced->added, 1);
    EXPECT_EQ(synced->removed, 1);
    EXPECT_EQ(synced->changed_node_ids, (std::vector<std::string>{id_of(renamed), id_of(kTokyo)}));
    EXPECT_EQ(synced->removed_node_name, "东京");
    EXPECT_EQ(synced->replacement_node_name, "大阪");
    EXPECT_EQ(w.secrets.set_calls, 1);

    EXPECT_EQ(w.profile("cfg_a").current_node_id, id_of(kOsaka));
    // cfg_b received the new list in list order after its last node.
    EXPECT_EQ(w.member_names("cfg_b"), (std::vector<std::string>{"东京 2", "大阪"}));
    EXPECT_EQ(w.profile("cfg_b").current_node_id, id_of(renamed));
    EXPECT_FALSE(w.secret("node:" + id_of(kTokyo)));
    EXPECT_EQ(w.secret("node:" + id_of(renamed)), "pw-tokyo-2");
    std::vector<std::string> repaired;
    for (const auto& e : w.events.named("config-changed"))
        repaired.push_back(e["config_id"]);
    EXPECT_EQ(repaired, (std::vector<std::string>{"cfg_a", "cfg_b"}));
    EXPECT_EQ(w.events.named("config-changed")[0]["config"]["current_node_id"], id_of(kOsaka));

    // The same list again changes nothing and announces nothing.
    w.events.clear();
    auto again = sync_seed_nodes(w.env, {renamed, kOsaka});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->added + again->removed, 0);
    EXPECT_TRUE(again->changed_node_ids.empty());
    EXPECT_TRUE(w.events.all().empty());
}

TEST(SeedPool, ExclusionsHoldAndAnEmptyPoolIsLeftAlone) {
    test::SeedWorld w;
    w.add_profile("cfg_a", true);
    auto empty = sync_seed_nodes(w.env, {kTokyo});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->added, 0);
    EXPECT_TRUE(w.free_nodes().empty());
    EXPECT_EQ(w.secrets.set_calls, 0);

    w.cache(seed_document(document_of({kTokyo, kOsaka})), 1);
    merge_after_refresh(w.env);
    {
        auto conn = w.db->conn();
        for (const auto* n : {&kOsaka, &kNagoya})
            ASSERT_TRUE(store::configs::record_seed_exclusion(
                *conn, nodes::source_key(n->name, n->server, n->port, n->method)));
    }
    // Osaka is excluded and gone from the list: it stays. Nagoya is excluded and new: it is not made.
    auto synced = sync_seed_nodes(w.env, {kTokyo, kNagoya});
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced->added, 0);
    EXPECT_EQ(synced->removed, 0);
    std::vector<std::string> names;
    for (const auto& n : w.free_nodes())
        names.push_back(n.name);
    EXPECT_EQ(sorted(names), sorted({"东京", "大阪"}));
    EXPECT_FALSE(w.secret("node:" + id_of(kNagoya)));
}

TEST(SeedPool, AFailedSyncLeavesTheRowsAndThePasswordsOfTheOldList) {
    test::SeedWorld w;
    w.add_profile("cfg_a", true);
    w.cache(seed_document(document_of({kTokyo})), 1);
    merge_after_refresh(w.env);
    w.events.clear();

    // The store refuses the second entry's name: the whole batch is rolled back, and Tokyo, which the new
    // list drops, keeps its row and its password.
    const SeedNode too_long = node(std::string(65, 'x'), "198.51.100.9", "pw-x");
    auto failed = sync_seed_nodes(w.env, {kOsaka, too_long});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "数据不合法：节点名最多 64 个字符");
    ASSERT_EQ(w.free_nodes().size(), 1u);
    EXPECT_EQ(w.free_nodes()[0].id, id_of(kTokyo));
    EXPECT_EQ(w.secret("node:" + id_of(kTokyo)), "pw-tokyo");
    EXPECT_TRUE(w.events.all().empty());

    w.secrets.refuse_writes = true;
    auto refused = sync_seed_nodes(w.env, {kOsaka});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "本地凭据存储不可用：写失败");
    EXPECT_EQ(w.free_nodes().size(), 1u);

    base::log::ScopedCapture capture;
    merge_after_refresh(w.env);
    EXPECT_TRUE(
        capture.contains("刷新后把种子节点并入全局配置失败（下次刷新会重试）：本地凭据存储不可用：写失败"));
}

}  // namespace
}  // namespace tolm::seed
