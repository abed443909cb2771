// The node-refresh tick over a fake refresh: the first run comes at once, the core's state decides the flag
// each run gets, and the pause counts from the end of a run, so runs never overlap.
#include "src/lifecycle/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm::lifecycle {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeState;
using Clock = std::chrono::steady_clock;

// Lists the transitional states too: a core that is starting, restarting or stopping does not
// count as running.
TEST(NodeRefreshTick, TheCoreCountsAsRunningWhileRunningOrDegraded) {
    const std::vector<std::pair<RuntimeState, bool>> cases = {
        {RuntimeState::Running, true},   {RuntimeState::Degraded, true},    {RuntimeState::Idle, false},
        {RuntimeState::Starting, false}, {RuntimeState::Restarting, false}, {RuntimeState::Stopping, false},
        {RuntimeState::Failed, false},
    };
    for (const auto& [state, running] : cases)
        EXPECT_EQ(core_counts_as_running(state), running) << static_cast<int>(state);
}

// What the fake refresh saw: when each run started and ended, and the flag it got.
struct Runs {
    // Guards the vectors and most_at_once, which the refresh task writes while the test reads.
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Clock::time_point> starts, ends;
    std::vector<bool> flags;
    // Atomic because it changes outside the lock; a run that overlapped another would see a value
    // above 1.
    std::atomic<int> active{0};
    int most_at_once = 0;

    // Counts ended runs, so on success starts and flags hold at least n entries too. False means
    // that 60 seconds passed first.
    bool wait_for_runs(std::size_t n) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 60s, [&] { return ends.size() >= n; });
    }
};

TEST(NodeRefreshTick, RunsAtOnceThenPausesAfterEachRunWithTheCoresState) {
    // Shared with the task, which nobody joins and which may still be in a run when the test
    // returns.
    auto runs = std::make_shared<Runs>();
    auto states = std::make_shared<std::vector<RuntimeState>>(
        std::vector<RuntimeState>{RuntimeState::Degraded, RuntimeState::Starting, RuntimeState::Running});
    auto next_state = std::make_shared<std::atomic<std::size_t>>(0);
    // The run is longer than the pause on purpose: a pause counted from a run's start would be
    // over before its end, and the check on the gaps would fail.
    constexpr auto kRun = 80ms;
    constexpr auto kPause = 50ms;
    base::CancellationToken stop;
    spawn_node_refresh_tick(
        [states, next_state] { return (*states)[std::min(next_state->fetch_add(1), states->size() - 1)]; },
        [runs, kRun](bool running) {
            const int now_active = ++runs->active;
            {
                std::lock_guard lock(runs->mu);
                runs->starts.push_back(Clock::now());
                runs->flags.push_back(running);
                runs->most_at_once = std::max(runs->most_at_once, now_active);
            }
            std::this_thread::sleep_for(kRun);
            --runs->active;
            std::lock_guard lock(runs->mu);
            // Taken as the run's last step, before the tick begins its pause, so the measured gap
            // cannot come out shorter than the pause.
            runs->ends.push_back(Clock::now());
            runs->changed.notify_all();
        },
        kPause, stop);
    ASSERT_TRUE(runs->wait_for_runs(3));
    stop.cancel();

    // Still needed after the cancel, since a run already under way may be appending.
    std::lock_guard lock(runs->mu);
    EXPECT_EQ(runs->flags[0], true);   // degraded
    EXPECT_EQ(runs->flags[1], false);  // starting
    EXPECT_EQ(runs->flags[2], true);   // running
    EXPECT_EQ(runs->most_at_once, 1);
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_GE(runs->starts[i] - runs->ends[i - 1], kPause) << "run " << i;
}

TEST(NodeRefreshTick, TheFirstRunDoesNotWaitForTheInterval) {
    auto ran = std::make_shared<std::promise<bool>>();
    // A promise takes one value, and a second set_value would throw, so later runs are ignored.
    auto once = std::make_shared<std::once_flag>();
    base::CancellationToken stop;
    spawn_node_refresh_tick(
        [] { return RuntimeState::Idle; },
        [ran, once](bool running) { std::call_once(*once, [&] { ran->set_value(running); }); },
        std::chrono::hours(1), stop);
    auto first = ran->get_future();
    // The wait is far shorter than the one-hour interval, so a tick that paused first would time
    // out here.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the tick waited before its first run";
    EXPECT_FALSE(first.get());
    stop.cancel();
}

}  // namespace
}  // namespace tolm::lifecycle
