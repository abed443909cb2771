/*
 * Turns time-outs into deadlines, connects cancellation to condition variables, and implements the
 * FIFO mutex. Each contended lock_until() call queues a waiter from its own stack frame, and
 * unlock() passes ownership to the front one without ever marking the mutex free. Everything in
 * the shared state is guarded by its inner mutex, which is held only briefly and never while a
 * caller owns the FIFO lock itself.
 */
#include "base/sync.hpp"

#include <list>

namespace tolm::base {

Deadline deadline_after(std::chrono::milliseconds timeout) {
    auto now = SteadyClock::now();
    if (timeout <= std::chrono::milliseconds::zero())
        return now;
    // Comparing in milliseconds comes before the addition because kForever, converted to the
    // clock's finer unit, would overflow.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now);
    if (timeout >= room)
        return Deadline::max();
    return now + timeout;
}

std::chrono::milliseconds remaining_until(Deadline deadline) {
    if (deadline == Deadline::max())
        return kForever;
    auto now = SteadyClock::now();
    if (deadline <= now)
        return std::chrono::milliseconds::zero();
    // Round up so that a wait of the remaining time never ends just short of the deadline.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

CancelRegistration notify_on_cancel(const CancellationToken& token, std::mutex& mu,
                                    std::condition_variable& cv) {
    return token.on_cancel([&mu, &cv] {
        { std::lock_guard lock(mu); }
        cv.notify_all();
    });
}

std::string_view to_string(LockError e) {
    switch (e) {
        case LockError::timed_out:
            return "lock timed out";
        case LockError::cancelled:
            return "lock cancelled";
    }
    return "lock error";
}

struct FifoMutex::Guard::State {
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
    };
    std::mutex mu;
    bool locked = false;
    // Non-empty only while `locked` is true. The pointers refer to waiters on blocked threads'
    // stacks, so each must be unlinked before its lock_until() returns.
    std::list<Waiter*> queue;

    void unlock() {
        std::lock_guard lock(mu);
        if (queue.empty()) {
            locked = false;
            return;
        }
        // Hand the lock straight to the oldest waiter, so that a newcomer cannot jump the queue.
        Waiter* next = queue.front();
        queue.pop_front();
        next->granted = true;
        // Notify while `mu` is held: once it is released the waiter may see the grant, return and
        // destroy this condition variable.
        next->cv.notify_one();
    }
};

FifoMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

FifoMutex::Guard& FifoMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

FifoMutex::Guard::~Guard() {
    unlock();
}

void FifoMutex::Guard::unlock() {
    // Moving the pointer out first empties the guard, so a second unlock does nothing, and `s`
    // keeps the state alive during the release.
    if (auto s = std::move(state_))
        s->unlock();
}

FifoMutex::FifoMutex() : state_(std::make_shared<Guard::State>()) {}

FifoMutex::Guard FifoMutex::lock() {
    return std::move(lock_until(Deadline::max()).value());
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
    std::lock_guard lock(state_->mu);
    // Checking the flag is enough to respect the queue, since a hand-over leaves it true.
    if (state_->locked)
        return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

Result<FifoMutex::Guard, LockError> FifoMutex::lock_for(std::chrono::milliseconds timeout,
                                                        const CancellationToken& token) {
    return lock_until(deadline_after(timeout), token);
}

Result<FifoMutex::Guard, LockError> FifoMutex::lock_until(Deadline deadline, const CancellationToken& token) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (!s.locked) {
            s.locked = true;
            return Guard(state_);
        }
    }
    Guard::State::Waiter waiter;
    // Declaration order matters: on return `lock` is destroyed first, releasing the mutex before
    // the registration waits for a running callback, and `waiter` goes last because that callback
    // uses its condition variable.
    auto reg = notify_on_cancel(token, s.mu, waiter.cv);
    std::unique_lock lock(s.mu);
    if (!s.locked) {  // released while we registered
        s.locked = true;
        return Guard(state_);
    }
    s.queue.push_back(&waiter);
    auto st = wait_until(lock, waiter.cv, deadline, token, [&] { return waiter.granted; });
    if (st == WaitStatus::ready)
        return Guard(state_);
    // wait_until() checked the grant last with the mutex held, so this waiter is still queued and
    // no hand-over can be lost.
    s.queue.remove(&waiter);
    return err(st == WaitStatus::cancelled ? LockError::cancelled : LockError::timed_out);
}

bool FifoMutex::is_locked() const {
    std::lock_guard lock(state_->mu);
    return state_->locked;
}

std::size_t FifoMutex::waiters() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
}

}  // namespace tolm::base
