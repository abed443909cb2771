// One thread that runs short callbacks when their time comes: expiries, time-outs and other deferred
// clean-ups that would otherwise each hold a sleeping thread. Due times are read from an injectable Clock,
// so a test moves a ManualClock and calls poke() instead of waiting. Callbacks run on the queue's thread, one
// at a time, without any lock of the queue held; they must be short and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.hpp"

namespace tolm::base {

class TimerQueue {
  public:
    using Callback = std::function<void()>;
    using TimerId = std::uint64_t;

    // The clock must outlive the queue. The thread starts with the first scheduled callback.
    explicit TimerQueue(const Clock& clock = SystemClock::instance());
    // Stops the thread; callbacks that are not due yet never run.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Runs `callback` once the clock reads `due_ms` or later. Callbacks due at the same time run in the order
    // they were scheduled. Ids are never reused.
    TimerId schedule_at(std::int64_t due_ms, Callback callback);
    TimerId schedule_after(std::chrono::milliseconds delay, Callback callback);
    // True when the callback was still waiting and will now never run; false once it has started or ended.
    bool cancel(TimerId id);
    // Makes the thread read the clock again now (after a manual clock was moved).
    void poke();
    // Callbacks waiting to run.
    std::size_t pending() const;

    // The process's queue on the system clock. Never destroyed, so callbacks may be scheduled during exit.
    static TimerQueue& global();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolm::base
