/*
 * Checks the state steps against a real RuntimeManager whose inner state is filled in by hand, so
 * no core process is started. A test subscribes first, calls a step, then drains the receiver and
 * compares the events with the stored state. The fixture runs as generation 3, which makes 2 a
 * stale launch and 4 one that does not exist yet. The steps take the inner lock themselves, so a
 * test must not hold a guard on it while it calls one.
 */
#include "src/supervisor/manager_transitions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/temp_home.hpp"

namespace tolm::runtime {
namespace {

using namespace std::chrono_literals;

// Two calls with the same node give equal plans, which lets a test compare a returned copy with a
// fresh one. The paths are only text here; nothing is read or run from them.
StartPlan plan_for(std::string node) {
    StartPlan p;
    p.version = "1.14.4";
    p.binary = "/opt/tolm/runtime/1.14.4/sing-box";
    p.config = "/home/a/.tolm/profiles/cfg-1.json";
    p.controller = "127.0.0.1:9090";
    p.secret = "s";
    p.config_id = "cfg-1";
    p.config_name = "Home";
    p.node_id = std::move(node);
    p.node_name = "Tokyo";
    p.route_region = "cn";
    p.mixed_port = 7890;
    return p;
}

// A supervisor whose launch of generation 3 runs with everything a running launch records.
class Transitions : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = RuntimeManager::make(RuntimeConfig::make(dir.path()));
        // Held until SetUp returns. The fields are written directly, so pid 4242 stands for no
        // child of this test.
        auto inner = manager->inner.lock();
        inner->generation = 3;
        inner->state = RuntimeState::Running;
        inner->plan = plan_for("n-1");
        inner->pid = 4242;
        inner->started_at = std::chrono::steady_clock::now();
        inner->connected_since = now_iso();
        inner->upstream_version = "1.14.4";
        inner->health.exit_ip = "203.0.113.9";
        inner->direct_ip = "198.51.100.7";
        inner->latency_ms = 80;
        inner->node_latency_ms = 90;
        inner->restart_count = 2;
        inner->config_hash = "sha256:" + std::string(64, 'a');
        // An error from earlier in the run: it shows that a stale fail does not overwrite it and
        // that an idle event does not carry it.
        inner->last_error = RuntimeErrorInfo::make("RUNTIME_EXITED", "process exited with exit status: 1");
    }

    // Does not wait for events. That is enough because the steps under test publish on the test's
    // own thread before they return.
    std::vector<RuntimeEvent> drain(RuntimeEventReceiver& rx) {
        std::vector<RuntimeEvent> out;
        while (auto ev = rx.try_recv())
            out.push_back(std::move(*ev));
        return out;
    }

    testing::TempDir dir;
    std::shared_ptr<RuntimeManager> manager;
};

// Covers both guards: the one in transition, and the one in fail that has to return before the
// error is recorded. The unchanged message proves the second.
TEST_F(Transitions, StaleGenerationChangesAndPublishesNothing) {
    auto rx = manager->subscribe();
    transition(manager, 2, RuntimeState::Failed, RuntimeEventKind::Crash, "old");
    fail(manager, 2, "RUNTIME_EXITED", "old failure");
    EXPECT_TRUE(drain(rx).empty());
    auto inner = manager->inner.lock();
    EXPECT_EQ(inner->state, RuntimeState::Running);
    EXPECT_EQ(inner->last_error->message, "process exited with exit status: 1");
    EXPECT_TRUE(inner->plan.has_value());
}

TEST_F(Transitions, ActiveTransitionCarriesPidAndVersionAndKeepsTheRun) {
    auto rx = manager->subscribe();
    transition(manager, 3, RuntimeState::Degraded, RuntimeEventKind::HealthFail, "clash api down");
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);  // no health event outside idle and failed
    const auto* p = events[0].as_state_changed();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->from, RuntimeState::Running);
    EXPECT_EQ(p->to, RuntimeState::Degraded);
    EXPECT_EQ(p->event, RuntimeEventKind::HealthFail);
    EXPECT_EQ(p->reason, "clash api down");
    EXPECT_EQ(p->pid, 4242u);
    EXPECT_EQ(p->upstream_version, "1.14.4");
    EXPECT_FALSE(p->error.has_value());
    EXPECT_EQ(p->snapshot.node_id, "n-1");
    // Holds because transition stores the instant before it takes the snapshot, both under one
    // lock.
    EXPECT_EQ(manager->inner.lock()->last_transition_at, p->snapshot.last_transition_at);
}

// Uses two subscriptions to see the order. The hook drains its own receiver, so what it finds is
// what had been published by then, while rx still holds the full sequence for the checks
// afterwards.
TEST_F(Transitions, FailPublishesErrorThenCallsHookOnceThenPublishesHealth) {
    auto rx = manager->subscribe();
    auto during_hook = manager->subscribe();
    int hook_calls = 0;
    std::vector<RuntimeEvent> seen_by_hook;
    manager->set_terminal_failure_hook([&] {
        ++hook_calls;
        seen_by_hook = drain(during_hook);
    });

    fail(manager, 3, "RUNTIME_EXITED", "gave up after 3 restarts");

    EXPECT_EQ(hook_calls, 1);
    // One event at hook time: the state event is out and the health event is not yet.
    ASSERT_EQ(seen_by_hook.size(), 1u);
    EXPECT_NE(seen_by_hook[0].as_state_changed(), nullptr);

    auto events = drain(rx);
    ASSERT_EQ(events.size(), 2u);
    const auto* p = events[0].as_state_changed();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->to, RuntimeState::Failed);
    EXPECT_EQ(p->event, RuntimeEventKind::Crash);
    EXPECT_EQ(p->reason, "gave up after 3 restarts");
    EXPECT_FALSE(p->pid.has_value());
    // SetUp stored "1.14.4" and ending a run does not reset it, so the version is missing only
    // because failed is not an active state.
    EXPECT_FALSE(p->upstream_version.has_value());
    ASSERT_TRUE(p->error.has_value());
    EXPECT_EQ(p->error->code, "RUNTIME_EXITED");
    EXPECT_EQ(p->error->message, "gave up after 3 restarts");
    // fail supplies just the code and the message; the remaining members are what
    // RuntimeErrorInfo::make fills in.
    EXPECT_EQ(p->error->contract_version, "2.8.0");
    EXPECT_FALSE(p->error->retryable);
    EXPECT_TRUE(p->error->details.is_null());
    EXPECT_EQ(p->error->request_id, "");

    // The failed snapshot forgets the run but keeps what explains it.
    const RuntimeStatus& s = p->snapshot;
    // The optionals are joined with "or", so one that still holds a value is enough to fail the
    // line.
    EXPECT_FALSE(s.config_id || s.config_name || s.node_id || s.node_name || s.mixed_port || s.route_region);
    EXPECT_FALSE(s.pid || s.uptime_seconds || s.health.exit_ip || s.direct_ip || s.connected_since);
    EXPECT_EQ(s.last_error, p->error);
    EXPECT_EQ(s.restart_count, 2u);
    EXPECT_EQ(s.config_hash, "sha256:" + std::string(64, 'a'));

    const auto* h = events[1].as_health_changed();
    ASSERT_NE(h, nullptr);
    // The health is read after the run's fields were dropped, so the event must not repeat the
    // address or latencies from SetUp.
    EXPECT_FALSE(h->health.exit_ip.has_value());
    EXPECT_FALSE(h->latency_ms || h->node_latency_ms);

    auto inner = manager->inner.lock();
    EXPECT_FALSE(inner->plan || inner->pid || inner->started_at || inner->latency_ms ||
                 inner->node_latency_ms);
}

// The error from SetUp is still stored at this point, yet the event has to leave it out: only a
// move to failed carries an error.
TEST_F(Transitions, IdlePublishesStateWithoutErrorAndHealthButNoHook) {
    auto rx = manager->subscribe();
    int hook_calls = 0;
    manager->set_terminal_failure_hook([&] { ++hook_calls; });
    transition(manager, 3, RuntimeState::Idle, RuntimeEventKind::Stopped, std::nullopt);
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 2u);
    const auto* p = events[0].as_state_changed();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->to, RuntimeState::Idle);
    EXPECT_FALSE(p->error.has_value());
    EXPECT_FALSE(p->pid.has_value());
    EXPECT_NE(events[1].as_health_changed(), nullptr);
    EXPECT_EQ(hook_calls, 0);
}

// The phrase may stand anywhere in the message; a message without it, the empty one included, gets
// the general code.
TEST_F(Transitions, RecordErrorPicksTheCodeFromTheMessage) {
    struct Case {
        std::string message;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"startup timed out after 10000 ms", "RUNTIME_START_TIMEOUT"},
        {"process exited with exit status: 1", "RUNTIME_EXITED"},
        {"", "RUNTIME_EXITED"},
    };
    auto rx = manager->subscribe();
    for (const auto& c : cases) {
        // A stale generation does not matter here.
        manager->inner.lock()->generation += 1;
        record_error(manager, c.message);
        auto inner = manager->inner.lock();
        ASSERT_TRUE(inner->last_error.has_value());
        EXPECT_EQ(inner->last_error->code, c.code) << c.message;
        EXPECT_EQ(inner->last_error->message, c.message);
        EXPECT_EQ(inner->last_error->request_id, "");
        // last_error takes the same lock, so the guard is let go here instead of at the end of the
        // loop body.
        inner.unlock();
        EXPECT_EQ(last_error(manager), c.message);
    }
    // rx was opened before the loop, so this covers all three cases.
    EXPECT_TRUE(drain(rx).empty());
}

// Generations are compared for equality, not order: 4 is refused just as 2 is. A requested stop
// then refuses 3 as well, although its plan is still held.
TEST_F(Transitions, CurrentOnlyWithSameGenerationAndNoStopRequest) {
    EXPECT_TRUE(is_current(manager, 3));
    EXPECT_FALSE(is_current(manager, 2));
    EXPECT_EQ(plan_of(manager, 3), plan_for("n-1"));
    EXPECT_FALSE(plan_of(manager, 4).has_value());

    manager->inner.lock()->stop_requested = true;
    for (std::uint64_t g : {2u, 3u, 4u}) {
        EXPECT_FALSE(is_current(manager, g));
        EXPECT_FALSE(plan_of(manager, g).has_value());
    }

    // Stored although a stop is requested, since this step looks at neither the generation nor the
    // stop flag.
    set_restart_count(manager, 7);
    EXPECT_EQ(manager->inner.lock()->restart_count, 7u);
}

// A new supervisor has generation 0 and no stop request, so 0 counts as current. plan_of is empty
// here because no plan is held, not because the launch is stale.
TEST(TransitionsIdle, NothingRecordedGivesNoErrorAndNoPlan) {
    testing::TempDir dir;
    auto manager = RuntimeManager::make(RuntimeConfig::make(dir.path()));
    EXPECT_FALSE(last_error(manager).has_value());
    EXPECT_TRUE(is_current(manager, 0));
    EXPECT_FALSE(plan_of(manager, 0).has_value());
}

}  // namespace
}  // namespace tolm::runtime
