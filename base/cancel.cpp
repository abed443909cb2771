#include "base/cancel.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm::base {

struct CancelRegistration::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Callback being run by the cancelling thread, so that unregistering can wait for it.
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    bool inert = false;  // the shared never-firing token ignores cancel()
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
    if (!state_ || id_ == 0) {
        state_.reset();
        return;
    }
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // If the callback is running on another thread right now, wait so that it never outlives its owner.
    state_->cv.wait(lock, [&] {
        return state_->running_id != id_ || state_->running_thread == std::this_thread::get_id();
    });
    lock.unlock();
    state_.reset();
    id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::unique_lock lock(state_->mu);
    if (state_->cancelled || state_->inert) return;
    state_->cancelled = true;
    state_->cv.notify_all();
    while (!state_->callbacks.empty()) {
        auto it = state_->callbacks.begin();
        auto id = it->first;
        auto fn = std::move(it->second);
        state_->callbacks.erase(it);
        state_->running_id = id;
        state_->running_thread = std::this_thread::get_id();
        lock.unlock();
        fn();
        // What the callback holds goes outside the lock (it may end a registration on this very token) and
        // before the callback counts as done, which is all that an owner's unregistering waits for.
        fn = nullptr;
        lock.lock();
        state_->running_id = 0;
        state_->cv.notify_all();
    }
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
    std::unique_lock lock(state_->mu);
    if (state_->cancelled) {
        lock.unlock();
        fn();
        return {};
    }
    auto id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(fn));
    return CancelRegistration(state_, id);
}

CancellationToken CancellationToken::child() const {
    CancellationToken c;
    std::weak_ptr<State> weak = c.state_;
    auto reg = on_cancel([weak] {
        if (auto s = weak.lock()) CancellationToken(s).cancel();
    });
    c.parent_link_ = std::make_shared<CancelRegistration>(std::move(reg));
    return c;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

const CancellationToken& CancellationToken::none() {
    // Never destroyed: it is the default of every wait, and waits run during exit too (the destructor of a
    // static that waits for its child, say) after a static of this function's own would be gone.
    static const CancellationToken* const never = [] {
        auto* t = new CancellationToken;
        t->state_->inert = true;
        return t;
    }();
    return *never;
}

bool sleep_for(const CancellationToken& token, std::chrono::milliseconds d) { return !token.wait_for(d); }

}  // namespace tolm::base
