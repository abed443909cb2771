// Whole node-refresh runs on a real tolm.db and secrets.enc, the free-node document served by the HTTPS fake
// control plane and the own-server sync faked: the report and progress events of a manual run, one run at a
// time, the switches, scheduled runs on a manual clock, and the own-server class's session checks and budget.
#include "src/node_refresh/run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "base/guard.hpp"
#include "base/time.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/node_refresh/clock.hpp"
#include "src/node_refresh/settings.hpp"
#include "src/seed/events.hpp"
#include "src/seed/seed_world_test_support.hpp"
#include "src/store/settings.hpp"
#include "src/store/subscriptions.hpp"
#include "src/subscriptions/subscriptions.hpp"
#include "testing/control_plane_server.hpp"

namespace tolm::node_refresh {
namespace {

using nlohmann::json;
namespace keys = store::settings;

constexpr std::int64_t kStart = 1'760'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// A sync the test answers: at once with `answer`, or, while held, only once released. A sync given up at its
// budget runs on after the run, and after the test, until it sees the cancel: what it reads is its own.
class FakeSync {
  public:
    ServersSync seam() const {
        return [state = state_](const base::CancellationToken& cancel) -> control_plane::CpResult<json> {
            std::unique_lock lock(state->mu);
            ++state->calls;
            state->waiting = true;
            state->cv.notify_all();
            while ((state->held || state->hang) && !cancel.is_cancelled())
                state->cv.wait_for(lock, std::chrono::milliseconds(10));
            state->waiting = false;
            return state->answer;
        };
    }
    int calls() const {
        std::lock_guard lock(state_->mu);
        return state_->calls;
    }
    void hold() {
        std::lock_guard lock(state_->mu);
        state_->held = true;
    }
    // Never answers until cancelled.
    void hang() {
        std::lock_guard lock(state_->mu);
        state_->hang = true;
    }
    bool wait_waiting() {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->waiting; });
    }
    void release() {
        std::lock_guard lock(state_->mu);
        state_->held = false;
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        bool waiting = false;
        bool hang = false;
        int calls = 0;
        json answer = json{{"servers", json::array()}, {"changed", json::array()}, {"failed", json::array()}};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct RunWorld : seed::test::SeedWorld {
    base::ManualClock manual{kStart};
    testing::TestCa ca;
    testing::FakeControlPlane cp{ca};
    FakeSync sync;

    RunWorld() {
        clock::use_manual_clock(&manual);
        cp.set_seed(seed::test::seed_document(
                        json::array({seed::test::seed_entry("东京", "198.51.100.1", 8388, "pw-1")})),
                    "\"e1\"");
        Environment e;
        e.seed_fetch = seed::test::fetch_from(cp.base_url() + "/v1/seed", ca, std::chrono::seconds(2));
        e.public_fetch = seed::test::fetch_from(cp.base_url() + "/nothing", ca, std::chrono::seconds(2));
        e.servers_sync = sync.seam();
        e.secrets = &secrets;
        install_environment(std::move(e));
        sign_out();
    }
    ~RunWorld() {
        install_environment({});
        clock::use_manual_clock(nullptr);
        sign_out();
    }
    static void sign_in() {
        control_plane::test::ensure_secret_store();
        const std::string day_ahead = base::format_rfc3339(base::now_ms() + 86'400'000);
        ASSERT_TRUE(control_plane::auth::store_device(
            control_plane::auth::StoredDevice{"dev_nr", "secret", "acc_nr"}));
        ASSERT_TRUE(control_plane::auth::store_tokens(control_plane::auth::TokenSet{
            "acc_nr", "dev_nr", "at", day_ahead, "rt", day_ahead, "email", std::string("a@example.com")}));
        ASSERT_TRUE(control_plane::auth::account_state().logged_in);
    }
    static void sign_out() {
        control_plane::test::ensure_secret_store();
        (void)secrets::delete_secret(control_plane::auth::kTokensEntry);
    }
    void set(std::string_view key, std::string_view value) {
        auto conn = db->conn();
        ASSERT_TRUE(store::settings::set(*conn, key, value));
    }
    std::optional<std::string> get(std::string_view key) {
        auto conn = db->conn();
        return store::settings::get(*conn, key).value();
    }
    // "source/phase" of every progress event, in order.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& p : events.named("node-refresh-progress"))
            out.push_back(p["source"].get<std::string>() + "/" + p["phase"].get<std::string>());
        return out;
    }
    Report scheduled() { return run_all(*db, true, false); }
    Report manual_run() { return run_all(*db, false, false); }
};

TEST(NodeRefreshRun, AManualRunReportsEveryClassWithItsProgress) {
    RunWorld w;
    w.sign_in();
    const Report r = w.manual_run();
    const json report = r.to_json();
    EXPECT_EQ(report["trigger"], "manual");
    EXPECT_EQ(report["servers"]["state"], "unchanged");
    EXPECT_EQ(report["seed"]["state"], "updated");
    EXPECT_EQ(report["seed"]["node_count"], 1);
    EXPECT_EQ(report["community"]["state"], "skipped");
    EXPECT_EQ(report["community"]["reason"], "not_consented");
    EXPECT_EQ(report["subscriptions"]["reason"], "no_subscriptions");
    EXPECT_EQ(report["subscriptions"]["items"], json::array());
    EXPECT_EQ(w.free_nodes().size(), 1u);
    EXPECT_EQ(w.progress(),
              (std::vector<std::string>{"servers/started", "servers/finished", "seed/started",
                                        "seed/finished", "community/finished", "subscriptions/finished"}));
    for (const auto& p : w.events.named("node-refresh-progress")) {
        EXPECT_EQ(p["run_id"], r.run_id);
        EXPECT_EQ(p["trigger"], "manual");
    }
    // The kept own-server result records when and for which session it was made.
    EXPECT_EQ(w.get(keys::NODE_REFRESH_SERVERS_CHECKED_AT), std::to_string(kStart));
    EXPECT_EQ(w.get(keys::NODE_REFRESH_SERVERS_EPOCH),
              std::to_string(control_plane::auth::SESSION_EPOCH.load()));
    EXPECT_FALSE(current_run_id());
}

TEST(NodeRefreshRun, ASecondRunWhileOneIsInProgressAnswersAtOnceInFlight) {
    RunWorld w;
    w.cp.hold_seed();
    auto first = std::async(std::launch::async, [&] { return w.manual_run(); });
    ASSERT_TRUE(w.cp.wait_seed_held(1, std::chrono::seconds(10)));
    const Report second = w.manual_run();
    w.cp.release_seed();
    const Report done = first.get();
    EXPECT_EQ(second.run_id, done.run_id);
    EXPECT_EQ(second.started_at, second.finished_at);
    for (const auto* c :
         {&second.servers.result, &second.seed, &second.community, &second.subscriptions.result}) {
        EXPECT_EQ(c->state, "skipped");
        EXPECT_EQ(c->reason, "in_flight");
    }
    EXPECT_EQ(done.seed.state, "updated");
    EXPECT_EQ(w.cp.count("/v1/seed"), 1u);
    EXPECT_EQ(done.servers.result.reason, "signed_out");
}

TEST(NodeRefreshRun, ASwitchedOffClassIsSkippedWithOneFinishedEvent) {
    RunWorld w;
    ASSERT_TRUE(set_switch(*w.db, keys::NODE_REFRESH_SEED_ENABLED, false));
    EXPECT_EQ(w.get(keys::NODE_REFRESH_SEED_ENABLED), "0");
    const Report r = w.manual_run();
    EXPECT_EQ(r.seed.state, "skipped");
    EXPECT_EQ(r.seed.reason, "disabled");
    EXPECT_EQ(w.cp.count("/v1/seed"), 0u);
    std::vector<std::string> seed_events;
    for (const auto& e : w.progress())
        if (e.starts_with("seed/"))
            seed_events.push_back(e);
    EXPECT_EQ(seed_events, std::vector<std::string>{"seed/finished"});
}

TEST(NodeRefreshRun, ScheduledRunsFetchOnlyWhenAWholeIntervalHasPassed) {
    RunWorld w;
    w.set(keys::SERVER_SYNC_INTERVAL_MINUTES, "120");
    EXPECT_EQ(w.scheduled().seed.state, "updated");
    EXPECT_EQ(w.cp.count("/v1/seed"), 1u);

    w.events.clear();
    w.manual.advance_ms(119 * kMinute);
    const Report quiet = w.scheduled();
    EXPECT_EQ(w.cp.count("/v1/seed"), 1u);
    EXPECT_TRUE(w.events.all().empty());
    EXPECT_EQ(quiet.seed.reason, "disabled");
    EXPECT_FALSE(quiet.seed.attempted);
    // Signed out, the own servers are passed over without a word.
    EXPECT_EQ(quiet.servers.result.state, "skipped");
    EXPECT_EQ(w.sync.calls(), 0);

    w.manual.advance_ms(kMinute);
    EXPECT_EQ(w.scheduled().seed.state, "unchanged");
    ASSERT_EQ(w.cp.count("/v1/seed"), 2u);
    const auto& sent = w.cp.server().requests();
    EXPECT_EQ(sent.back().header("If-None-Match"), "\"e1\"");

    w.events.clear();
    w.set(keys::SERVER_SYNC_INTERVAL_MINUTES, "0");
    w.manual.advance_ms(1'440 * kMinute);
    const Report off = w.scheduled();
    EXPECT_EQ(w.cp.count("/v1/seed"), 2u);
    EXPECT_TRUE(w.events.all().empty());
    EXPECT_EQ(off.seed.reason, "in_flight");
}

TEST(NodeRefreshRun, OwnServersRunForANewSessionAndKeepOnlyResultsOfTheSessionTheyRanUnder) {
    RunWorld w;
    w.sign_in();
    w.set(keys::SERVER_SYNC_INTERVAL_MINUTES, "120");
    w.set(keys::NODE_REFRESH_SERVERS_CHECKED_AT, std::to_string(kStart));
    w.set(keys::NODE_REFRESH_SERVERS_EPOCH, std::to_string(control_plane::auth::SESSION_EPOCH.load() + 1));
    EXPECT_EQ(w.scheduled().servers.result.state, "unchanged");
    EXPECT_EQ(w.sync.calls(), 1);

    // Signed out while the sync runs: its result is dropped and nothing is recorded.
    w.set(keys::NODE_REFRESH_SERVERS_CHECKED_AT, "1");
    w.sync.hold();
    auto held = std::async(std::launch::async, [&] { return w.manual_run(); });
    // Let go whatever happens, before the run is waited for.
    const auto let_go = base::make_scope_guard([&] { w.sync.release(); });
    ASSERT_TRUE(w.sync.wait_waiting());
    w.sign_out();
    w.sync.release();
    const Report dropped = held.get();
    EXPECT_EQ(dropped.servers.result.state, "skipped");
    EXPECT_EQ(dropped.servers.result.reason, "signed_out");
    EXPECT_EQ(w.get(keys::NODE_REFRESH_SERVERS_CHECKED_AT), "1");
}

TEST(NodeRefreshRun, AHungOwnServerSyncIsCancelledAtTheBudget) {
    RunWorld w;
    clock::use_manual_clock(&w.manual, std::chrono::milliseconds(200));
    w.sign_in();
    w.sync.hang();
    const Report r = w.manual_run();
    EXPECT_EQ(r.servers.result.state, "offline");
    EXPECT_EQ(r.servers.result.reason, "timeout");
    const auto finished = w.events.named("node-refresh-progress");
    ASSERT_FALSE(finished.empty());
    EXPECT_EQ(finished[1]["source"], "servers");
    EXPECT_EQ(finished[1]["state"], "offline");
}

TEST(NodeRefreshRun, SubscriptionsAreRefreshedTogetherAndReportedInTheirOrder) {
    RunWorld w;
    const auto link = [](const std::string& name, const std::string& server) {
        return community_nodes::test::ss_link(name, server, 8388, "pw-" + name) + "\n";
    };
    const community_nodes::Env env{w.db.get(), &w.secrets, &seed::page_events()};
    std::vector<std::string> ids;
    for (const std::string name : {"a", "b", "c"}) {
        const std::string server = name == "a"   ? "198.51.100.11"
                                   : name == "b" ? "198.51.100.12"
                                                 : "198.51.100.13";
        auto made = subscriptions::create_with(
            env, "https://" + name + ".example.com/list", name,
            [&](const std::string&, const std::optional<std::string>&)
                -> base::Result<community_nodes::FetchResponse, std::string> {
                return community_nodes::FetchResponse{200, link(name, server), "\"v1\""};
            });
        ASSERT_TRUE(made) << made.error().code;
        ids.push_back((*made)["id"].get<std::string>());
    }
    Environment e = environment();
    e.public_fetch =
        [&](const std::string& url,
            const std::optional<std::string>&) -> base::Result<community_nodes::FetchResponse, std::string> {
        if (url.starts_with("https://a."))
            return community_nodes::FetchResponse{304, "", "\"v1\""};
        if (url.starts_with("https://b."))
            return community_nodes::FetchResponse{200, link("b2", "198.51.100.22"), "\"v2\""};
        return base::err(std::string("远程返回 HTTP 500 Internal Server Error"));
    };
    install_environment(std::move(e));

    std::vector<std::string> listed;
    {
        auto conn = w.db->conn();
        const auto subs = store::subscriptions::list(*conn);
        ASSERT_TRUE(subs);
        for (const auto& sub : *subs)
            listed.push_back(sub.id);
    }
    const SubscriptionsResult r = w.manual_run().subscriptions;
    EXPECT_EQ(r.result.state, "updated");
    std::map<std::string, ClassResult> by_id;
    std::vector<std::string> order;
    for (const auto& item : r.items) {
        order.push_back(item.subscription_id);
        by_id[item.subscription_id] = item.result;
    }
    EXPECT_EQ(order, listed);
    EXPECT_EQ(by_id[ids[0]].state, "unchanged");
    EXPECT_EQ(by_id[ids[1]].state, "updated");
    EXPECT_EQ(by_id[ids[1]].added, 1);
    EXPECT_EQ(by_id[ids[1]].removed, 1);
    EXPECT_NE(by_id[ids[2]].state, "updated");
    EXPECT_NE(by_id[ids[2]].state, "unchanged");
}

}  // namespace
}  // namespace tolm::node_refresh
