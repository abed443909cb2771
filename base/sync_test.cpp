#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace tolm::base {
namespace {

using tolm::testing::eventually;

using namespace std::chrono_literals;

TEST(Deadline, SaturatesInsteadOfOverflowing) {
    EXPECT_EQ(deadline_after(kForever), Deadline::max());
    EXPECT_EQ(remaining_until(Deadline::max()), kForever);
    auto past = deadline_after(-5ms);
    EXPECT_LE(past, SteadyClock::now());
    EXPECT_EQ(remaining_until(SteadyClock::now() - 1s), 0ms);
    auto d = deadline_after(1h);
    EXPECT_GT(remaining_until(d), 59min);
}

TEST(FifoMutex, TryLockAndTimedLockFailWhileHeld) {
    FifoMutex m;
    auto g = m.lock();
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());
    auto r = m.lock_for(50ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LockError::timed_out);
    EXPECT_EQ(m.waiters(), 0u);  // the timed-out waiter left the queue
    g.unlock();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(FifoMutex, GuardReleasedOnAnotherThreadWakesWaiter) {
    FifoMutex m;
    auto g = m.lock();
    std::jthread releaser([g = std::move(g)]() mutable {
        std::this_thread::sleep_for(20ms);
        g.unlock();
    });
    auto r = m.lock_for(30s);
    EXPECT_TRUE(r.ok());
    releaser.join();
}

TEST(FifoMutex, WaitersGetTheLockInArrivalOrder) {
    FifoMutex m;
    std::vector<int> order;
    std::mutex order_mu;
    std::vector<std::jthread> threads;
    // Held after the waiters' threads, so that a test left early lets go of it before they are joined.
    auto g = m.lock();
    constexpr int kWaiters = 6;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            auto mine = m.lock();
            std::lock_guard lock(order_mu);
            order.push_back(i);
        });
        // Queue them one at a time so that arrival order is known; on a failure the lock is still let go
        // below, so that every waiter ends.
        if (!eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); })) {
            ADD_FAILURE() << "waiter " << i << " never queued";
            break;
        }
    }
    // A newcomer that arrives while others wait must not jump the queue.
    EXPECT_FALSE(m.try_lock().has_value());
    g.unlock();
    for (auto& t : threads)
        t.join();
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(FifoMutex, TimedOutWaiterIsSkippedByTheHandOff) {
    FifoMutex m;
    auto g = m.lock();
    std::atomic<bool> second_got_it{false};
    std::jthread first([&] { EXPECT_FALSE(m.lock_for(100ms).ok()); });
    ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
    std::jthread second([&] {
        auto r = m.lock_for(30s);
        second_got_it = r.ok();
    });
    first.join();  // gave up
    ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
    g.unlock();
    second.join();
    EXPECT_TRUE(second_got_it);
    EXPECT_FALSE(m.is_locked());
}

TEST(FifoMutex, CancelWakesWaiterAndLeavesMutexUsable) {
    FifoMutex m;
    auto g = m.lock();
    CancellationToken token;
    std::jthread waiter([&] {
        auto r = m.lock_for(kForever, token);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), LockError::cancelled);
    });
    // The token is cancelled whatever this finds, so that the waiter ends.
    EXPECT_TRUE(eventually([&] { return m.waiters() == 1; }));
    token.cancel();
    waiter.join();
    EXPECT_EQ(m.waiters(), 0u);
    g.unlock();
    EXPECT_TRUE(m.try_lock().has_value());
    // An already-cancelled token fails a contended acquire at once but not a free one.
    auto held = m.lock();
    EXPECT_EQ(m.lock_for(30s, token).error(), LockError::cancelled);
    held.unlock();
    EXPECT_TRUE(m.lock_for(30s, token).ok());
}

TEST(FifoMutex, GuardOutlivesMutexAndExcludesOthers) {
    std::optional<FifoMutex::Guard> kept;
    {
        FifoMutex m;
        kept = m.lock();
    }
    kept->unlock();  // must not touch freed memory (checked under sanitizers)

    FifoMutex m;
    long counter = 0;  // deliberately not atomic: the mutex must serialise the increments
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto g = m.lock();
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
}

TEST(Installed, ReadersGetCopiesOfWhatWasLastInstalled) {
    Installed<std::function<int()>> hook;
    EXPECT_FALSE(hook.read());
    hook.install([] { return 1; });
    auto copy = hook.read();
    hook.install([] { return 2; });
    EXPECT_EQ(copy(), 1);
    EXPECT_EQ(hook.read()(), 2);
}

}  // namespace
}  // namespace tolm::base
