// Two own servers whose records name one node id, as the fake control plane lists them: the first server's
// credential makes the node; the second is never linked to it, so that renaming and destroying the second
// leave the first one's node, its password and its place in a profile alone.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/control_plane/servers.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::control_plane::servers {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr const char* kShared = "own-shared";

json record(const std::string& id, const std::string& name) {
    json r = test::server_record(id, "healthy");
    r["name"] = name;
    r["node_id"] = kShared;
    return r;
}

TEST(SharedNodeId, RenamingAndDestroyingTheOtherServerLeaveTheNodeAlone) {
    test::reset_account();
    auto& stores = test::process_stores();
    testing::TestCa ca;
    testing::FakeControlPlane fake(ca);
    credentials::install_keys_for_testing({{fake.key_id(), fake.public_key_b64()}});
    configure({fake.base_url(), ca.ca_file().string()});
    ASSERT_TRUE(auth::register_device());

    for (const char* id : {"srv_a", "srv_b"})
        fake.set_credential(id, json{{"server_id", id},
                                     {"node_id", kShared},
                                     {"host", "203.0.113.9"},
                                     {"port", 8388},
                                     {"method", "aes-256-gcm"},
                                     {"password", std::string("password-of-") + id},
                                     {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    fake.server().on("GET", "/v1/servers", [](const RecordedRequest&) {
        return ScriptedResponse::json(
            200, json{{"servers", json::array({record("srv_a", "东京"), record("srv_b", "大阪")})}}.dump());
    });
    fake.server().on("GET", "/v1/servers/srv_b", [](const RecordedRequest&) {
        return ScriptedResponse::json(200, record("srv_b", "大阪").dump());
    });
    fake.server().on("PATCH", "/v1/servers/srv_b", [](const RecordedRequest&) {
        return ScriptedResponse::json(200, record("srv_b", "新大阪").dump());
    });
    fake.server().on("POST", "/v1/servers/srv_b/destroy",
                     [](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });

    // The sync stores the first server's credential; the second's names a node that is not its own.
    QuietSyncEvents quiet;
    auto synced = sync_with(quiet);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_EQ(synced->failed.size(), 1u) << to_json(*synced).dump();
    EXPECT_EQ(synced->failed[0].server_id, "srv_b");
    {
        auto conn = stores.store->conn();
        auto node = store::configs::get_node(*conn, kShared).value();
        ASSERT_TRUE(node);
        EXPECT_EQ(node->source_key, "srv_a");
        ASSERT_TRUE(test::add_profile(*conn, "cfg_shared", false));
        ASSERT_TRUE(store::configs::attach_node(*conn, "cfg_shared", kShared));
    }
    auto listed = list();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].local_node_id, kShared);
    EXPECT_EQ((*listed)[1].local_node_id, std::nullopt);

    auto renamed = rename("srv_b", "新大阪");
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(renamed->local_node_id, std::nullopt);
    std::vector<std::string> events;
    auto destroyed = destroy("srv_b", true, [&](const std::string& name, json) { events.push_back(name); });
    ASSERT_TRUE(destroyed) << destroyed.error().message;
    EXPECT_TRUE(events.empty());

    {
        auto conn = stores.store->conn();
        auto node = store::configs::get_node(*conn, kShared).value();
        ASSERT_TRUE(node) << "the first server's node was deleted";
        EXPECT_EQ(node->name, "东京");
        EXPECT_EQ(node->source_key, "srv_a");
        auto members = store::configs::list_nodes(*conn, "cfg_shared").value();
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].id, kShared);
        EXPECT_EQ(store::servers::get(*conn, "srv_b").value()->node_id, std::nullopt);
        ASSERT_TRUE(store::configs::remove(*conn, "cfg_shared"));
    }
    EXPECT_EQ(*secrets::get_secret("node:own-shared"), "password-of-srv_a");
    configure({});
    credentials::install_keys_for_testing({});
}

}  // namespace
}  // namespace tolm::control_plane::servers
