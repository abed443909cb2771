/*
 * Turns channel state changes into wake-ups and lets one thread wait on several receivers at once.
 * select() puts one stack-held Waker on every source's core, then alternates between scanning the
 * sources and sleeping on that Waker. Sends, closes and receives that call notify_locked() set its
 * flag, which starts another scan. Locks nest in one order, channel first and waker second, so
 * select() must never lock a channel while it holds the waker's mutex.
 */
#include "base/channel.hpp"

#include <algorithm>

namespace tolm::base {

std::string RecvError::message() const {
    switch (kind) {
        case RecvErrorKind::empty:
            return "channel empty";
        case RecvErrorKind::closed:
            return "channel closed";
        case RecvErrorKind::timed_out:
            return "receive timed out";
        case RecvErrorKind::cancelled:
            return "receive cancelled";
        case RecvErrorKind::lagged:
            return "receiver lagged by " + std::to_string(skipped);
    }
    return "receive failed";
}

std::string_view to_string(SendError e) {
    switch (e) {
        case SendError::full:
            return "channel full";
        case SendError::closed:
            return "channel closed";
        case SendError::timed_out:
            return "send timed out";
        case SendError::cancelled:
            return "send cancelled";
    }
    return "send failed";
}

namespace detail {

// Setting the flag under `mu` keeps a wake from slipping in between select()'s check of `woken`
// and its sleep.
void Waker::wake() {
    {
        std::lock_guard lock(mu);
        woken = true;
    }
    cv.notify_all();
}

void ChannelCore::notify_locked() {
    cv.notify_all();
    // Wakers are removed under `mu` before their select() returns, so each one is alive here.
    for (auto* w : wakers)
        w->wake();
}

void ChannelCore::add_waker(Waker* w) {
    std::lock_guard lock(mu);
    wakers.push_back(w);
}

void ChannelCore::remove_waker(Waker* w) {
    std::lock_guard lock(mu);
    // Erases every copy of `w`, so a source listed twice is cleared by the first call and the
    // second finds nothing.
    wakers.erase(std::remove(wakers.begin(), wakers.end(), w), wakers.end());
}

}  // namespace detail

// Each source must be non-null and attached to a channel. The lowest ready index wins: with 1 and
// 2 ready it returns 1. Since scanning precedes waiting, a ready source also beats a token that
// has already fired.
Result<std::size_t, RecvError> select(std::span<const Selectable* const> sources, Deadline deadline,
                                      const CancellationToken& token) {
    detail::Waker waker;
    auto reg = notify_on_cancel(token, waker.mu, waker.cv);
    for (const auto* s : sources)
        s->core()->add_waker(&waker);
    // Declared after `waker` so it is destroyed first, taking the pointer off every channel while
    // the Waker still exists.
    struct Unregister {
        std::span<const Selectable* const> sources;
        detail::Waker* waker;
        ~Unregister() {
            for (const auto* s : sources)
                s->core()->remove_waker(waker);
        }
    } unregister{sources, &waker};

    for (;;) {
        {
            // Cleared before looking, so a change that happens while we look is not lost.
            std::lock_guard lock(waker.mu);
            waker.woken = false;
        }
        for (std::size_t i = 0; i < sources.size(); ++i) {
            auto* core = sources[i]->core();
            std::lock_guard lock(core->mu);
            if (sources[i]->ready_locked())
                return i;
        }
        std::unique_lock lock(waker.mu);
        auto st = wait_until(lock, waker.cv, deadline, token, [&] { return waker.woken; });
        if (st == WaitStatus::cancelled)
            return err(RecvError{RecvErrorKind::cancelled});
        if (st == WaitStatus::timed_out) {
            // Released before locking any channel, since a sender in notify_locked() holds its
            // channel and may be waiting for this mutex. The last scan lets a value that arrived
            // right at the deadline win over the time-out.
            lock.unlock();
            for (std::size_t i = 0; i < sources.size(); ++i) {
                std::lock_guard core_lock(sources[i]->core()->mu);
                if (sources[i]->ready_locked())
                    return i;
            }
            return err(RecvError{RecvErrorKind::timed_out});
        }
    }
}

Result<std::size_t, RecvError> select(std::initializer_list<const Selectable*> sources,
                                      std::chrono::milliseconds timeout, const CancellationToken& token) {
    // The time-out becomes a fixed deadline once, so repeated wake-ups don't extend the wait.
    return select(std::span<const Selectable* const>(sources.begin(), sources.size()),
                  deadline_after(timeout), token);
}

}  // namespace tolm::base
