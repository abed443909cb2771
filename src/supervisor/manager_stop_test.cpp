#include "src/supervisor/manager_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "src/supervisor/manager_probe.hpp"
#include "src/supervisor/manager_start.hpp"
#include "src/supervisor/manager_transitions.hpp"
#include "src/supervisor/pidfile.hpp"
#include "src/supervisor/process_test_support.hpp"

namespace tolm::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using process::test::ScopedEnv;
using process::test::StandinLaunch;

// Takes what is already queued and ends at the first empty read. The tests can use it without
// waiting because a stop has published its events by the time it returns.
std::vector<RuntimeEvent> drain(RuntimeEventReceiver& rx) {
    std::vector<RuntimeEvent> out;
    while (auto ev = rx.try_recv())
        out.push_back(std::move(*ev));
    return out;
}

// A supervisor in a temporary data directory whose run (generation 5) is a real stand-in core, stored the
// way the launch engine stores it: child handle, pid, plan, runtime.pid.
class StopTest : public ::testing::Test {
  protected:
    // Called by each test rather than by a SetUp, since the grace period has to be in the config
    // before the manager is made from it.
    void make_manager(std::chrono::milliseconds grace = 5s) {
        auto config = RuntimeConfig::make(home.path());
        config.stop_grace = grace;
        manager = RuntimeManager::make(config);
    }

    // Two calls give equal plans, so a test can compare the stored plan with a fresh one.
    StartPlan plan() const {
        StartPlan p;
        p.version = "1.14.4";
        p.binary = launch.spec().binary;
        p.config = launch.spec().config;
        p.work_dir = launch.spec().work_dir;
        p.log = launch.spec().log;
        p.config_id = "cfg-1";
        p.node_id = "n-1";
        p.mixed_port = 7890;
        return p;
    }

    // Starts the core and records it as the running launch; 0 when it could not be started.
    std::uint32_t run_core(RuntimeState state = RuntimeState::Running, bool wait_started = true) {
        auto child = process::spawn(launch.spec());
        EXPECT_TRUE(child.has_value());
        // A plain EXPECT and a return of 0, because the ASSERT macros only work in functions that
        // return nothing. Callers turn the 0 into a fatal failure with ASSERT_NE.
        if (!child)
            return 0;
        // Read while the handle is still here; further down it is moved into the inner state.
        const auto pid = static_cast<std::uint32_t>(*child->pid());
        // Switched off for a core that is told to exit at once, where the test looks for the exit
        // and not for a started core.
        if (wait_started) {
            EXPECT_TRUE(launch.wait_started()) << launch.log();
        }
        record_running_pid(*manager, plan(), pid);
        auto inner = manager->inner.lock();
        // A fixed number lets the tests name generations outright: 5 is this run, and 6 is what a
        // stop leaves behind.
        inner->generation = 5;
        inner->state = state;
        inner->child = std::move(*child);
        inner->pid = pid;
        inner->plan = plan();
        // From here on the fields get values that differ from empty ones, so that a test can tell
        // a field the stop cleared from one it kept.
        inner->started_at = std::chrono::steady_clock::now();
        inner->connected_since = now_iso();
        inner->upstream_version = "1.14.4";
        inner->health.exit_ip = "203.0.113.9";
        inner->traffic = nlohmann::json{{"up", 1}, {"down", 2}};
        inner->connections = 3;
        inner->latency_ms = 40;
        inner->restart_count = 1;
        inner->config_hash = "sha256:" + std::string(64, 'b');
        inner->system_proxy_enabled = true;
        return pid;
    }

    fs::path pid_file() const { return home.path() / kRuntimePidFile; }

    // The three events of a stop, in order.
    void expect_stop_events(std::vector<RuntimeEvent> events, RuntimeState from,
                            std::optional<std::uint32_t> pid_while_stopping) {
        // A failed ASSERT leaves only this helper, not the test that called it; it is here to keep
        // the indexing below within the three events.
        ASSERT_EQ(events.size(), 3u);
        const auto* req = events[0].as_state_changed();
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->from, from);
        EXPECT_EQ(req->to, RuntimeState::Stopping);
        EXPECT_EQ(req->event, RuntimeEventKind::StopReq);
        // One check for four optional fields: it fails as soon as one of them is set.
        EXPECT_FALSE(req->pid || req->upstream_version || req->reason || req->error);
        EXPECT_EQ(req->snapshot.state, RuntimeState::Stopping);
        // The snapshot taken while stopping still names the process being ended; a run without a
        // recorded pid passes nullopt here.
        EXPECT_EQ(req->snapshot.pid, pid_while_stopping);

        const auto* done = events[1].as_state_changed();
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->from, RuntimeState::Stopping);
        EXPECT_EQ(done->to, RuntimeState::Idle);
        EXPECT_EQ(done->event, RuntimeEventKind::Stopped);
        EXPECT_FALSE(done->pid || done->upstream_version || done->reason || done->error);
        EXPECT_EQ(done->snapshot.state, RuntimeState::Idle);

        // The health event comes last, when the run's live figures have already been dropped, so
        // subscribers see empty values and not the last ones measured.
        const auto* health = events[2].as_health_changed();
        ASSERT_NE(health, nullptr);
        EXPECT_FALSE(health->traffic || health->connections || health->latency_ms || health->node_latency_ms);
        EXPECT_FALSE(health->health.exit_ip.has_value());
    }

    // Members are destroyed in reverse order, so the fixture lets go of the manager before the
    // directory it works in is removed.
    testing::TempDir home;
    StandinLaunch launch;
    std::shared_ptr<RuntimeManager> manager;
};

// With nothing running, a stop drops the plan and leaves the rest alone: generation 2 stays
// current, the pid file stays on disk and no event is sent.
TEST_F(StopTest, IdleStopOnlyForgetsThePlan) {
    make_manager();
    {
        auto inner = manager->inner.lock();
        inner->plan = plan();
        inner->generation = 2;
        // A date that no transition during the test could produce, so the comparison at the end
        // shows whether one was recorded.
        inner->last_transition_at = "2026-01-01T00:00:00.000Z";
    }
    std::ofstream(pid_file()) << "{}";
    auto rx = manager->subscribe();

    auto result = stop(manager);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->state, RuntimeState::Idle);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_FALSE(current_plan(manager).has_value());
    EXPECT_TRUE(fs::exists(pid_file()));
    EXPECT_TRUE(is_current(manager, 2));
    EXPECT_EQ(manager->inner.lock()->last_transition_at, "2026-01-01T00:00:00.000Z");
}

TEST_F(StopTest, StopsARunningCoreWithEventsAndKeepsWhatExplainsTheRun) {
    make_manager();
    const auto pid = run_core();
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(fs::exists(pid_file()));

    const RuntimeStatus running = status(manager);
    EXPECT_EQ(running.state, RuntimeState::Running);
    EXPECT_EQ(running.pid, pid);
    EXPECT_EQ(running.config_id, "cfg-1");

    auto rx = manager->subscribe();
    // Taken before the stop, so that a wake-up sent during it counts as later than the ticket. The
    // wait of 0 ms afterwards then only asks whether that happened.
    const auto ticket = manager->wake.ticket();
    auto result = stop(manager);
    ASSERT_TRUE(result.has_value());

    EXPECT_TRUE(manager->wake.wait_since(ticket, 0ms));  // the run's waiting tasks were woken
    expect_stop_events(drain(rx), RuntimeState::Running, pid);
    // Checked straight after the stop returned: the process has to be gone by then, not just
    // signalled.
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_FALSE(fs::exists(pid_file()));

    const RuntimeStatus& s = *result;
    EXPECT_EQ(s, status(manager));
    EXPECT_EQ(s.state, RuntimeState::Idle);
    // What described the live run is cleared, while the restart count, the config hash and the
    // proxy flag checked next outlive it.
    EXPECT_FALSE(s.pid || s.uptime_seconds || s.config_id || s.node_id || s.connected_since || s.traffic);
    EXPECT_FALSE(s.health.exit_ip.has_value());
    EXPECT_EQ(s.restart_count, 1u);
    EXPECT_EQ(s.config_hash, "sha256:" + std::string(64, 'b'));
    EXPECT_TRUE(s.system_proxy_enabled);
    EXPECT_FALSE(current_plan(manager).has_value());

    // No task of the stopped run, nor any other generation, is current until a start.
    for (std::uint64_t g : {5u, 6u, 7u})
        EXPECT_FALSE(is_current(manager, g));
    // The stop moved the generation from 5 to 6, yet the loop above found 6 not current either, so
    // a matching number alone is not enough after a stop.
    EXPECT_EQ(manager->inner.lock()->generation, 6u);
    EXPECT_FALSE(manager->inner.lock()->child.has_value());
}

// The application's last stop: the run ends as in any stop, and neither core starts again until the quit is
// called off, however late a connect or a speed test asks.
TEST_F(StopTest, AClosedSupervisorStartsNeitherCoreUntilReopened) {
    make_manager();
    const auto pid = run_core();
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(close(manager));
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_EQ(status(manager).state, RuntimeState::Idle);

    // The refusal comes back as an error value and leaves the state at Idle; it does not count as
    // a failed launch.
    auto run = start(manager, plan());
    ASSERT_FALSE(run);
    EXPECT_EQ(std::string(run.error().code()), "PRECONDITION_FAILED");
    EXPECT_EQ(run.error().display(), closed_error().display());
    EXPECT_EQ(status(manager).state, RuntimeState::Idle);
    auto probe = start_probe(manager, plan());
    ASSERT_FALSE(probe);
    // Compared with closed_error() itself, so the run and the probe have to refuse with the same
    // message and the wording is not repeated here.
    EXPECT_EQ(probe.error().display(), closed_error().display());
    EXPECT_FALSE(manager->probe.lock()->has_value());

    reopen(manager);
    ASSERT_TRUE(start_probe(manager, plan()));
    EXPECT_TRUE(manager->probe.lock()->has_value());
    // Ends the probe core that the reopened supervisor was allowed to start.
    stop_probe(manager);
}

TEST_F(StopTest, CoreIgnoringSigtermIsKilledAfterTheGracePeriod) {
    // Must come before run_core, because a child gets its environment when it is spawned.
    ScopedEnv ignore("TOLM_STANDIN_IGNORE_SIGTERM", "1");
    // A short grace keeps the test quick: SIGTERM has no effect here, so the stop has to sit out
    // the full 300 ms before it kills.
    make_manager(300ms);
    const auto pid = run_core();
    ASSERT_NE(pid, 0u);
    auto rx = manager->subscribe();

    auto result = stop(manager);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->state, RuntimeState::Idle);
    expect_stop_events(drain(rx), RuntimeState::Running, pid);
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(StopTest, ExitedCoreReportsWhyAndStillStopsCleanly) {
    make_manager();
    // No core was started yet, so there is no handle to ask, and that counts as a reason too.
    EXPECT_EQ(child_exit_reason(manager), "process handle is missing");

    ScopedEnv exit_code("TOLM_STANDIN_EXIT_CODE", "3");
    const auto pid = run_core(RuntimeState::Running, /*wait_started=*/false);
    ASSERT_NE(pid, 0u);

    std::optional<std::string> reason;
    // No reason means that the child still runs, so this asks again every 20 ms until the exit
    // shows up or 30 s have passed.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !reason && std::chrono::steady_clock::now() < until;) {
        reason = child_exit_reason(manager);
        if (!reason)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reason, "process exited with exit status: 3");
    EXPECT_TRUE(manager->inner.lock()->child.has_value());  // polled in place

    auto rx = manager->subscribe();
    auto result = stop(manager);
    ASSERT_TRUE(result.has_value());
    // The reaped child has no pid any more; the record of it goes.
    expect_stop_events(drain(rx), RuntimeState::Running, pid);
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(StopTest, ChildExitReasonIsNothingWhileTheCoreRuns) {
    make_manager();
    ASSERT_NE(run_core(), 0u);
    // An empty answer means running; a missing handle would have given a text instead.
    EXPECT_FALSE(child_exit_reason(manager).has_value());
    ASSERT_TRUE(stop(manager).has_value());
}

TEST_F(StopTest, StopIfPidStopsOnlyTheRecordedProcess) {
    make_manager();
    const auto pid = run_core();
    ASSERT_NE(pid, 0u);
    auto rx = manager->subscribe();

    // The result has two layers: the outer one tells whether the call failed, the inner one
    // whether a stop took place. A pid that does not match gives a success with nothing inside.
    auto skipped = stop_if_pid(manager, pid + 1);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_FALSE(skipped->has_value());
    EXPECT_TRUE(drain(rx).empty());
    // The skipped call must not have touched the generation, or the tasks of the running core
    // would take themselves for outdated.
    EXPECT_TRUE(is_current(manager, 5));
    EXPECT_TRUE(process::pid_exists(pid));

    auto stopped = stop_if_pid(manager, pid);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_TRUE(stopped->has_value());
    EXPECT_EQ((*stopped)->state, RuntimeState::Idle);
    expect_stop_events(drain(rx), RuntimeState::Running, pid);
    EXPECT_FALSE(process::pid_exists(pid));

    // Idle now: no process id to match.
    auto again = stop_if_pid(manager, pid);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

TEST_F(StopTest, StopFromFailedWithoutChildPublishesBothTransitions) {
    make_manager();
    {
        auto inner = manager->inner.lock();
        inner->generation = 5;
        inner->state = RuntimeState::Failed;
        inner->last_error = RuntimeErrorInfo::make("RUNTIME_EXITED", "gave up");
    }
    // Stands for a record left on disk although no child is held; a stop from Failed removes it,
    // unlike one from Idle.
    std::ofstream(pid_file()) << "{}";
    auto rx = manager->subscribe();
    auto result = stop(manager);
    ASSERT_TRUE(result.has_value());
    expect_stop_events(drain(rx), RuntimeState::Failed, std::nullopt);
    // The error that ended the run is kept through the stop, so that a later status can still
    // explain it.
    EXPECT_EQ(result->last_error->message, "gave up");
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(StopTest, KillChildTerminatesWithoutTouchingTheState) {
    make_manager();
    const auto pid = run_core(RuntimeState::Starting);
    ASSERT_NE(pid, 0u);
    const std::string transition_at = manager->inner.lock()->last_transition_at;
    auto rx = manager->subscribe();

    // Ends the process and removes its record, but leaves state, stored pid and generation as they
    // were; only the handle is gone afterwards.
    kill_child(manager);
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(drain(rx).empty());
    {
        auto inner = manager->inner.lock();
        EXPECT_EQ(inner->state, RuntimeState::Starting);
        EXPECT_EQ(inner->pid, pid);
        EXPECT_EQ(inner->generation, 5u);
        // A set flag would make the supervision loop and set_traffic_if_live treat the launch as
        // being stopped.
        EXPECT_FALSE(inner->stop_requested);
        EXPECT_EQ(inner->last_transition_at, transition_at);
        EXPECT_FALSE(inner->child.has_value());
    }
    kill_child(manager);  // nothing held: nothing to do
    EXPECT_EQ(child_exit_reason(manager), "process handle is missing");
}

TEST_F(StopTest, AStopWaitsForALaunchStillSpawning) {
    // A launch that looked at the generation just before the stop may spawn its core after the stop took the
    // handle; the stop returns only once that launch has ended its orphan and said so.
    make_manager();
    ASSERT_NE(run_core(RuntimeState::Starting), 0u);
    // Plays one launch that is still between its generation check and its spawn. The guard is a
    // temporary, so the lock is free again at the end of the statement.
    manager->inner.lock()->launching = 1;
    // Atomic because the stopping thread writes it while this one reads it.
    std::atomic<bool> returned{false};
    std::jthread stopping([&] {
        EXPECT_TRUE(stop(manager).has_value());
        returned = true;
    });
    // Gives the stop time to end the core and reach its wait. It must not have returned by then,
    // and the state must still be Stopping.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(status(manager).state, RuntimeState::Stopping);
    // The count goes down first and the wake-up follows, so that the woken stop finds 0.
    --manager->inner.lock()->launching;
    manager->wake.notify_waiters();
    // The final state is only settled once the stop has returned, hence the join before the check.
    stopping.join();
    EXPECT_EQ(status(manager).state, RuntimeState::Idle);
}

TEST_F(StopTest, SystemProxyFlagShowsInLaterStatusesWithoutAnEvent) {
    make_manager();
    auto rx = manager->subscribe();
    const std::string transition_at = status(manager).last_transition_at;
    set_system_proxy_enabled(manager, true);
    EXPECT_TRUE(status(manager).system_proxy_enabled);
    set_system_proxy_enabled(manager, false);
    EXPECT_FALSE(status(manager).system_proxy_enabled);
    // The flag is no state change, so the transition time stays as it was.
    EXPECT_EQ(status(manager).last_transition_at, transition_at);
    EXPECT_TRUE(drain(rx).empty());
}

TEST_F(StopTest, CurrentPlanWithinGivesUpWhileTheLockIsHeldElsewhere) {
    make_manager();
    manager->inner.lock()->plan = plan();
    // Holds the lock in a named guard, while the line above used a temporary that has already let
    // go. Were that one still held, this line would wait on its own thread.
    auto held = manager->inner.lock();
    auto late = current_plan_within(manager, 100ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), base::LockError::timed_out);
    // Released by hand, since the guard would otherwise last to the end of the test and the next
    // call would time out as well.
    held.unlock();

    auto plan_now = current_plan_within(manager, 5s);
    ASSERT_TRUE(plan_now.has_value());
    EXPECT_EQ(*plan_now, plan());
    EXPECT_EQ(current_plan(manager), plan());
}

}  // namespace
}  // namespace tolm::runtime
