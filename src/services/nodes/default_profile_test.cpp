// The free-node profile's status and refresh against a real tolm.db and an in-memory free-node list.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/community_nodes/real_seams.hpp"
#include "src/seed/seed_test_support.hpp"
#include "src/services/free_nodes_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/settings.hpp"
#include "testing/control_plane_server.hpp"

namespace tolm::services::test {
namespace {

using nlohmann::json;

const std::vector<nodes::ParsedNode> kTwo = {{"free one", "198.51.100.1", 443, "aes-256-gcm", "p1"},
                                             {"free two", "198.51.100.2", 443, "aes-256-gcm", "p2"}};

struct FreeWorld {
    std::shared_ptr<FakeFreeNodes> free = std::make_shared<FakeFreeNodes>();
    bool logged_in = false;
    std::unique_ptr<World> w;

    FreeWorld() {
        WorldOptions o;
        o.adjust = [this](WiredDeps& d) {
            d.free_nodes = free;
            d.account_logged_in = [this] { return logged_in; };
        };
        w = std::make_unique<World>(o);
    }
    void set(std::string_view key, std::string_view value) {
        auto conn = w->db->conn();
        ASSERT_TRUE(store::settings::set(*conn, key, value));
    }
};

TEST(DefaultProfile, StatusReadsTheCacheThePublicNodesAndTheSwitches) {
    FreeWorld f;
    auto empty = f.w->services->default_profile_status();
    ASSERT_TRUE(empty) << empty.error().display();
    json expected = seed::no_cache_status();
    expected["public_free"] = {{"consented", false}, {"node_count", 0}, {"last_checked_at", nullptr}};
    expected["servers"] = {{"checked_at", nullptr}, {"enabled", true}, {"logged_in", false}};
    expected["seed_enabled"] = true;
    expected["last_failure"] = nullptr;
    EXPECT_EQ(*empty, expected);

    f.free->set_cached(kTwo, std::nullopt, 1'700'000'000'000);
    f.set(store::settings::NODE_REFRESH_SEED_ENABLED, "0");
    f.set(store::settings::NODE_REFRESH_SERVERS_ENABLED, "00");  // only a trimmed "0" is off
    f.set(store::settings::NODE_REFRESH_SERVERS_CHECKED_AT, "1700000000000");
    f.set(store::settings::COMMUNITY_NODES_CONSENT, "1");
    f.logged_in = true;
    auto cached = f.w->services->default_profile_status();
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["node_count"], 2);
    EXPECT_EQ((*cached)["version"], nullptr);
    EXPECT_EQ((*cached)["applied_at"], 1'700'000'000'000);
    EXPECT_TRUE((*cached)["content_sha256"].is_string());
    EXPECT_EQ((*cached)["source"], "cache");
    EXPECT_EQ((*cached)["public_free"]["consented"], true);
    EXPECT_EQ((*cached)["servers"],
              (json{{"checked_at", "2023-11-14T22:13:20Z"}, {"enabled", true}, {"logged_in", true}}));
    EXPECT_EQ((*cached)["seed_enabled"], false);
    f.set(store::settings::NODE_REFRESH_SERVERS_ENABLED, "0");
    EXPECT_EQ((*f.w->services->default_profile_status())["servers"]["enabled"], false);
}

TEST(DefaultProfile, RefreshOutcomesBecomeMarksOrErrors) {
    using Failure = FakeFreeNodes::Failure;
    const std::int64_t seven_hours_ago = store::now_ms() - 7 * 3600 * 1000;
    struct Case {
        const char* what;
        bool cached;
        std::int64_t checked_at;  // of the cached list
        bool force;
        FakeFreeNodes::Network network;
        // The answer's marks, or the error's code and reason.
        json marks;
        const char* code;
        int network_checks;
        int merges;
    };
    const auto marks = [](const char* source, bool changed, json reason, json added, json removed) {
        return json{{"source", source},
                    {"changed", changed},
                    {"reason", reason},
                    {"added", added},
                    {"removed", removed}};
    };
    std::vector<nodes::ParsedNode> changed = {kTwo[0],
                                              {"free three", "198.51.100.3", 443, "aes-256-gcm", "p3"}};
    const std::vector<Case> cases = {
        {"offline, nothing cached", false, 0, true, Failure{seed::OfflineReason::Offline, "timed out"},
         nullptr, "UPSTREAM_ERROR", 1, 0},
        {"bad document, nothing cached", false, 0, false, Failure{seed::OfflineReason::InvalidContent, "bad"},
         nullptr, "INVALID_ARGUMENT", 1, 0},
        {"not stored, nothing cached", false, 0, true, Failure{seed::OfflineReason::LocalWrite, "disk"},
         nullptr, "INTERNAL", 1, 0},
        {"offline, a list cached", true, seven_hours_ago, true, Failure{},
         marks("cache", false, "offline", nullptr, nullptr), nullptr, 1, 0},
        {"forced, same list", true, store::now_ms(), true, kTwo, marks("network", false, nullptr, 0, 0),
         nullptr, 1, 1},
        {"checked an hour ago, not forced", true, store::now_ms() - 3600 * 1000, false, Failure{},
         marks("network", false, nullptr, 0, 0), nullptr, 0, 1},
        {"due, a changed list", true, seven_hours_ago, false, changed, marks("network", true, nullptr, 1, 1),
         nullptr, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreeWorld f;
        if (c.cached)
            f.free->set_cached(kTwo, "7", c.checked_at);
        f.free->set_network(c.network);
        auto r = f.w->services->default_profile_refresh(c.force);
        if (c.code != nullptr) {
            const ServiceError e = service_error_of(r);
            EXPECT_EQ(e.code, c.code);
            EXPECT_TRUE(e.message.starts_with("现在拿不到 Tolm 免费节点：")) << e.message;
            const std::string word = seed::offline_reason_word(std::get<Failure>(c.network).reason).data();
            EXPECT_EQ(e.details, (json{{"reason", word}, {"detail", {{"reason", word}}}}));
            EXPECT_FALSE(e.retryable);
        } else {
            ASSERT_TRUE(r) << r.error().display();
            for (const auto& [key, value] : c.marks.items())
                EXPECT_EQ((*r)[key], value) << key;
            EXPECT_EQ((*r)["removed_node_name"], nullptr);
            EXPECT_EQ((*r)["seed_id"], "tolm_seed");
            EXPECT_FALSE(r->contains("public_free"));
        }
        EXPECT_EQ(f.free->network_checks(), c.network_checks);
        EXPECT_EQ(f.free->merges(), c.merges);
        const auto requests = f.free->requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(requests[0].sources.size(), 1u);
        EXPECT_TRUE(requests[0].sources[0].starts_with("https://")) << requests[0].sources[0];
        EXPECT_TRUE(requests[0].sources[0].ends_with("/v1/seed")) << requests[0].sources[0];
        EXPECT_EQ(requests[0].min_interval, std::chrono::seconds(21'600));
        EXPECT_EQ(requests[0].force, c.force);
        EXPECT_FALSE(requests[0].give_up_when_busy);
        EXPECT_FALSE(requests[0].connection_active);
    }
}

TEST(DefaultProfile, TwoRefreshesRunOneAfterTheOther) {
    FreeWorld f;
    f.free->set_cached(kTwo, "7", store::now_ms() - 7 * 3600 * 1000);
    f.free->set_network(kTwo);
    f.free->hold_network();
    auto first =
        std::async(std::launch::async, [&] { return f.w->services->default_profile_refresh(false); });
    f.free->wait_until_checking_with_waiters(1);
    auto second =
        std::async(std::launch::async, [&] { return f.w->services->default_profile_refresh(false); });
    f.free->wait_until_checking_with_waiters(2);
    f.free->release_network();
    for (auto* answer : {&first, &second}) {
        auto r = answer->get();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ((*r)["source"], "network");
        EXPECT_EQ((*r)["changed"], false);
        EXPECT_EQ((*r)["added"], 0);
    }
    // The second one found the list checked moments ago: no second network check.
    EXPECT_EQ(f.free->network_checks(), 1);
}

// The seed module's list behind the service object: fetched from the control plane, cached with its
// password only in the secret store, and announced before the pool's change.
TEST(DefaultProfile, TheMakersListIsFetchedCachedAndAnnounced) {
    testing::TestCa ca;
    testing::FakeControlPlane cp{ca};
    const auto entry = [](const char* name, int port, const char* method) {
        return json{{"name", name},
                    {"server", "198.51.100.7"},
                    {"port", port},
                    {"method", method},
                    {"password", std::string("pw-") + name}};
    };
    cp.set_seed(
        json{{"version", 3},
             {"nodes", json::array({entry("ok", 8388, "aes-256-gcm"), entry("cc", 8389, "chacha20-poly1305"),
                                    entry("zero", 0, "aes-256-gcm")})}}
            .dump(),
        "\"e1\"");
    testing::TempDir dir;
    auto secret_store = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "dp-test").value();
    community_nodes::StoreSecrets secrets{*secret_store};
    seed::test::UiEvents events;
    WorldOptions o;
    o.adjust = [&](WiredDeps& d) {
        d.free_nodes = seed_free_nodes(&secrets, seed::test::fetch_from(cp.base_url() + "/v1/seed", ca));
    };
    World w(o);

    const auto refreshed = w.services->default_profile_refresh(false);
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    EXPECT_EQ((*refreshed)["source"], "network");
    EXPECT_EQ((*refreshed)["node_count"], 1);
    std::vector<store::configs::Node> pool;
    {
        auto conn = w.db->conn();
        pool = store::configs::list_nodes_by_source(*conn, "seed").value();
    }
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(secret_store->get(pool[0].password_ref).value(), "pw-ok");
    const auto names = events.names();
    const auto announced = std::find(names.begin(), names.end(), "default-profile-updated");
    ASSERT_NE(announced, names.end());
    EXPECT_NE(std::find(announced, names.end(), "node-list-changed"), names.end());

    // Within the interval the cached list answers without a request.
    const auto again = w.services->default_profile_refresh(false);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["node_count"], 1);
    EXPECT_EQ(cp.count("/v1/seed"), 1u);
    const auto status = w.services->default_profile_status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["node_count"], 1);
}

}  // namespace
}  // namespace tolm::services::test
