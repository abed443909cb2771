// Waiting and locking primitives shared by the runtime, the channels and the process runner: deadlines that
// never overflow, a condition-variable wait that also wakes on a CancellationToken, and a FIFO mutex whose
// guard can be handed to (and released on) another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace tolm::base {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// A time-out that never expires.
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

// now + timeout, saturating at "never" instead of overflowing; a negative time-out is already due.
Deadline deadline_after(std::chrono::milliseconds timeout);

// Milliseconds left until `deadline` (0 when passed), saturating for an endless deadline.
std::chrono::milliseconds remaining_until(Deadline deadline);

enum class WaitStatus { ready, timed_out, cancelled };

// Registers a callback that wakes waiters of `cv` when the token fires. It takes `mu` before notifying, so a
// waiter that checked the token under `mu` cannot miss the wake-up. Create it before locking `mu` and keep it
// alive for the whole wait; it must be destroyed while `mu` is NOT held (it waits for a running callback).
[[nodiscard]] CancelRegistration notify_on_cancel(const CancellationToken& token, std::mutex& mu,
                                                  std::condition_variable& cv);

// Waits with `lock` held until `ready()` holds, the deadline passes or the token fires. `ready` wins over an
// expired deadline or a fired token, so a caller never loses a value that arrived just in time. The token
// wakes the wait only when a notify_on_cancel registration for the same mutex and condition variable is
// alive.
template <class Pred>
WaitStatus wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Deadline deadline,
                      const CancellationToken& token, Pred ready) {
    for (;;) {
        if (ready())
            return WaitStatus::ready;
        if (token.is_cancelled())
            return WaitStatus::cancelled;
        if (deadline == Deadline::max()) {
            cv.wait(lock);
        } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (ready())
                return WaitStatus::ready;
            return token.is_cancelled() ? WaitStatus::cancelled : WaitStatus::timed_out;
        }
    }
}

enum class LockError { timed_out, cancelled };
std::string_view to_string(LockError e);

// A mutex that hands itself to waiters strictly in arrival order, with timed and cancellable acquires. The
// guard is movable and may be released by any thread, which std::mutex forbids. The state is shared, so a
// guard that outlives the FifoMutex object stays valid.
class FifoMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Releases the lock now (no-op on an empty guard); the next waiter in line gets it.
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

      private:
        friend class FifoMutex;
        struct State;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    FifoMutex();
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    // Blocks until the lock is ours.
    Guard lock();
    // Takes the lock only when it is free and nobody is queued.
    std::optional<Guard> try_lock();
    // Waits in line for at most `timeout`, or until the token fires.
    Result<Guard, LockError> lock_for(std::chrono::milliseconds timeout,
                                      const CancellationToken& token = CancellationToken::none());
    Result<Guard, LockError> lock_until(Deadline deadline,
                                        const CancellationToken& token = CancellationToken::none());

    bool is_locked() const;
    // Threads currently queued for the lock (for diagnostics and tests).
    std::size_t waiters() const;

  private:
    std::shared_ptr<Guard::State> state_;
};

// A process-wide setting that start-up (or a test) installs and many threads read: read() hands out a copy,
// so a reader never holds the lock while it uses the value.
template <class T>
class Installed {
  public:
    void install(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    T read() const {
        std::lock_guard lock(mu_);
        return value_;
    }

  private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace tolm::base
