// The profile views and the operations on the one global profile, over a real store.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "src/nodes/keys.hpp"
#include "src/services/free_nodes_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/layout.hpp"
#include "src/store/servers.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::service_error_of;
using test::World;
using test::WorldOptions;

// nlohmann's default object iterates in sorted key order, not insertion order, so the expected
// lists must be alphabetical.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

// One world goes through its states in order: empty, a stored but inactive profile, the same
// profile with nodes and a layout, then activated. Later checks rely on what earlier steps stored,
// so blocks can't be moved freely.
TEST(Profiles, ListDetailActivateAndDelete) {
    World w;
    EXPECT_EQ(w.services->config_list().value(),
              (json{{"active_config_id", nullptr}, {"configs", json::array()}}));
    auto e = service_error_of(w.services->config_detail(std::nullopt));
    EXPECT_EQ(e.code, "PRECONDITION_FAILED");
    EXPECT_EQ(e.details, (json{{"reason", "no_config"}}));
    // An explicit unknown id takes the other branch of resolve_config: NOT_FOUND without details,
    // instead of the no_config precondition error.
    e = service_error_of(w.services->config_detail("cfg_nope"));
    EXPECT_EQ(e.code, "NOT_FOUND");
    EXPECT_EQ(e.message, "配置不存在");
    EXPECT_FALSE(e.details);

    // Stored but not marked active: reachable by id only.
    w.add_profile("cfg_a");
    EXPECT_EQ(service_error_of(w.services->config_detail(std::nullopt)).details,
              (json{{"reason", "no_config"}}));
    auto empty = w.services->config_detail("cfg_a").value();
    // Pins the exact key set of the detail object. A key added to or dropped from the summary or
    // the detail fails here, so the list has to change with the view.
    EXPECT_EQ(keys(empty), (std::vector<std::string>{
                               "config_id", "connect_mode", "created_at", "current_node_id", "dns",
                               "is_active", "last_used_at", "layout", "layout_revision", "listen_port",
                               "name", "node_count", "nodes", "routing_mode", "tun_excludes", "updated_at"}));
    EXPECT_EQ(empty["node_count"], 0);
    EXPECT_EQ(empty["nodes"], json::array());
    EXPECT_TRUE(empty["current_node_id"].is_null());
    // No layout has been saved yet. The key check above shows that both layout keys are still
    // present, holding null.
    EXPECT_TRUE(empty["layout"].is_null());
    EXPECT_TRUE(empty["layout_revision"].is_null());

    // An own server's node whose server was destroyed is marked; other nodes are not.
    w.add_node("cfg_a", "n1", "a.example", 8388, "aes-256-gcm", "pw");
    // The last argument sets the source. n1 leaves it at the default, so the server lookup is
    // skipped for it and only n2 can be marked.
    w.add_node("cfg_a", "n2", "b.example", 8388, "aes-256-gcm", "pw", "owned");
    {
        auto conn = w.db->conn();
        store::servers::ServerInput server;
        server.id = "n2";  // the own node's source key
        server.name = "家里";
        server.state = "destroyed";
        ASSERT_TRUE(store::servers::upsert(*conn, server));
        // The first layout saved for the profile, which is why the detail below reports revision
        // 1.
        ASSERT_TRUE(store::layout::set(*conn, "cfg_a", json{{"cards", json::array({"nodes"})}}));
    }
    auto detail = w.services->config_detail("cfg_a").value();
    // Fatal on a wrong size, because the lines below index both entries.
    ASSERT_EQ(detail["nodes"].size(), 2u);
    EXPECT_EQ(detail["node_count"], 2);
    EXPECT_EQ(detail["nodes"][0]["unavailable_reason"], nullptr);
    EXPECT_EQ(detail["nodes"][1]["unavailable_reason"], "server_destroyed");
    EXPECT_EQ(detail["nodes"][0]["protocol"], "shadowsocks");
    // The secret's reference must stay out of the node object, which goes to the views.
    EXPECT_FALSE(detail["nodes"][0].contains("password_ref"));
    EXPECT_EQ(detail["layout_revision"], 1);
    EXPECT_EQ(detail["layout"], (json{{"cards", json::array({"nodes"})}}));

    // Refused before the stored profile is touched: cfg_a is still inactive after this call.
    e = service_error_of(w.services->config_activate("cfg_other"));
    EXPECT_EQ(e.code, "CONFLICT");
    EXPECT_EQ(e.details, (json{{"reason", "single_config"}}));
    // cfg_a was stored without the active mark, so this call really sets it, and the list below
    // shows is_active true. "changed" is still false, because no other profile was replaced.
    const auto activated = w.services->config_activate("cfg_a").value();
    EXPECT_EQ(activated["active_config_id"], "cfg_a");
    EXPECT_EQ(activated["changed"], false);
    EXPECT_TRUE(activated["runtime"].contains("state"));
    const auto list = w.services->config_list().value();
    EXPECT_EQ(list["active_config_id"], "cfg_a");
    ASSERT_EQ(list["configs"].size(), 1u);
    EXPECT_EQ(list["configs"][0]["is_active"], true);
    EXPECT_EQ(list["configs"][0]["node_count"], 2);
    // The same call without an id failed with no_config twice above; it succeeds now that a
    // profile is active.
    EXPECT_EQ(w.services->config_detail(std::nullopt).value()["config_id"], "cfg_a");

    e = service_error_of(w.services->config_delete());
    EXPECT_EQ(e.code, "PRECONDITION_FAILED");
    EXPECT_EQ(e.details, (json{{"reason", "only_config"}}));
    // The refused delete must leave the profile in place.
    EXPECT_EQ(w.services->config_list().value()["configs"].size(), 1u);
}

// active_node answers with a pair of node and password. The test covers an empty profile, the
// choice of node, the node's JSON form and a missing secret.
TEST(NodeViews, TheNodeObjectAndTheNodeAConnectionUses) {
    World w;
    w.add_profile("p", "system_proxy", "proxy_all", true);
    // Gives an empty ServiceError when a node was picked or the error is of another kind, so the
    // comparison fails with a readable difference instead of following a null pointer.
    const auto failure = [&]() -> ServiceError {
        auto picked = w.services->active_node(w.profile("p"));
        const ServiceError* e = picked ? nullptr : picked.error().service();
        return e != nullptr ? *e : ServiceError{};
    };
    EXPECT_EQ(failure(), (ServiceError{"PRECONDITION_FAILED", "这套配置还没有节点，先导入或添加一个", false,
                                       json{{"reason", "no_nodes"}}}));
    w.add_node("p", "n1", "203.0.113.1", 443, "aes-256-gcm", "pw-1");
    w.add_node("p", "n2", "203.0.113.2", 8388, "aes-256-gcm", "pw-2");

    // Sets current_node_id on a local copy, so the stored profile stays as it was and each call is
    // independent. Node id and password are joined, as in "n2/pw-2", to check in one comparison
    // that the password belongs to the picked node; a failure shows its display text.
    const auto chosen = [&](std::optional<std::string> current) {
        auto profile = w.profile("p");
        profile.current_node_id = std::move(current);
        auto picked = w.services->active_node(profile);
        return picked ? picked->first.id + "/" + picked->second : picked.error().display();
    };
    // The current node when the profile still holds it, else the first in position order, without an error.
    EXPECT_EQ(chosen(std::nullopt), "n1/pw-1");
    EXPECT_EQ(chosen("n2"), "n2/pw-2");
    EXPECT_EQ(chosen("removed"), "n1/pw-1");

    auto first = w.services->active_node(w.profile("p")).value().first;
    // created_at is taken from the node itself because its value varies between runs; the other
    // fields are fixed literals. The whole-object comparison also fails if an extra key such as a
    // password appears.
    EXPECT_EQ(node_json(first), (json{{"created_at", first.created_at},
                                      {"method", "aes-256-gcm"},
                                      {"name", "节点 n1"},
                                      {"node_id", "n1"},
                                      {"port", 443},
                                      {"protocol", "shadowsocks"},
                                      {"server", "203.0.113.1"},
                                      {"source", "manual"}}));

    // The secret is stored under "node:" plus the node id. The node row stays, so n1 is still the
    // first choice, and the call must fail on it instead of moving on to n2.
    ASSERT_TRUE(w.secrets->remove("node:n1"));
    EXPECT_EQ(failure(),
              (ServiceError{"PRECONDITION_FAILED", "节点凭据缺失，请重新导入该节点", false, std::nullopt}));
    // Naming n2 as current still works: the missing secret of n1 affects only n1.
    EXPECT_EQ(chosen("n2"), "n2/pw-2");
}

// A node in the pool that no profile lists.
void pool_node(World& w, const std::string& id, const std::string& source = "manual") {
    store::configs::NodeInput n;
    n.id = id;
    n.name = "节点 " + id;
    n.server = "198.51.100.7";
    n.port = 8388;
    n.method = "aes-256-gcm";
    // Only the reference is written; no secret is stored under it. That is enough to list the node
    // in a profile, but not to connect through it.
    n.password_ref = "node:" + id;
    n.source = source;
    // Differs from the id on purpose of this helper's format: node "a" gets the key "key-a".
    n.source_key = "key-" + id;
    auto conn = w.db->conn();
    // A failed ASSERT returns from this helper only. The calling test is marked failed but goes
    // on.
    ASSERT_TRUE(store::configs::upsert_node(*conn, n));
}

// Reduces a refusal to one string: the reason in the details, an empty string when the details
// have none, or the error code when there are no details.
std::string reason_of(const JsonResult& r) {
    const ServiceError e = service_error_of(r);
    return e.details ? e.details->value("reason", "") : e.code;
}

TEST(Profiles, CreateChecksEverythingFirstAndMakesTheOneActiveProfile) {
    World w;
    pool_node(w, "a");
    pool_node(w, "b");
    // Valid as it stands, so each refusal below comes from the fields that its row changes or
    // adds.
    const json base{{"name", "家"}, {"connect_mode", "system_proxy"}, {"routing_mode", "direct"}};
    // Each row is a change to the base record and the reason expected. Rows with two problems also
    // pin the order of checks: proxy_selected with an unknown target is refused for the mode,
    // while the same target alone gives category_unknown. Port 7890 is refused under tun although
    // its value is in range, and a blank source still conflicts with node_ids.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"connect_mode", "vpn"}}, "invalid_connect_mode"},
        {{{"routing_mode", "proxy_selected"}, {"targets", {"nope"}}}, "routing_mode_not_supported"},
        {{{"targets", {"nope"}}}, "category_unknown"},
        {{{"connect_mode", "tun"}, {"listen_port", 7890}}, "listen_port_not_allowed"},
        {{{"listen_port", 999}}, "invalid_listen_port"},
        {{{"source", " "}, {"node_ids", {"a"}}}, "source_and_node_ids_conflict"},
        {{{"dns", "auto"}}, "invalid_dns"},
        {{{"tun_excludes", {"10.0.0.0/8"}}}, "invalid_tun_excludes"},
        {{{"source", "all"}}, "invalid_source"},
        {{{"node_ids", {"a", "x", "y"}}}, "node_not_found"},
        {{{"node_ids", {"b", "a", "b"}}}, "duplicate_node_id"},
        // No free-node list is cached: the profile inserted before the free nodes are added goes again.
        {{{"source", " Seed "}}, "seed_unavailable"},
    };
    for (const auto& [change, reason] : refused) {
        // A fresh copy for each row, since update overwrites keys of the same name and a bad value
        // would otherwise carry over to the next row.
        json record = base;
        record.update(change);
        EXPECT_EQ(reason_of(w.services->config_create(record)), reason) << change;
    }
    json missing = base;
    missing["node_ids"] = {"a", "x", "y"};
    // The details name the missing ids alone, in request order; "a" is in the pool and is not
    // listed.
    EXPECT_EQ(service_error_of(w.services->config_create(missing)).details->at("node_ids"), (json{"x", "y"}));
    // Checked after the whole table, so it covers the row that inserts a profile and takes it
    // back: no profile remains and no event was sent for it.
    EXPECT_EQ(w.services->config_list().value()["configs"], json::array());
    EXPECT_TRUE(w.ui->named("config-changed").empty());

    json record = base;
    // The name carries spaces to be trimmed, the nodes are in reverse order of the pool, and 1000
    // is the lowest accepted port, as 999 was refused above.
    record.update({{"name", "  家  "}, {"node_ids", {"b", "a"}}, {"targets", {"ai"}}, {"listen_port", 1000}});
    auto created = w.services->config_create(record);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ((*created)["name"], "家");
    EXPECT_EQ((*created)["is_active"], true);
    EXPECT_EQ((*created)["listen_port"], 1000);
    // The first id of the request becomes the current node, and the request's order is kept: "b"
    // comes before "a" although "a" was added to the pool first.
    EXPECT_EQ((*created)["current_node_id"], "b");
    EXPECT_EQ((*created)["nodes"][0]["node_id"], "b");
    // The record has no dns key, so this is the default that gets stored.
    EXPECT_EQ((*created)["dns"], json::parse(R"({"local":[],"mode":"auto","remote":[]})"));
    const std::string id = (*created)["config_id"];
    // The prefix "cfg_" takes 4 of the 20 characters, which leaves 16 for the rest.
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.rfind("cfg_", 0), 0u);
    // Targets are kept even though the routing mode is "direct".
    EXPECT_EQ(w.profile(id).route_targets, json{"ai"});
    EXPECT_EQ(w.profile(id).route_revision, 1);
    auto events = w.ui->named("config-changed");
    // Creating sends two events in a fixed order: "created" with the profile still inactive, then
    // "activated" with the flag set. A listener sees both states.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["change"], "created");
    EXPECT_EQ(events[0]["config"]["is_active"], false);
    EXPECT_EQ(events[1]["change"], "activated");
    EXPECT_EQ(events[1]["config"]["is_active"], true);

    // The base record is valid, so the existing profile is the only ground for this refusal.
    EXPECT_EQ(reason_of(w.services->config_create(base)), "config_exists");
}

TEST(Profiles, UpdateStoresWhatChangedInOneGoAndKeepsFreeNodesOut) {
    World w;
    // The last argument marks the profile active, which the update without an id further down
    // depends on.
    w.add_profile("p", "system_proxy", "direct", true);
    w.add_node("p", "s1", "198.51.100.1", 8388, "aes-256-gcm", "", "seed");
    w.add_node("p", "m1", "198.51.100.2", 8388, "aes-256-gcm", "");
    {
        auto conn = w.db->conn();
        store::configs::ConfigPatch patch;
        // Set straight in the store so that the profile has a port: sending 7891 again must count
        // as no change, and sending null later has something to clear.
        patch.listen_port = std::optional<std::uint16_t>(7891);
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
    const auto before = w.profile("p");

    // Refused although the value equals the stored one: the presence of the key is enough.
    EXPECT_EQ(reason_of(w.services->config_update("p", {{"connect_mode", "system_proxy"}})),
              "use_config_set_mode");
    // Three edits that change nothing: an empty one, a name that matches once trimmed, and the
    // same nodes in the same order with the same port. Each succeeds, yet the record stays
    // identical and no event goes out.
    for (const json& same : {json::object(), json{{"name", " 配置 p "}, {"routing_mode", "direct"}},
                             json{{"node_ids", {"s1", "m1"}}, {"listen_port", 7891}}}) {
        auto answer = w.services->config_update("p", same);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ((*answer)["config_id"], "p");
    }
    EXPECT_EQ(w.profile("p"), before);
    EXPECT_TRUE(w.ui->named("config-changed").empty());

    EXPECT_EQ(reason_of(w.services->config_update("p", {{"listen_port", 80}})), "invalid_listen_port");
    // This mode can't be chosen through an update. The end of the test therefore writes it to the
    // store directly.
    EXPECT_EQ(reason_of(w.services->config_update("p", {{"routing_mode", "proxy_selected"}})),
              "routing_mode_not_supported");
    EXPECT_EQ(service_error_of(w.services->config_update("p", {{"node_ids", {"m1", "x", "y"}}}))
                  .details->at("node_ids"),
              (json{"x", "y"}));
    // A node named twice is the caller's mistake, refused by name before anything is written.
    const ServiceError repeated = service_error_of(
        w.services->config_update("p", {{"name", "重复"}, {"node_ids", {"m1", "s1", "m1"}}}));
    EXPECT_EQ(repeated.code, "INVALID_ARGUMENT");
    EXPECT_EQ(repeated.message, "节点重复：m1");
    EXPECT_EQ(repeated.details->at("node_id"), "m1");
    // The refused edit also carried a valid new name, so an unchanged record shows that no part of
    // it was stored.
    EXPECT_EQ(w.profile("p"), before);

    // Dropping the free node records its exclusion; the port is cleared with null.
    auto updated =
        w.services->config_update(std::nullopt, {{"name", "新名字"},
                                                 {"node_ids", {"m1"}},
                                                 {"listen_port", nullptr},
                                                 {"dns", {{"mode", "custom"}, {"local", {"192.0.2.53"}}}}});
    // No id was passed, so the edit went to the active profile "p".
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ((*updated)["name"], "新名字");
    EXPECT_EQ((*updated)["listen_port"], nullptr);
    EXPECT_EQ((*updated)["node_count"], 1);
    EXPECT_EQ((*updated)["dns"]["mode"], "custom");
    // Reads through a new connection handle at each call and releases it before the next service
    // call.
    auto exclusions = [&] {
        auto conn = w.db->conn();
        return store::configs::seed_exclusions(*conn).value();
    };
    EXPECT_EQ(exclusions(), (std::set<std::string>{"s1"}));
    EXPECT_EQ(w.ui->named("config-changed").at(0)["change"], "updated");
    auto listed = w.ui->named("node-list-changed");
    // One event for the whole edit. Its changed ids are empty because only the binding changed,
    // not the nodes themselves, and the total stays 2 because s1 left the profile but not the
    // pool.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["reason"], "bindings_changed");
    EXPECT_EQ(listed[0]["config_id"], "p");
    EXPECT_EQ(listed[0]["changed_node_ids"], json::array());
    EXPECT_EQ(listed[0]["node_count_total"], 2);

    // Putting it back lifts the exclusion; an empty list clears the current node.
    ASSERT_TRUE(w.services->config_update("p", {{"node_ids", {"s1"}}}));
    // This edit also dropped m1, yet the set is empty: removing a manual node records no
    // exclusion.
    EXPECT_TRUE(exclusions().empty());
    ASSERT_TRUE(w.services->config_update("p", {{"node_ids", json::array()}}));
    EXPECT_EQ(w.profile("p").current_node_id, std::nullopt);

    // A store write that fails halfway takes the earlier writes of the same edit back and sends no event.
    {
        // A second connection to the same database file. The trigger is stored in the file, so the
        // service's own connection meets it at the next insert into config_nodes. RAISE(ABORT)
        // undoes only the failing statement, so taking back the earlier writes is left to the
        // service's transaction.
        SQLite::Database raw((w.data_dir / "tolm.db").string(), SQLite::OPEN_READWRITE);
        raw.exec(
            "CREATE TRIGGER refuse_binding BEFORE INSERT ON config_nodes "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    // Taken after the node list was emptied. Binding m1 below therefore needs an insert, which is
    // what sets off the trigger.
    const auto before_fault = w.profile("p");
    const auto events_before = w.ui->named("config-changed").size();
    EXPECT_FALSE(w.services->config_update("p", {{"name", "断电"}, {"node_ids", {"m1"}}}));
    // The new name must not have survived the failed binding.
    EXPECT_EQ(w.profile("p"), before_fault);
    EXPECT_EQ(w.ui->named("config-changed").size(), events_before);
    {
        SQLite::Database raw((w.data_dir / "tolm.db").string(), SQLite::OPEN_READWRITE);
        // The trigger would outlive this connection and make later edits that bind a node fail.
        raw.exec("DROP TRIGGER refuse_binding");
    }

    // An older selected profile without targets must get targets or leave that mode.
    {
        auto conn = w.db->conn();
        store::configs::ConfigPatch patch;
        patch.routing_mode = "proxy_selected";
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
    // The edit changes only the name, but the resulting profile is checked as a whole, so the
    // stored mode without targets blocks it.
    EXPECT_EQ(reason_of(w.services->config_update("p", {{"name", "x"}})), "route_targets_empty");
    // Leaving the mode is accepted without targets, so such a profile can still be repaired.
    EXPECT_TRUE(w.services->config_update("p", {{"routing_mode", "direct"}}));
}

// A free-node profile takes the cached free nodes, less those the user excluded earlier.
TEST(Profiles, ASeedProfileTakesTheCachedFreeNodesLessTheExcludedOnes) {
    auto free_nodes = std::make_shared<test::FakeFreeNodes>();
    free_nodes->set_cached({{"free one", "198.51.100.1", 443, "aes-256-gcm", "pw1"},
                            {"free two", "198.51.100.2", 443, "aes-256-gcm", "pw2"}});
    // The fake is shared between the test and the world, which receives it through the adjust hook
    // instead of its usual free-node source.
    WorldOptions o;
    o.adjust = [&](WiredDeps& d) { d.free_nodes = free_nodes; };
    World w(o);
    {
        auto conn = w.db->conn();
        // The key is computed from name, server, port and method, without the password. All four
        // must equal the cached entry's values, or the exclusion would not match "free two".
        ASSERT_TRUE(store::configs::record_seed_exclusion(
            *conn, nodes::source_key("free two", "198.51.100.2", 443, "aes-256-gcm")));
    }
    auto created = w.services->config_create({{"name", "免费"},
                                              {"connect_mode", "system_proxy"},
                                              {"routing_mode", "proxy_all"},
                                              {"source", " SEED "}});
    ASSERT_TRUE(created) << created.error().display();
    // Two nodes are cached and one is excluded, which leaves one.
    ASSERT_EQ((*created)["nodes"].size(), 1u);
    EXPECT_EQ((*created)["nodes"][0]["name"], "free one");
    EXPECT_EQ((*created)["nodes"][0]["source"], "seed");

    // Nothing cached: no profile is left behind.
    World bare;
    // The default world has no cached free nodes, so the same request is refused.
    EXPECT_EQ(reason_of(bare.services->config_create({{"name", "免费"},
                                                      {"connect_mode", "system_proxy"},
                                                      {"routing_mode", "proxy_all"},
                                                      {"source", "seed"}})),
              "seed_unavailable");
    EXPECT_EQ(bare.services->config_list().value()["configs"], json::array());
}

}  // namespace
}  // namespace tolm::services
