// The profile views and the operations on the one global profile, over a real store.
#include <gtest/gtest.h>

#include "src/services/services_test_support.hpp"
#include "src/store/layout.hpp"
#include "src/store/servers.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::service_error_of;
using test::World;

// Default nlohmann objects are sorted by key, so the names come out in alphabetical order whatever
// order the view wrote them in: an object built as name, then dns, gives "dns", "name". An
// expected list must be written in that order.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

// The steps share one World and build on each other: an empty store, one stored profile that is
// not active, the same profile with two nodes, then the active profile. Moving a step changes what
// the later ones find.
TEST(Profiles, ListDetailActivateAndDelete) {
    World w;
    EXPECT_EQ(w.services->config_list().value(),
              (json{{"active_config_id", nullptr}, {"configs", json::array()}}));
    // No id asks for the active profile. Its absence is an unmet precondition with a reason in the
    // details, whereas an unknown id is NOT_FOUND and carries no details.
    auto e = service_error_of(w.services->config_detail(std::nullopt));
    EXPECT_EQ(e.code, "PRECONDITION_FAILED");
    EXPECT_EQ(e.details, (json{{"reason", "no_config"}}));
    e = service_error_of(w.services->config_detail("cfg_nope"));
    EXPECT_EQ(e.code, "NOT_FOUND");
    EXPECT_EQ(e.message, "配置不存在");
    EXPECT_FALSE(e.details);

    // Stored but not marked active: reachable by id only.
    w.add_profile("cfg_a");
    EXPECT_EQ(service_error_of(w.services->config_detail(std::nullopt)).details,
              (json{{"reason", "no_config"}}));
    auto empty = w.services->config_detail("cfg_a").value();
    // The comparison covers the whole key list, so a field added to, dropped from or renamed in
    // the detail view fails here until the list is changed with it.
    EXPECT_EQ(keys(empty), (std::vector<std::string>{
                               "config_id", "connect_mode", "created_at", "current_node_id", "dns",
                               "is_active", "last_used_at", "layout", "layout_revision", "listen_port",
                               "name", "node_count", "nodes", "routing_mode", "tun_excludes", "updated_at"}));
    EXPECT_EQ(empty["node_count"], 0);
    EXPECT_EQ(empty["nodes"], json::array());
    EXPECT_TRUE(empty["current_node_id"].is_null());
    EXPECT_TRUE(empty["layout"].is_null());
    // Both layout fields stay null until a layout is stored; the first layout::set below turns the
    // revision into 1.
    EXPECT_TRUE(empty["layout_revision"].is_null());

    // An own server's node whose server was destroyed is marked; other nodes are not.
    w.add_node("cfg_a", "n1", "a.example", 8388, "aes-256-gcm", "pw");
    // add_node writes the node's id as its source_key, so this node is tied to the server stored
    // below as "n2". n1 keeps the default source "manual".
    w.add_node("cfg_a", "n2", "b.example", 8388, "aes-256-gcm", "pw", "owned");
    {
        auto conn = w.db->conn();
        store::servers::ServerInput server;
        server.id = "n2";  // the own node's source key
        server.name = "家里";
        server.state = "destroyed";
        ASSERT_TRUE(store::servers::upsert(*conn, server));
        ASSERT_TRUE(store::layout::set(*conn, "cfg_a", json{{"cards", json::array({"nodes"})}}));
    }
    auto detail = w.services->config_detail("cfg_a").value();
    // An assertion rather than an expectation, because the lines below index both nodes and mean
    // nothing if one is missing.
    ASSERT_EQ(detail["nodes"].size(), 2u);
    EXPECT_EQ(detail["node_count"], 2);
    EXPECT_EQ(detail["nodes"][0]["unavailable_reason"], nullptr);
    EXPECT_EQ(detail["nodes"][1]["unavailable_reason"], "server_destroyed");
    EXPECT_EQ(detail["nodes"][0]["protocol"], "shadowsocks");
    // add_node gave this node the reference "node:n1" into the secret store; the view must not
    // hand that on.
    EXPECT_FALSE(detail["nodes"][0].contains("password_ref"));
    EXPECT_EQ(detail["layout_revision"], 1);
    EXPECT_EQ(detail["layout"], (json{{"cards", json::array({"nodes"})}}));

    // An id other than the stored profile's is a CONFLICT here, not the NOT_FOUND that
    // config_detail gives for an unknown id.
    e = service_error_of(w.services->config_activate("cfg_other"));
    EXPECT_EQ(e.code, "CONFLICT");
    EXPECT_EQ(e.details, (json{{"reason", "single_config"}}));
    const auto activated = w.services->config_activate("cfg_a").value();
    EXPECT_EQ(activated["active_config_id"], "cfg_a");
    // The answer says false although cfg_a was not active before the call; the activation itself
    // shows in the list and in the detail read without an id.
    EXPECT_EQ(activated["changed"], false);
    EXPECT_TRUE(activated["runtime"].contains("state"));
    const auto list = w.services->config_list().value();
    EXPECT_EQ(list["active_config_id"], "cfg_a");
    ASSERT_EQ(list["configs"].size(), 1u);
    EXPECT_EQ(list["configs"][0]["is_active"], true);
    EXPECT_EQ(list["configs"][0]["node_count"], 2);
    EXPECT_EQ(w.services->config_detail(std::nullopt).value()["config_id"], "cfg_a");

    e = service_error_of(w.services->config_delete());
    EXPECT_EQ(e.code, "PRECONDITION_FAILED");
    EXPECT_EQ(e.details, (json{{"reason", "only_config"}}));
    // The refused delete must leave the profile in the store.
    EXPECT_EQ(w.services->config_list().value()["configs"].size(), 1u);
}

}  // namespace
}  // namespace tolm::services
