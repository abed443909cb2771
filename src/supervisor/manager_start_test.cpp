#include "src/supervisor/manager_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/manager_supervise.hpp"
#include "src/supervisor/manager_test_support.hpp"
#include "src/supervisor/pidfile.hpp"
#include "src/supervisor/process.hpp"

namespace tolm::runtime {
namespace {

using namespace std::chrono_literals;
using launch_test::ScopedEnv;
using launch_test::Supervisor;

std::filesystem::path runtime_pid_path(const Supervisor& s) {
    return s.manager->config.data_dir / kRuntimePidFile;
}

// Launch settings for tests: restarts after a tenth of the product's back-off.
LaunchTimings quick_restarts() {
    LaunchTimings t;
    t.backoff_unit = 100ms;
    return t;
}

TEST(BackoffDelay, DoublesUpToThirtyTwoUnits) {
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> table = {
        {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 32s}, {7, 32s}, {40, 32s}};
    for (const auto& [restart, delay] : table)
        EXPECT_EQ(backoff_delay(restart, 1s), delay) << restart;
}

TEST(Start, ReachesRunningWithItsEventsInOrder) {
    Supervisor s;
    StartPlan plan = s.plan();
    auto started = start(s.manager, plan);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->state, RuntimeState::Running);
    ASSERT_TRUE(started->pid.has_value());
    EXPECT_EQ(started->config_id, std::optional<std::string>("cfg-1"));
    EXPECT_EQ(started->mixed_port, std::optional<std::uint16_t>(plan.mixed_port));
    EXPECT_EQ(started->upstream_version, std::optional<std::string>("1.14.4"));
    ASSERT_TRUE(started->config_hash.has_value());
    EXPECT_EQ(started->config_hash->rfind("sha256:", 0), 0u);
    EXPECT_EQ(started->restart_count, 0u);

    // The pid file names the running core.
    auto recorded = read_pid_file(runtime_pid_path(s));
    ASSERT_TRUE(recorded && recorded->has_value());
    EXPECT_EQ((*recorded)->pid, *started->pid);
    EXPECT_EQ((*recorded)->config, plan.config.string());

    // The exit address arrives through the proxy.
    EXPECT_EQ(await_exit_ip(s.manager, 30s), std::optional<std::string>(launch_test::kEchoedIp));

    s.events->drain();
    const auto& all = s.events->all();
    ASSERT_GE(all.size(), 3u);
    const auto* requested = all[0].as_state_changed();
    ASSERT_NE(requested, nullptr);
    EXPECT_EQ(requested->from, RuntimeState::Idle);
    EXPECT_EQ(requested->to, RuntimeState::Starting);
    EXPECT_EQ(requested->event, RuntimeEventKind::StartReq);
    EXPECT_FALSE(requested->pid.has_value());
    EXPECT_EQ(requested->upstream_version, std::optional<std::string>("1.14.4"));
    EXPECT_EQ(requested->snapshot.state, RuntimeState::Starting);
    const auto* first_health = all[1].as_health_changed();
    ASSERT_NE(first_health, nullptr);
    EXPECT_TRUE(first_health->health.process);
    EXPECT_TRUE(first_health->health.clash_api);
    const auto* ready = all[2].as_state_changed();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->from, RuntimeState::Starting);
    EXPECT_EQ(ready->to, RuntimeState::Running);
    EXPECT_EQ(ready->event, RuntimeEventKind::ProcessReady);
    EXPECT_EQ(ready->pid, started->pid);

    auto stopped = stop(s.manager);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, RuntimeState::Idle);
    EXPECT_FALSE(std::filesystem::exists(runtime_pid_path(s)));
    EXPECT_FALSE(process::pid_exists(*started->pid));
}

// Between the spawn and the pid's record (the moment a test build's hook holds) the launch is already on
// disk, so that a program that dies there leaves word of its core; once the pid is recorded the launch record
// goes, and a spawn that fails leaves none.
TEST(Start, TheLaunchIsRecordedBeforeItsSpawnAndGivesWayToThePid) {
    Supervisor s;
    const StartPlan plan = s.plan();
    const auto launch_path = s.manager->config.data_dir / kRuntimeLaunchFile;
    const auto hold = s.home.path() / "held";
    // Let go of the held spawn whatever happens, before the start is waited for.
    std::future<base::Result<RuntimeStatus, RuntimeError>> started;
    auto release = base::make_scope_guard([&] {
        std::error_code ignored;
        std::filesystem::remove(hold, ignored);
    });
    {
        ScopedEnv held("TOLM_TEST_HOLD_CORE_SPAWN", hold.c_str());
        started = std::async(std::launch::async, [&] { return start(s.manager, plan); });
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !std::filesystem::exists(hold) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(hold)) << "the spawn was not held";
    const auto core = std::stoul(base::read_file(hold).value());
    EXPECT_TRUE(process::pid_exists(static_cast<std::uint32_t>(core)));
    auto recorded = read_pid_file(launch_path);
    ASSERT_TRUE(recorded && recorded->has_value());
    EXPECT_EQ((*recorded)->pid, 0u);
    EXPECT_EQ((*recorded)->binary, plan.binary.string());
    EXPECT_EQ((*recorded)->config, plan.config.string());
    EXPECT_FALSE(std::filesystem::exists(runtime_pid_path(s)));

    std::filesystem::remove(hold);
    auto running = started.get();
    ASSERT_TRUE(running) << running.error().display();
    EXPECT_EQ(running->pid, std::optional<std::uint32_t>(core));
    EXPECT_FALSE(std::filesystem::exists(launch_path));
    EXPECT_EQ(read_pid_file(runtime_pid_path(s)).value()->pid, core);
    ASSERT_TRUE(stop(s.manager));

    StartPlan broken = plan;
    broken.binary = s.home.path() / "sing-box";
    std::ofstream(broken.binary) << "not a program";
    EXPECT_FALSE(start(s.manager, broken));
    EXPECT_FALSE(std::filesystem::exists(launch_path));
}

// A proxy-mode connect points the system proxy at the core after the core is up: until then "running"
// would tell a window that a page opened now goes through the core, and it would go direct.
TEST(Start, RunningWaitsForTheSystemProxyWhenThePlanAsksItTo) {
    Supervisor s;
    StartPlan plan = s.plan();
    plan.announce_running_with_system_proxy = true;
    auto started = start(s.manager, plan, quick_restarts());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->state, RuntimeState::Running);
    EXPECT_FALSE(started->system_proxy_enabled);
    s.events->drain();
    for (const auto& p : s.events->states())
        EXPECT_NE(p.to, RuntimeState::Running) << "announced before the system proxy";

    set_system_proxy_enabled(s.manager, true);
    s.events->drain();
    const auto states = s.events->states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].from, RuntimeState::Starting);
    EXPECT_EQ(states[1].to, RuntimeState::Running);
    EXPECT_EQ(states[1].event, RuntimeEventKind::ProcessReady);
    EXPECT_EQ(states[1].pid, started->pid);
    EXPECT_TRUE(states[1].snapshot.system_proxy_enabled);
    EXPECT_EQ(states[1].snapshot.state, RuntimeState::Running);

    // Once announced, recording the flag again publishes nothing.
    set_system_proxy_enabled(s.manager, false);
    set_system_proxy_enabled(s.manager, true);
    s.events->drain();
    EXPECT_EQ(s.events->states().size(), 2u);

    // A restart after a crash finds the system proxy applied and is announced as soon as the core is up.
    ASSERT_EQ(::kill(static_cast<pid_t>(*started->pid), SIGKILL), 0);
    ASSERT_TRUE(s.events->wait_state(RuntimeState::Restarting, RuntimeEventKind::Crash));
    auto again = s.events->wait_state(RuntimeState::Running, RuntimeEventKind::ProcessReady);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from, RuntimeState::Starting);
    EXPECT_TRUE(again->snapshot.system_proxy_enabled);
    ASSERT_TRUE(stop(s.manager));
}

TEST(Start, AConnectStoppedBeforeItsSystemProxyNeverSaysRunning) {
    Supervisor s;
    StartPlan plan = s.plan();
    plan.announce_running_with_system_proxy = true;
    ASSERT_TRUE(start(s.manager, plan));
    ASSERT_TRUE(stop(s.manager));
    // A late record of the flag (the connect's rollback racing the stop) announces nothing either.
    set_system_proxy_enabled(s.manager, true);
    s.events->drain();
    std::vector<std::pair<RuntimeState, RuntimeState>> seen;
    for (const auto& p : s.events->states())
        seen.emplace_back(p.from, p.to);
    const std::vector<std::pair<RuntimeState, RuntimeState>> expected = {
        {RuntimeState::Idle, RuntimeState::Starting},
        {RuntimeState::Running, RuntimeState::Stopping},
        {RuntimeState::Stopping, RuntimeState::Idle}};
    EXPECT_EQ(seen, expected);
}

TEST(Start, MissingExecutableChangesNothing) {
    Supervisor s;
    StartPlan plan = s.plan();
    plan.binary = s.home.path() / "no-such" / "sing-box";
    const auto before = s.status();
    auto started = start(s.manager, plan);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RuntimeErrorKind::NotInstalled);
    EXPECT_EQ(s.manager->inner.lock()->generation, 0u);
    EXPECT_EQ(s.status(), before);
    s.events->drain();
    EXPECT_TRUE(s.events->all().empty());
}

// A file that cannot be run: the spawn error's code and text become the failure.
TEST(Start, ExecutableThatCannotRunFails) {
    Supervisor s;
    StartPlan plan = s.plan();
    plan.binary = s.home.path() / "sing-box";
    std::ofstream(plan.binary) << "not a program";
    std::filesystem::permissions(plan.binary,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto started = start(s.manager, plan);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RuntimeErrorKind::Process);
    EXPECT_NE(started.error().message.find("failed to spawn"), std::string::npos) << started.error().message;
    auto failed = s.events->wait_state(RuntimeState::Failed, RuntimeEventKind::Crash);
    ASSERT_TRUE(failed && failed->error);
    EXPECT_EQ(failed->error->code, "RUNTIME_BINARY_NOT_EXECUTABLE");
    EXPECT_EQ(failed->error->message, started.error().message);
}

// Exiting before the Clash API answers is a failed start, not a crash to restart from.
TEST(Start, CoreThatExitsAtOnceFails) {
    Supervisor s;
    ScopedEnv exit_code("TOLM_STANDIN_EXIT_CODE", "1");
    auto started = start(s.manager, s.plan());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RuntimeErrorKind::Process);
    EXPECT_EQ(started.error().message, "process exited with exit status: 1");

    auto failed = s.events->wait_state(RuntimeState::Failed, RuntimeEventKind::Crash);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->from, RuntimeState::Starting);
    EXPECT_EQ(failed->reason, std::optional<std::string>("process exited with exit status: 1"));
    ASSERT_TRUE(failed->error.has_value());
    EXPECT_EQ(failed->error->code, "RUNTIME_EXITED");
    ASSERT_TRUE(
        s.events->wait_for([](const RuntimeEvent& e) { return e.as_health_changed() != nullptr; }, 60s));
    EXPECT_EQ(s.terminal_failures.load(), 1);

    auto now = s.status();
    EXPECT_EQ(now.state, RuntimeState::Failed);
    EXPECT_FALSE(now.pid.has_value());
    EXPECT_FALSE(now.config_id.has_value());
    EXPECT_FALSE(now.uptime_seconds.has_value());
    EXPECT_TRUE(now.config_hash.has_value());
    EXPECT_EQ(now.restart_count, 0u);
    s.events->drain();
    for (const auto& st : s.events->states())
        EXPECT_NE(st.to, RuntimeState::Restarting);
}

// Milliseconds between the publication of two events.
std::int64_t ms_between(const RuntimeStateChangedPayload& earlier, const RuntimeStateChangedPayload& later) {
    auto a = base::parse_rfc3339(earlier.emitted_at);
    auto b = base::parse_rfc3339(later.emitted_at);
    EXPECT_TRUE(a && b) << earlier.emitted_at << " " << later.emitted_at;
    return a && b ? *b - *a : -1;
}

// Killed from outside three times without a stable run: three restarts with counts 1, 2 and 3 after
// back-offs of 1, 2 and 4 units, then the fourth end gives up, keeps the count, calls the terminal-failure
// hook once and removes runtime.pid.
TEST(Start, CrashesRestartWithBackOffThenGiveUp) {
    Supervisor s([](RuntimeConfig& c) { c.tick = 100ms; });
    LaunchTimings timings;
    timings.backoff_unit = 500ms;
    auto started = start(s.manager, s.plan(), timings);
    ASSERT_TRUE(started) << started.error().display();
    std::uint32_t pid = *started->pid;

    for (std::uint32_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        auto crash = s.events->wait_state(RuntimeState::Restarting, RuntimeEventKind::Crash);
        ASSERT_TRUE(crash) << "round " << round;
        EXPECT_EQ(crash->from, RuntimeState::Running);
        EXPECT_EQ(crash->reason, std::optional<std::string>("process exited with signal: 9 (SIGKILL)"));
        EXPECT_EQ(crash->snapshot.restart_count, round);
        auto again = s.events->wait_state(RuntimeState::Starting, RuntimeEventKind::StartReq);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->from, RuntimeState::Restarting);
        // The back-off between the two events: 1, 2 and 4 units (the series is backoff_delay's, above). The
        // wait really happens; the upper bound only tells it from a hang.
        const std::int64_t unit = timings.backoff_unit.count();
        const std::int64_t expected = unit << (round - 1);
        const std::int64_t waited = ms_between(*crash, *again);
        EXPECT_GE(waited, expected - 2) << "round " << round;  // the event times are whole milliseconds
        EXPECT_LT(waited, expected * 10) << "round " << round;
        auto ready = s.events->wait_state(RuntimeState::Running, RuntimeEventKind::ProcessReady);
        ASSERT_TRUE(ready);
        ASSERT_TRUE(ready->pid.has_value());
        EXPECT_NE(*ready->pid, pid);
        pid = *ready->pid;
    }
    EXPECT_EQ(s.terminal_failures.load(), 0);

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    auto gave_up = s.events->wait_state(RuntimeState::Failed, RuntimeEventKind::GiveUp);
    ASSERT_TRUE(gave_up);
    EXPECT_EQ(gave_up->from, RuntimeState::Running);
    EXPECT_EQ(gave_up->reason, std::optional<std::string>("process exited with signal: 9 (SIGKILL)"));
    ASSERT_TRUE(gave_up->error.has_value());
    EXPECT_EQ(gave_up->error->code, "RUNTIME_EXITED");
    EXPECT_EQ(gave_up->error->message, "process exited with signal: 9 (SIGKILL)");
    EXPECT_EQ(gave_up->snapshot.restart_count, 3u);
    // The hook has run by the time the health after the give-up is published.
    ASSERT_TRUE(
        s.events->wait_for([](const RuntimeEvent& e) { return e.as_health_changed() != nullptr; }, 60s));
    EXPECT_EQ(s.terminal_failures.load(), 1);

    auto now = s.status();
    EXPECT_EQ(now.state, RuntimeState::Failed);
    EXPECT_FALSE(now.pid.has_value());
    EXPECT_FALSE(now.config_id.has_value());
    EXPECT_EQ(now.restart_count, 3u);
    EXPECT_FALSE(std::filesystem::exists(runtime_pid_path(s)));
}

// A run at least as long as the stable-run setting starts the restart count again.
TEST(Start, StableRunResetsTheRestartCount) {
    Supervisor s([](RuntimeConfig& c) {
        c.tick = 100ms;
        c.stable_run = 0ms;  // every run counts as stable
    });
    auto started = start(s.manager, s.plan(), quick_restarts());
    ASSERT_TRUE(started) << started.error().display();
    std::uint32_t pid = *started->pid;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        auto crash = s.events->wait_state(RuntimeState::Restarting, RuntimeEventKind::Crash);
        ASSERT_TRUE(crash) << "round " << round;
        EXPECT_EQ(crash->snapshot.restart_count, 1u);
        auto ready = s.events->wait_state(RuntimeState::Running, RuntimeEventKind::ProcessReady);
        ASSERT_TRUE(ready && ready->pid);
        pid = *ready->pid;
    }
}

TEST(Start, SlowCoreStillSettles) {
    Supervisor s;
    ScopedEnv delay("TOLM_STANDIN_START_DELAY_MS", "2500");
    auto started = start(s.manager, s.plan());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->state, RuntimeState::Running);
    // Several readiness checks failed on the way; none of them counts against the launch.
    EXPECT_FALSE(started->last_error.has_value());
    EXPECT_EQ(started->health.consecutive_failures, 0u);
}

TEST(Start, CoreWithoutApiTimesOut) {
    Supervisor s([](RuntimeConfig& c) { c.start_timeout = 1500ms; });
    ScopedEnv no_api("TOLM_STANDIN_NO_API", "1");
    auto started = start(s.manager, s.plan());
    ASSERT_FALSE(started);
    // Whether the engine gives up first or the settle wait runs out first, it is a time-out.
    EXPECT_EQ(started.error().kind, RuntimeErrorKind::StartTimeout);
    EXPECT_EQ(started.error().code(), std::string("RUNTIME_START_TIMEOUT"));
    auto failed = s.events->wait_state(RuntimeState::Failed, RuntimeEventKind::Crash);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, std::optional<std::string>("startup timed out after 1500 ms"));
    ASSERT_TRUE(failed->error.has_value());
    EXPECT_EQ(failed->error->code, "RUNTIME_START_TIMEOUT");
    EXPECT_FALSE(std::filesystem::exists(runtime_pid_path(s)));
}

// A second start while the first is still waiting for its core: the first returns the second launch's
// status without an error, the first core is ended, and only the second reaches running.
TEST(Start, SecondStartSupersedesTheFirst) {
    Supervisor s;
    std::optional<ScopedEnv> slow;
    slow.emplace("TOLM_STANDIN_START_DELAY_MS", "20000");
    auto first = base::spawn([&] { return start(s.manager, s.plan("cfg-1")); });
    // Wait until the first core has been spawned (and has read its slow start from the environment).
    std::uint32_t first_pid = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (auto pid = s.status().pid) {
            first_pid = *pid;
            break;
        }
        base::sleep_for(base::CancellationToken::none(), 20ms);
    }
    ASSERT_NE(first_pid, 0u);
    slow.reset();

    auto second = start(s.manager, s.plan("cfg-2"));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->state, RuntimeState::Running);
    EXPECT_EQ(second->config_id, std::optional<std::string>("cfg-2"));
    EXPECT_NE(second->pid, std::optional<std::uint32_t>(first_pid));
    EXPECT_FALSE(process::pid_exists(first_pid));

    auto superseded = first.join(60s);
    ASSERT_TRUE(superseded);
    ASSERT_TRUE(*superseded) << superseded->error().display();
    EXPECT_EQ((*superseded)->config_id, std::optional<std::string>("cfg-2"));

    s.events->drain();
    std::vector<std::string> steps;
    for (const auto& st : s.events->states())
        steps.push_back(std::string(to_string(st.from)) + ">" + std::string(to_string(st.to)));
    EXPECT_EQ(steps, (std::vector<std::string>{"idle>starting", "starting>starting", "starting>running"}));

    // A start while running ends the running core before it announces the new launch.
    const auto running_pid = *second->pid;
    auto third = start(s.manager, s.plan("cfg-3"));
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_FALSE(process::pid_exists(running_pid));
    EXPECT_EQ(third->restart_count, 0u);
    s.events->drain();
    auto states = s.events->states();
    ASSERT_GE(states.size(), 5u);
    EXPECT_EQ(states[3].from, RuntimeState::Running);
    EXPECT_EQ(states[3].event, RuntimeEventKind::StartReq);
    EXPECT_EQ(states[4].event, RuntimeEventKind::ProcessReady);
    EXPECT_EQ(s.terminal_failures.load(), 0);
}

// Starts a launch whose back-off unit is `unit` and kills its core once: the crash event that begins the
// first back-off.
std::optional<RuntimeStateChangedPayload> crash_into_backoff(Supervisor& s, std::chrono::milliseconds unit) {
    LaunchTimings timings;
    timings.backoff_unit = unit;
    auto started = start(s.manager, s.plan(), timings);
    EXPECT_TRUE(started) << started.error().display();
    if (!started || !started->pid)
        return std::nullopt;
    EXPECT_EQ(::kill(static_cast<pid_t>(*started->pid), SIGKILL), 0);
    return s.events->wait_state(RuntimeState::Restarting, RuntimeEventKind::Crash);
}

// A node switch during a long back-off ends the wait at once: the restart runs the switched plan without
// waiting out the 30 s.
TEST(Start, NodeSwitchEndsTheBackOff) {
    Supervisor s([](RuntimeConfig& c) { c.tick = 100ms; });
    auto crash = crash_into_backoff(s, 30s);
    ASSERT_TRUE(crash);

    set_plan_node(s.manager, std::string("n-2"), std::string("Node 2"));
    auto again = s.events->wait_state(RuntimeState::Starting, RuntimeEventKind::StartReq, 20s);
    ASSERT_TRUE(again) << "the restart waited for the back-off";
    EXPECT_LT(ms_between(*crash, *again), 20000);
    auto ready = s.events->wait_state(RuntimeState::Running, RuntimeEventKind::ProcessReady, 20s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->snapshot.node_id, std::optional<std::string>("n-2"));
    EXPECT_EQ(ready->snapshot.restart_count, 1u);
}

// The clean-up of a launch takes the child only while that launch is current: once a newer launch holds
// its own child, an older engine's kill leaves it running.
TEST(Start, GenerationCheckedKillSparesANewerLaunch) {
    Supervisor s;
    auto started = start(s.manager, s.plan());
    ASSERT_TRUE(started) << started.error().display();
    const std::uint64_t current = s.manager->inner.lock()->generation;

    kill_child_of(s.manager, current - 1);
    EXPECT_TRUE(process::pid_exists(*started->pid));
    EXPECT_TRUE(s.manager->inner.lock()->child.has_value());

    kill_child_of(s.manager, current);
    EXPECT_FALSE(s.manager->inner.lock()->child.has_value());
    EXPECT_FALSE(std::filesystem::exists(runtime_pid_path(s)));
}

// A stop during the back-off ends the engine at once: no restart follows the stop.
TEST(Start, StopDuringBackOffEndsTheLaunch) {
    Supervisor s([](RuntimeConfig& c) { c.tick = 100ms; });
    ASSERT_TRUE(crash_into_backoff(s, 500ms));

    auto stopped = stop(s.manager);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, RuntimeState::Idle);
    // Well past the back-off, nothing has restarted.
    s.events->wait_for([](const RuntimeEvent&) { return false; }, 2s);
    auto states = s.events->states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().event, RuntimeEventKind::Stopped);
    EXPECT_FALSE(recorded_sing_box_is_alive(s.manager->config.data_dir));
    EXPECT_EQ(s.status().state, RuntimeState::Idle);
}

}  // namespace
}  // namespace tolm::runtime
