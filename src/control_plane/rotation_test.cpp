// A server that moves: the control plane hands out a new port and password (a second ss-server), and a sync
// through the real credential flow follows it, reports both changes once, and the node carries traffic again.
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

// Two syncs run against one server id: the first creates the node, the second meets a new port and
// password under the same ids, so any change it reports comes from the credential.
TEST(OwnServerRotation, ASyncFollowsTheMovedServerAndTheNodeCarriesTrafficAgain) {
    test::reset_account();
    testing::TestCa ca;
    testing::FakeControlPlane fake(ca);
    // The key and the CA file of the fake go in before the first request, since the session and
    // the credentials are both fetched from it.
    credentials::install_keys_for_testing({{fake.key_id(), fake.public_key_b64()}});
    configure({fake.base_url(), ca.ca_file().string()});
    // A device session first: one that begins during a credential request is an account change.
    ASSERT_TRUE(auth::register_device());
    testing::SsServer before("aes-256-gcm", "first-password");
    testing::SsServer after("aes-256-gcm", "second-password");
    testing::ScriptedHttpServer page;
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through the node"));
    // Each call replaces the credential stored under "srv_rot". Server id and node id stay fixed
    // while port and password come from `ss`; the expiry is one hour ahead (3'600'000 ms), so it
    // does not lapse during the test.
    const auto serve = [&](const testing::SsServer& ss) {
        fake.set_credential("srv_rot",
                            json{{"server_id", "srv_rot"},
                                 {"node_id", "own-rot"},
                                 {"host", ss.host()},
                                 {"port", ss.port()},
                                 {"method", ss.method()},
                                 {"password", ss.password()},
                                 {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    };

    MyServer listed;
    listed.server_id = "srv_rot";
    listed.name = "东京";
    listed.state = "healthy";
    listed.node_id = "own-rot";
    // The list step answers the same record both times and leaves parse_server_list out, which is
    // why `listed` can do without created_at and prices.
    const FetchStep fetch = [&] { return CpResult<std::vector<MyServer>>(std::vector<MyServer>{listed}); };
    auto client = ControlPlane::current();
    ASSERT_TRUE(client);
    // This step goes through the real fetch_credential. It holds `client` by reference, so
    // `client` must outlive both syncs.
    const CredentialStep credential = [&](std::string id) {
        return fetch_credential(*client, id, base::CancellationToken::none());
    };
    std::vector<json> node_events;
    HostSyncEvents events([&](const std::string& name, json payload) {
        if (name == "node-list-changed")
            node_events.push_back(std::move(payload));
    });

    serve(before);
    auto first = sync_all_with(fetch, credential, events);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->changed.empty());  // the node is new: nothing changed
    EXPECT_TRUE(first->failed.empty());
    auto fetched = test::fetch_through_owned_node("srv_rot", page.url("/hello"));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, "hello through the node");

    serve(after);
    auto second = sync_all_with(fetch, credential, events);
    ASSERT_TRUE(second) << second.error().message;
    // ASSERT, not EXPECT, because the lines below index element 0.
    ASSERT_EQ(second->changed.size(), 1u);
    EXPECT_TRUE(second->changed[0].port_changed);
    EXPECT_TRUE(second->changed[0].password_changed);
    EXPECT_EQ(to_json(*second)["changed"][0]["node_id"], second->changed[0].node_id);
    // The vector is not emptied between the syncs, so a size of 1 also shows that adding the node
    // in the first sync sent no "node-list-changed".
    ASSERT_EQ(node_events.size(), 1u);
    EXPECT_EQ(node_events[0]["reason"], "node_synced");
    EXPECT_EQ(node_events[0]["changed_node_ids"], json({second->changed[0].node_id}));
    fetched = test::fetch_through_owned_node("srv_rot", page.url("/hello"));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, "hello through the node");

    // Keys and configuration are set through free functions and would outlast `fake` and `ca`,
    // which end with this scope; empty values replace them.
    credentials::install_keys_for_testing({});
    configure({});
}

}  // namespace
}  // namespace tolm::control_plane::servers
