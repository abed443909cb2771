#include "base/timer_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tolm::base {

namespace {
constexpr std::string_view kTarget = "tolm_lib::base::timer_queue";
}

// Shared with the thread, which is joined by the destructor; global() never destroys its queue.
struct TimerQueue::State {
    explicit State(const Clock& c) : clock(c) {}

    const Clock& clock;
    mutable std::mutex mu;
    std::condition_variable cv;
    // Keyed by (due time, id): the earliest first, and among equal times the first scheduled.
    std::map<std::pair<std::int64_t, TimerId>, Callback> waiting;
    std::map<TimerId, std::int64_t> due_of;
    TimerId next_id = 1;
    bool stopping = false;
    bool woken = false;
    std::thread thread;

    void run() {
        pthread_setname_np(pthread_self(), "timer-queue");
        std::unique_lock lock(mu);
        while (!stopping) {
            if (waiting.empty()) {
                cv.wait(lock, [&] { return stopping || woken || !waiting.empty(); });
                woken = false;
                continue;
            }
            auto first = waiting.begin();
            std::int64_t now = clock.now_ms();
            if (first->first.first > now) {
                // Sleep for the wall time the clock still needs; a manual clock is moved by poke() instead.
                auto wait = std::chrono::milliseconds(first->first.first - now);
                cv.wait_for(lock, wait, [&] { return stopping || woken; });
                woken = false;
                continue;
            }
            Callback callback = std::move(first->second);
            due_of.erase(first->first.second);
            waiting.erase(first);
            lock.unlock();
            try {
                callback();
            } catch (...) {
                log::warn(kTarget, "timer callback failed: {}",
                          detail::describe_exception(std::current_exception()));
            }
            callback = nullptr;
            lock.lock();
        }
    }
};

TimerQueue::TimerQueue(const Clock& clock) : state_(std::make_shared<State>(clock)) {}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
}

TimerQueue::TimerId TimerQueue::schedule_at(std::int64_t due_ms, Callback callback) {
    TimerId id;
    {
        std::lock_guard lock(state_->mu);
        id = state_->next_id++;
        state_->waiting.emplace(std::make_pair(due_ms, id), std::move(callback));
        state_->due_of.emplace(id, due_ms);
        if (!state_->thread.joinable() && !state_->stopping) {
            // The thread keeps the state alive: when the queue is destroyed from one of its own callbacks,
            // the thread is detached and the state goes with the thread's last reference.
            state_->thread = std::thread([state = state_] { state->run(); });
        }
        state_->woken = true;
    }
    state_->cv.notify_all();
    return id;
}

TimerQueue::TimerId TimerQueue::schedule_after(std::chrono::milliseconds delay, Callback callback) {
    return schedule_at(state_->clock.now_ms() + delay.count(), std::move(callback));
}

bool TimerQueue::cancel(TimerId id) {
    Callback dropped;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->due_of.find(id);
        if (it == state_->due_of.end())
            return false;
        auto node = state_->waiting.find(std::make_pair(it->second, id));
        dropped = std::move(node->second);
        state_->waiting.erase(node);
        state_->due_of.erase(it);
    }
    // The callback's captures are released outside the lock: they may own things that schedule again.
    return true;
}

void TimerQueue::poke() {
    {
        std::lock_guard lock(state_->mu);
        state_->woken = true;
    }
    state_->cv.notify_all();
}

std::size_t TimerQueue::pending() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting.size();
}

TimerQueue& TimerQueue::global() {
    static auto* queue = new TimerQueue(SystemClock::instance());
    return *queue;
}

}  // namespace tolm::base
