/*
 * Runs real worker threads through spawn, spawn_blocking, join, get and shutdown, and checks what
 * comes back through the task handles. Latches hold tasks at known points, so that a time-out, a
 * cancel or a full queue is brought about on purpose instead of by lucky timing. A latch that
 * tasks capture by reference must be released, and those tasks finished, before the test's scope
 * ends. The waits with a time-out turn a hang into a failed check.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace tolm::base {
namespace {

using tolm::testing::eventually;

using namespace std::chrono_literals;

TEST(Runtime, SpawnAndSpawnBlockingReturnValuesAndMoveOnlyState) {
    Runtime rt({.name = "t", .worker_threads = 2});
    auto a = rt.spawn([] { return 40 + 2; });
    auto b = rt.spawn_blocking([p = std::make_unique<int>(7)] { return std::make_unique<int>(*p * 6); });
    auto c = rt.spawn([] {});
    EXPECT_EQ(a.get(), 42);
    EXPECT_EQ(*b.get(), 42);
    c.get();
    EXPECT_TRUE(c.is_finished());
    EXPECT_THROW(a.get(), std::logic_error);  // the value was handed over already
}

TEST(Runtime, ExceptionsReachTheWaiter) {
    Runtime rt({.name = "t", .worker_threads = 2});
    auto t = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
    auto r = t.join(30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TaskErrorKind::failed);
    EXPECT_EQ(r.error().message, "boom");
    // join() copies the stored exception into its result and leaves it in the shared state, so a
    // later get() still rethrows it.
    EXPECT_THROW(t.get(), std::runtime_error);

    // An int has no what(), so the message has to come from the fallback text for exceptions not
    // derived from std::exception.
    auto v = rt.spawn_blocking([] { throw 5; });
    EXPECT_EQ(v.join().error().message, "unknown exception");
}

TEST(Runtime, JoinTimesOutOrIsCancelledAndTheTaskKeepsRunning) {
    Runtime rt({.name = "t", .worker_threads = 2});
    std::latch release(1);
    auto t = rt.spawn([&] {
        release.wait();
        return 1;
    });
    auto r = t.join(50ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TaskErrorKind::timed_out);
    EXPECT_FALSE(t.wait_for(10ms));

    CancellationToken token;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    // The latch is still closed and the time-out endless, so only the token can end this wait.
    auto c = t.join(kForever, token);
    canceller.join();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, TaskErrorKind::cancelled);

    // The two failed joins did not mark the value as taken, so once the latch opens the same
    // handle still delivers 1.
    release.count_down();
    auto done = t.join(30s);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, 1);
}

TEST(Runtime, BlockedTasksDoNotStarveQueuedOnes) {
    // Every task waits until all of them have started: with a fixed pool of two this would never finish.
    Runtime rt({.name = "t", .worker_threads = 2});
    // 64 is far above the two core workers but below the default maximum of 256, so the pool can
    // grow until all tasks block at once.
    constexpr int kTasks = 64;
    std::latch all_started(kTasks);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(rt.spawn([&] { all_started.arrive_and_wait(); }));
    for (auto& t : tasks)
        EXPECT_TRUE(t.join(60s).ok());
}

TEST(Runtime, ShutdownRunsQueuedWorkThenRefusesMore) {
    std::atomic<int> ran{0};
    Task<int> late;
    {
        // With core and maximum both 1, the gated task occupies the only worker and the ten others
        // must queue: 1 + 10 = 11 runs.
        Runtime rt({.name = "t", .worker_threads = 1, .max_worker_threads = 1});
        std::latch gate(1);
        rt.spawn([&] {
            gate.wait();
            ++ran;
        });
        for (int i = 0; i < 10; ++i)
            rt.spawn([&] { ++ran; });  // queued behind the first
        std::jthread opener([&] {
            std::this_thread::sleep_for(20ms);
            gate.count_down();
        });
        // This blocks until the queue is drained, so the gate has to be opened from another
        // thread.
        rt.shutdown();
        opener.join();
        EXPECT_EQ(ran.load(), 11);
        EXPECT_EQ(rt.worker_count(), 0u);
        // The refused spawn still returns a valid, finished handle holding the exception, and its
        // shared state outlives the runtime.
        late = rt.spawn([] { return 1; });
    }
    EXPECT_THROW(late.get(), RuntimeShutDown);
}

TEST(Runtime, IdleThreadsRetire) {
    Runtime rt({.name = "t", .worker_threads = 1, .idle_timeout = 50ms});
    // No task passes the gate until five have arrived, which forces five blocking threads to be
    // alive together.
    std::latch gate(5);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(rt.spawn_blocking([&] { gate.arrive_and_wait(); }));
    for (auto& t : tasks)
        t.get();
    EXPECT_GE(rt.blocking_count(), 1u);
    EXPECT_TRUE(eventually([&] { return rt.blocking_count() == 0; }));
}

TEST(Runtime, GlobalRuntimeAndDetachedTasks) {
    std::atomic<bool> ran{false};
    // The task owns a share of the latch, so count_down() may still be returning when the test
    // leaves its scope.
    auto done = std::make_shared<std::latch>(1);
    spawn([&ran, done] {
        ran = true;
        done->count_down();
    });  // handle dropped: the task still runs
    done->wait();
    EXPECT_TRUE(ran);
    EXPECT_EQ(spawn_blocking([] { return 3; }).get(), 3);
}

}  // namespace
}  // namespace tolm::base
