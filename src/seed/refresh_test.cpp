// The free-node fetch against the fake control plane over HTTPS, on a real tolm.db and secrets.enc: the first
// fetch and its cache, the interval, the conditional request and its 304, the lost local copy, the failures
// that keep the cached list, a renamed current node, and one refresh at a time.
#include "src/seed/refresh.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "src/seed/seed_world_test_support.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::seed {
namespace {

using nlohmann::json;
using test::seed_document;
using test::seed_entry;
using Fault = testing::FakeControlPlane::Fault;

// The manual clock starts here, in milliseconds, and moves only through `advance_ms`, so the times
// expected below are exact sums from this value.
constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// One usable node among a cipher this program does not take and a port of 0.
const std::string kDocument =
    seed_document(json{seed_entry("东京", "198.51.100.1", 8388, "pw-tokyo"),
                       seed_entry("旧", "198.51.100.2", 8388, "pw", "chacha20-poly1305"),
                       seed_entry("零", "198.51.100.3", 0, "pw")},
                  -3);

// `cp` is built from `ca`, and members are initialised in declaration order, so `ca` must stay
// declared before it. `env` comes from the base and gets its fetch step and clock in the
// constructor. The clock function captures `this`, so a copied world would still read the first
// one's clock.
struct RefreshWorld : test::SeedWorld {
    base::ManualClock clock{kStart};
    testing::TestCa ca;
    testing::FakeControlPlane cp{ca};

    RefreshWorld() {
        // The fetch step ignores the source it is given and asks the loopback server. The refresh
        // therefore still works with, and records, `source_address()`. The two-second limit bounds
        // each request, including the stalled one in the failure cases.
        env.fetch = test::fetch_from(cp.base_url() + "/v1/seed", ca, std::chrono::seconds(2));
        env.now_ms = [this] { return clock.now_ms(); };
        cp.set_seed(kDocument, "\"e1\"");
    }
    // One element for each seed request, in the order the server recorded them. An empty element
    // is a request that carried no ETag, so the size also gives the number of requests.
    std::vector<std::optional<std::string>> tags_sent() {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : cp.server().requests())
            if (r.path == "/v1/seed")
                out.push_back(r.header("If-None-Match"));
        return out;
    }
};

TEST(SeedRefresh, TheFirstFetchIsCachedAndLaterChecksAskWithItsETag) {
    RefreshWorld w;
    base::log::ScopedCapture capture;
    const RefreshOutcome first = refresh(w.env, true, false);
    ASSERT_TRUE(std::holds_alternative<Updated>(first));
    // Three entries were served but two are skipped, one for its cipher and one for port 0, so
    // only usable nodes count.
    EXPECT_EQ(std::get<Updated>(first).node_count, 1);
    const std::string sha = base::sha256_hex(kDocument);
    // The version is kept as text, so the document's number -3 is stored as "-3". Fetch and check
    // times are equal because the clock has not moved.
    EXPECT_EQ(w.row(), (store::seed_cache::SeedCacheRow{sha, "\"e1\"", std::string(source_address()), "-3",
                                                        std::nullopt, 1, kStart, kStart}));
    EXPECT_EQ(w.secret("seed:" + sha), kDocument);
    EXPECT_TRUE(capture.contains("种子节点被跳过：不支持的加密方式：chacha20-poly1305"));
    EXPECT_TRUE(capture.contains("种子节点被跳过：端口不在 1-65535 之间"));
    // The pool had no free node: only the document event.
    ASSERT_EQ(w.events.names(), (std::vector<std::string>{"default-profile-updated"}));
    const json updated = w.events.named("default-profile-updated")[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : updated.items())
        keys.push_back(key);
    // nlohmann::json keeps object keys sorted by default, so the expected list is alphabetical.
    // Comparing the whole list makes an added key fail the test as well as a missing one.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"applied_at", "content_sha256", "contract_version", "emitted_at",
                                        "new_version_available", "node_count", "seed_id", "version"}));
    EXPECT_EQ(updated["applied_at"], kStart);
    EXPECT_EQ(updated["new_version_available"], true);
    EXPECT_EQ(updated["version"], "-3");
    EXPECT_EQ(updated["seed_id"], "tolm_seed");

    // Within the interval nothing is asked; a forced check asks with the ETag and a 304 moves the check time.
    w.clock.advance_ms(5 * 60 * kMinute);
    // Five hours are 18,000 s, below the default interval of 21,600 s, so the recorded count is
    // returned without a request.
    EXPECT_EQ(std::get<Unchanged>(refresh(w.env, false, false)).node_count, 1);
    EXPECT_EQ(w.cp.count("/v1/seed"), 1u);
    // `refresh_try` has no interval to respect, so it asks although the copy is still fresh.
    EXPECT_EQ(std::get<Unchanged>(refresh_try(w.env, false)).node_count, 1);
    EXPECT_EQ(w.tags_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "\"e1\""}));
    EXPECT_EQ(w.row()->checked_at, kStart + 5 * 60 * kMinute);
    EXPECT_EQ(w.row()->fetched_at, kStart);
    // Still the one event from the first fetch: neither the skipped request nor the 304 sent
    // another.
    EXPECT_EQ(w.events.all().size(), 1u);

    // A 30-minute interval: 29 minutes after the check nothing is asked, 31 minutes after it is.
    w.clock.advance_ms(29 * kMinute);
    // The age is measured from the 304 at minute 300, not from the first fetch. Now it is minute
    // 329, so the age is 29 minutes. Being answered from the copy must not move the check time, or
    // the call two minutes later would see an age of 2 and ask nothing.
    EXPECT_TRUE(
        std::holds_alternative<Unchanged>(refresh_with_interval(w.env, std::chrono::minutes(30), false)));
    EXPECT_EQ(w.cp.count("/v1/seed"), 2u);
    w.clock.advance_ms(2 * kMinute);
    EXPECT_TRUE(
        std::holds_alternative<Unchanged>(refresh_with_interval(w.env, std::chrono::minutes(30), false)));
    EXPECT_EQ(w.cp.count("/v1/seed"), 3u);

    const json shown = status(w.env);
    EXPECT_EQ(shown["node_count"], 1);
    EXPECT_EQ(shown["applied_at"], kStart);
    // 300 + 29 + 2 = 331 minutes, the moment of the last real request, while `applied_at` stays at
    // the first fetch.
    EXPECT_EQ(shown["checked_at"], kStart + 331 * kMinute);
    EXPECT_EQ(shown["content_sha256"], sha);
    EXPECT_EQ(shown["version"], "-3");
    EXPECT_EQ(shown.size(), 14u);
}

TEST(SeedRefresh, ALostLocalCopyIsFetchedAgainWithoutTheETag) {
    RefreshWorld w;
    ASSERT_TRUE(std::holds_alternative<Updated>(refresh(w.env, false, false)));
    const std::string key = "seed:" + base::sha256_hex(kDocument);
    // Only the document goes; the row with its SHA-256, ETag and recent check time stays. A
    // decision made from the row alone would take the copy for fresh.
    ASSERT_TRUE(w.secret_store->remove(key));
    EXPECT_EQ(status(w.env), no_cache_status());

    // Within the interval all the same: the copy is unusable. The 304 to the ETag is followed by a request
    // without it, and the same document is written again.
    w.clock.advance_ms(kMinute);
    const RefreshOutcome again = refresh(w.env, false, false);
    // The content is the same as before, yet the outcome is Updated and not Unchanged, because the
    // document had to be stored again.
    ASSERT_TRUE(std::holds_alternative<Updated>(again));
    EXPECT_EQ(w.tags_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "\"e1\"", std::nullopt}));
    EXPECT_EQ(w.secret(key), kDocument);
    EXPECT_EQ(w.row()->checked_at, kStart + kMinute);
}

TEST(SeedRefresh, FailuresKeepTheCachedListAndSayWhy) {
    struct Case {
        const char* what;
        Fault fault;
        std::string error;  // the start of the outcome's error
    };
    // The last case carries a perfectly good document, which shows that a 201 is refused for its
    // status before its content matters.
    const std::vector<Case> cases = {
        {"5xx", Fault{Fault::Kind::Status, 503, "{}"}, "远程返回 HTTP 503"},
        {"stall", Fault{Fault::Kind::Stall}, "请求超时"},
        {"malformed", Fault{Fault::Kind::Malformed}, "种子文件不是合法 JSON："},
        {"no usable node",
         Fault{Fault::Kind::Status, 200, seed_document(json::array({seed_entry("x", "", 1, "p")}))},
         "种子文件没有可用的 Shadowsocks 节点"},
        {"201", Fault{Fault::Kind::Status, 201, kDocument}, "种子源返回 HTTP 201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RefreshWorld w;
        w.add_profile("cfg_a", true);
        ASSERT_TRUE(std::holds_alternative<Updated>(refresh(w.env, false, false)));
        merge_after_refresh(w.env);
        // Row and pool are recorded after a good refresh and merge but before the fault is set, so
        // equality afterwards shows that the failed refresh changed neither.
        const auto row = w.row();
        const auto pool = w.free_nodes();
        w.events.clear();
        w.cp.fail("/v1/seed", c.fault);
        base::log::ScopedCapture capture;
        // The clock has not moved since the good refresh, so an unforced `refresh` would answer
        // from the copy and never meet the fault. `refresh_try` always asks.
        const RefreshOutcome outcome = refresh_try(w.env, false);
        ASSERT_TRUE(std::holds_alternative<Offline>(outcome));
        const auto& offline = std::get<Offline>(outcome);
        EXPECT_TRUE(offline.error.find(c.error) != std::string::npos) << offline.error;
        EXPECT_EQ(offline.reason, OfflineReason::Offline);
        EXPECT_TRUE(offline.cached);
        EXPECT_TRUE(capture.contains("种子源失败，保留缓存：" + offline.error));
        EXPECT_EQ(w.row(), row);
        EXPECT_EQ(w.free_nodes(), pool);
        EXPECT_TRUE(w.events.all().empty());
    }

    // Handed a document that fails the check, the apply step keeps the copy and names the content.
    RefreshWorld w;
    base::log::ScopedCapture capture;
    // An empty object is valid JSON without nodes. Called directly, the apply step reports
    // InvalidContent, whereas the failures that came through `refresh_try` above all report
    // Offline. Nothing was ever stored in this world, so `cached` is false.
    const RefreshOutcome invalid =
        apply_fetch({200, "{}", std::nullopt}, w.env, "s", std::nullopt, kStart, false);
    ASSERT_TRUE(std::holds_alternative<Offline>(invalid));
    EXPECT_EQ(std::get<Offline>(invalid).reason, OfflineReason::InvalidContent);
    EXPECT_FALSE(std::get<Offline>(invalid).cached);
    EXPECT_TRUE(capture.contains("种子校验失败，保留缓存：种子文件没有节点"));
}

TEST(SeedRefresh, ARenamedCurrentNodeIsReplacedAndTheOldDocumentGoes) {
    RefreshWorld w;
    w.add_profile("cfg_a", true);
    const std::string v1 = seed_document(json{seed_entry("东京", "198.51.100.1", 8388, "pw-tokyo"),
                                              seed_entry("大阪", "198.51.100.2", 8388, "pw-osaka")});
    w.cp.set_seed(v1, "\"e1\"");
    ASSERT_TRUE(std::holds_alternative<Updated>(refresh(w.env, false, false)));
    merge_after_refresh(w.env);
    const auto tokyo = w.free_nodes();
    std::string tokyo_id;
    // The pool gives the node its id, so the test has to look it up by name.
    for (const auto& n : tokyo)
        if (n.name == "东京")
            tokyo_id = n.id;
    {
        // The block ends the life of `conn` before the refresh below, which works on the same
        // store.
        auto conn = w.db->conn();
        store::configs::ConfigPatch patch;
        patch.current_node_id = tokyo_id;
        ASSERT_TRUE(store::configs::update(*conn, "cfg_a", patch));
    }
    w.events.clear();

    // The first entry keeps its server and port but changes its name and password; the second is
    // untouched.
    const std::string v2 = seed_document(json{seed_entry("东京 新", "198.51.100.1", 8388, "pw-tokyo-2"),
                                              seed_entry("大阪", "198.51.100.2", 8388, "pw-osaka")},
                                         2);
    w.cp.set_seed(v2, "\"e2\"");
    const RefreshOutcome outcome = refresh_try(w.env, false);
    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    const auto& updated = std::get<Updated>(outcome);
    // Keeping the server and port does not make it the same node: "东京" counts as removed and "东京
    // 新" as added. The profile moves to "大阪", the node present in both documents, not to the
    // renamed entry.
    EXPECT_EQ(updated.added, 1);
    EXPECT_EQ(updated.removed, 1);
    EXPECT_EQ(updated.removed_node_name, "东京");
    EXPECT_EQ(updated.replacement_node_name, "大阪");
    EXPECT_EQ(w.events.names(),
              (std::vector<std::string>{"config-changed", "default-profile-updated", "node-list-changed"}));
    EXPECT_EQ(w.events.named("node-list-changed")[0]["reason"], "seed_refreshed");
    EXPECT_EQ(w.profile("cfg_a").current_node_id.has_value(), true);
    EXPECT_NE(*w.profile("cfg_a").current_node_id, tokyo_id);
    // Removing a node also removes its own secret, and storing the new document removes the old
    // one, so the secret store keeps nothing of either.
    EXPECT_FALSE(w.secret("node:" + tokyo_id));
    EXPECT_FALSE(w.secret("seed:" + base::sha256_hex(v1)));
    EXPECT_EQ(w.secret("seed:" + base::sha256_hex(v2)), v2);
}

TEST(SeedRefresh, OneRefreshAtATimeAndTheOthersWaitOrGiveUp) {
    RefreshWorld w;
    w.cp.hold_seed();
    auto first = std::async(std::launch::async, [&] { return refresh(w.env, false, true); });
    // Once the server holds the request, the first refresh is certain to own the lock. Without
    // this wait the calls below could run first and fetch for themselves.
    ASSERT_TRUE(w.cp.wait_seed_held(1, std::chrono::seconds(10)));
    EXPECT_TRUE(std::holds_alternative<Busy>(refresh_try(w.env, false)));
    EXPECT_TRUE(std::holds_alternative<Busy>(refresh_with_interval(w.env, std::chrono::minutes(1), false)));
    // Not forced, so after getting the lock it can accept the copy the first one stored, whose age
    // is 0 on the unmoved clock. The result is the same whether this thread reaches the lock
    // before or after the release.
    auto second = std::async(std::launch::async, [&] { return refresh(w.env, false, false); });
    // The release has to come within the two-second request limit, or the first refresh would time
    // out instead of storing the list.
    w.cp.release_seed();
    EXPECT_TRUE(std::holds_alternative<Updated>(first.get()));
    // The waiting one ran after it and found the copy fresh.
    EXPECT_TRUE(std::holds_alternative<Unchanged>(second.get()));
    EXPECT_EQ(w.cp.count("/v1/seed"), 1u);
}

}  // namespace
}  // namespace tolm::seed
