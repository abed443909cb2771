/*
 * Each manual-clock test schedules callbacks, moves the clock, calls poke() and then waits on a
 * Trace that the callbacks fill from the queue's thread. The clock is declared before the queue
 * because the queue keeps a reference to it. One test runs on the system clock instead, to cover
 * the timed wait.
 */
#include "base/timer_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tolm::base {
namespace {

using namespace std::chrono_literals;

// Records what ran, in order, and lets a test wait for a count without a timing window.
struct Trace {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ran;

    TimerQueue::Callback note(std::string what) {
        return [this, what] {
            std::lock_guard lock(mu);
            ran.push_back(what);
            cv.notify_all();
        };
    }
    bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu);
        // The predicate is checked before sleeping, so callbacks that ran earlier count too; false
        // means the limit passed first.
        return cv.wait_for(lock, limit, [&] { return ran.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return ran;
    }
};

TEST(TimerQueue, RunsOnlyOnceTheInjectedClockReachesTheDueTime) {
    ManualClock clock(1'000);
    TimerQueue queue(clock);
    Trace trace;
    // Due at 1'000 + 900'000 = 901'000 ms; the first advance stops at 900'999.
    queue.schedule_after(900s, trace.note("expired"));

    clock.advance_ms(899'999);
    queue.poke();
    EXPECT_FALSE(trace.wait_for_count(1, 200ms));
    EXPECT_EQ(queue.pending(), 1u);

    clock.advance_ms(1);
    queue.poke();
    ASSERT_TRUE(trace.wait_for_count(1));
    // The entry is erased before its callback starts, so nothing is pending once the trace has
    // seen it.
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(TimerQueue, EqualDueTimesRunInScheduleOrderAndEarlierOnesFirst) {
    ManualClock clock(0);
    TimerQueue queue(clock);
    Trace trace;
    queue.schedule_at(50, trace.note("b1"));
    queue.schedule_at(10, trace.note("a"));
    queue.schedule_at(50, trace.note("b2"));
    // All three become due in one jump, so only the keys (10, 2), (50, 1) and (50, 3) decide the
    // order.
    clock.set_ms(100);
    queue.poke();
    ASSERT_TRUE(trace.wait_for_count(3));
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"a", "b1", "b2"}));
}

TEST(TimerQueue, CancelStopsAWaitingCallbackOnlyOnce) {
    ManualClock clock(0);
    TimerQueue queue(clock);
    Trace trace;
    auto dropped = queue.schedule_at(10, trace.note("dropped"));
    queue.schedule_at(20, trace.note("kept"));
    EXPECT_TRUE(queue.cancel(dropped));
    EXPECT_FALSE(queue.cancel(dropped));
    clock.set_ms(30);
    queue.poke();
    ASSERT_TRUE(trace.wait_for_count(1));
    EXPECT_EQ(trace.snapshot(), std::vector<std::string>{"kept"});
    EXPECT_FALSE(queue.cancel(12345));
}

TEST(TimerQueue, ACallbackMayScheduleAnotherAndAFailingOneDoesNotStopTheQueue) {
    ManualClock clock(0);
    TimerQueue queue(clock);
    Trace trace;
    queue.schedule_at(1, [] { throw std::runtime_error("boom"); });
    queue.schedule_at(2, [&] {
        trace.note("first")();
        // Needs the queue's lock to be free during a callback. Due time 2 is already past at clock
        // 5, so it runs on the next pass.
        queue.schedule_at(2, trace.note("second"));
    });
    clock.set_ms(5);
    queue.poke();
    ASSERT_TRUE(trace.wait_for_count(2));
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"first", "second"}));
}

TEST(TimerQueue, TheSystemClockWakesTheThreadWithoutAPoke) {
    TimerQueue queue;
    Trace trace;
    queue.schedule_after(20ms, trace.note("due"));
    ASSERT_TRUE(trace.wait_for_count(1));
}

TEST(TimerQueue, DestroyingTheQueueDropsWhatIsNotDue) {
    ManualClock clock(0);
    std::atomic<int> ran{0};
    {
        TimerQueue queue(clock);
        queue.schedule_at(1'000, [&] { ++ran; });
    }
    // The destructor has joined the thread, so the count can no longer change.
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tolm::base
