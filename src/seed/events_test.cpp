// The node-list and profile events: the pool counted at sending time, the id list cut off above 200, null
// for what is not there, and no "config-changed" for a profile that does not exist.
#include "src/seed/events.hpp"

#include <gtest/gtest.h>

#include "src/seed/seed_world_test_support.hpp"

namespace tolm::seed {
namespace {

using nlohmann::json;

// The third send has neither profile nor ids and is the one whose full set of keys is checked.
TEST(SeedEvents, NodeListPayloadsCountThePoolAndCapTheIds) {
    test::SeedWorld w;
    w.add_profile("cfg_a", false);
    {
        auto conn = w.db->conn();
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"n1", "one", "198.51.100.1", 1, "aes-256-gcm", "node:n1", "manual", "k1"}));
    }
    // Exactly 200 ids is the longest list that is still sent whole. Repeating one id is enough
    // here, because the cap looks at the length of the list and not at distinct ids.
    std::vector<std::string> ids(200, "n1");
    emit_node_list_changed(*w.db, "node_synced", std::nullopt, ids);
    // With 201 ids the event still goes out, but its list is empty rather than cut to the first
    // 200.
    ids.push_back("n1");
    emit_node_list_changed(*w.db, "node_synced", "cfg_a", ids);
    emit_node_list_changed(*w.db, "manual_create", std::nullopt, {});
    const auto sent = w.events.named("node-list-changed");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["changed_node_ids"].size(), 200u);
    EXPECT_EQ(sent[0]["config_id"], nullptr);
    EXPECT_EQ(sent[1]["changed_node_ids"], json::array());
    EXPECT_EQ(sent[1]["config_id"], "cfg_a");
    EXPECT_EQ(sent[1]["node_count_total"], 1);
    EXPECT_EQ(sent[2]["changed_node_ids"], json::array());
    // A json object iterates in key order, so the expected names are in alphabetical order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent[2].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"changed_node_ids", "config_id", "contract_version",
                                              "emitted_at", "node_count_total", "reason"}));
    EXPECT_EQ(sent[2]["contract_version"], "2.32.0");
    // The time differs from run to run, so its length is checked instead of its value.
    EXPECT_EQ(sent[2]["emitted_at"].get<std::string>().size(), 20u);
}

TEST(SeedEvents, ConfigChangedCarriesTheSummaryOrNothingForAMissingProfile) {
    test::SeedWorld w;
    w.add_profile("cfg_a", false);
    // The missing profile comes first: the single event counted below then shows both that this
    // call sent nothing and that it did not hinder the next one.
    emit_config_updated(*w.db, "cfg_gone");
    emit_config_updated(*w.db, "cfg_a");
    const auto sent = w.events.all();
    ASSERT_EQ(sent.size(), 1u);
    const json& payload = sent[0].second;
    EXPECT_EQ(sent[0].first, "config-changed");
    EXPECT_EQ(payload["change"], "updated");
    EXPECT_EQ(payload["active_config_id"], nullptr);
    EXPECT_EQ(payload["config_id"], "cfg_a");
    const json& summary = payload["config"];
    EXPECT_EQ(summary["is_active"], false);
    EXPECT_EQ(summary["listen_port"], nullptr);
    EXPECT_EQ(summary["current_node_id"], nullptr);
    EXPECT_EQ(summary["last_used_at"], nullptr);
    EXPECT_EQ(summary["node_count"], 0);
    EXPECT_EQ(summary["connect_mode"], "system_proxy");
    // The size pins the summary to its eleven documented keys, so an added or dropped key fails
    // here even if no line above names it.
    EXPECT_EQ(summary.size(), 11u);
}

}  // namespace
}  // namespace tolm::seed
