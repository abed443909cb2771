// Typed channels between threads: oneshot (one value, once), bounded multi-producer single-consumer queues,
// and broadcast (every receiver gets every value, each with its own bounded buffer). Receives take a time-out
// and a CancellationToken; select() waits on several receivers at once. Nothing here polls: waits sleep on
// condition variables and are woken by sends, closes and cancels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace tolm::base {

enum class RecvErrorKind {
    empty,      // try_recv: nothing queued yet
    closed,     // every sender is gone and the queue is drained
    timed_out,  // the time-out passed first
    cancelled,  // the token fired first
    lagged,     // broadcast only: `skipped` oldest values were dropped for this receiver
};

struct RecvError {
    RecvErrorKind kind = RecvErrorKind::closed;
    std::uint64_t skipped = 0;
    // "channel empty", "channel closed", "receive timed out", "receive cancelled", "receiver lagged by N".
    std::string message() const;
    bool operator==(const RecvError&) const = default;
};

enum class SendError {
    full,       // try_send: no room
    closed,     // the receiver is gone
    timed_out,  // no room before the time-out
    cancelled,  // the token fired while waiting for room
};
std::string_view to_string(SendError e);

namespace detail {

// One waiting select(); channels wake it on every change of state.
struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake();
};

// The lock, the condition variable and the registered wakers every channel state shares.
struct ChannelCore {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Waker*> wakers;

    // Call with `mu` held: wakes blocked receivers/senders and every select() watching this channel.
    void notify_locked();
    void add_waker(Waker* w);
    void remove_waker(Waker* w);
};

// The receive every receiver shares: wait (bounded and cancellable) until `ready()`, then `take()`.
template <class T, class Ready, class Take>
Result<T, RecvError> recv_when_ready(ChannelCore& core, std::chrono::milliseconds timeout,
                                     const CancellationToken& token, Ready ready, Take take) {
    auto reg = notify_on_cancel(token, core.mu, core.cv);
    std::unique_lock lock(core.mu);
    auto st = wait_until(lock, core.cv, deadline_after(timeout), token, ready);
    if (st == WaitStatus::timed_out)
        return err(RecvError{RecvErrorKind::timed_out});
    if (st == WaitStatus::cancelled)
        return err(RecvError{RecvErrorKind::cancelled});
    return take();
}

template <class T, class Ready, class Take>
Result<T, RecvError> try_recv_now(ChannelCore& core, Ready ready, Take take) {
    std::lock_guard lock(core.mu);
    if (!ready())
        return err(RecvError{RecvErrorKind::empty});
    return take();
}

}  // namespace detail

class Selectable;
template <class T>
class OneshotReceiver;
template <class T>
class Receiver;
template <class T>
class BroadcastReceiver;

// Waits until one of `sources` is ready and gives its index (the first ready one, in order), or fails with
// timed_out / cancelled. The caller then takes the value with try_recv() on that receiver.
Result<std::size_t, RecvError> select(std::span<const Selectable* const> sources, Deadline deadline,
                                      const CancellationToken& token = CancellationToken::none());
Result<std::size_t, RecvError> select(std::initializer_list<const Selectable*> sources,
                                      std::chrono::milliseconds timeout = kForever,
                                      const CancellationToken& token = CancellationToken::none());

// Anything select() can wait on. Ready means a receive would not block: a value, a close or a lag is waiting.
class Selectable {
  public:
    virtual ~Selectable() = default;

  protected:
    Selectable() = default;
    Selectable(const Selectable&) = default;
    Selectable& operator=(const Selectable&) = default;

  private:
    friend Result<std::size_t, RecvError> select(std::span<const Selectable* const>, Deadline,
                                                 const CancellationToken&);
    virtual detail::ChannelCore* core() const = 0;
    virtual bool ready_locked() const = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Oneshot

namespace detail {
template <class T>
struct OneshotState : ChannelCore {
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the value; false (value dropped) when the receiver is gone or a value was sent already.
    bool send(T value) {
        if (!state_)
            return false;
        auto s = std::move(state_);
        std::lock_guard lock(s->mu);
        s->sender_alive = false;
        if (!s->receiver_alive) {
            s->notify_locked();
            return false;
        }
        s->value.emplace(std::move(value));
        s->notify_locked();
        return true;
    }

    // True when the receiver is gone (nobody will read a value).
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mu);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mu);
        state_->sender_alive = false;
        state_->notify_locked();
        // state_ is reset by the caller's move or our destructor
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver : public Selectable {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() override { release(); }

    // The value, or closed when the sender was dropped without sending (or the value was taken already).
    Result<T, RecvError> recv(std::chrono::milliseconds timeout = kForever,
                              const CancellationToken& token = CancellationToken::none()) {
        return detail::recv_when_ready<T>(
            *state_, timeout, token, [&] { return ready_locked(); }, [&] { return take_locked(); });
    }

    Result<T, RecvError> try_recv() {
        return detail::try_recv_now<T>(
            *state_, [&] { return ready_locked(); }, [&] { return take_locked(); });
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    detail::ChannelCore* core() const override { return state_.get(); }
    bool ready_locked() const override { return state_->value.has_value() || !state_->sender_alive; }

    Result<T, RecvError> take_locked() {
        if (!state_->value)
            return err(RecvError{RecvErrorKind::closed});
        T v = std::move(*state_->value);
        state_->value.reset();
        return v;
    }

    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------------------
// Bounded multi-producer, single-consumer

namespace detail {
template <class T>
struct MpscState : ChannelCore {
    explicit MpscState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other)
            *this = Sender(other);
        return *this;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value, waiting for room for at most `timeout`.
    Result<void, SendError> send(T value, std::chrono::milliseconds timeout = kForever,
                                 const CancellationToken& token = CancellationToken::none()) {
        if (!state_)
            return err(SendError::closed);
        auto reg = notify_on_cancel(token, state_->mu, state_->cv);
        std::unique_lock lock(state_->mu);
        auto st = wait_until(lock, state_->cv, deadline_after(timeout), token, [&] {
            return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        if (st == WaitStatus::timed_out)
            return err(SendError::timed_out);
        if (st == WaitStatus::cancelled)
            return err(SendError::cancelled);
        return push_locked(std::move(value));
    }

    Result<void, SendError> try_send(T value) {
        if (!state_)
            return err(SendError::closed);
        std::lock_guard lock(state_->mu);
        if (state_->receiver_alive && state_->queue.size() >= state_->capacity)
            return err(SendError::full);
        return push_locked(std::move(value));
    }

    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mu);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}

    Result<void, SendError> push_locked(T&& value) {
        if (!state_->receiver_alive)
            return err(SendError::closed);
        state_->queue.push_back(std::move(value));
        state_->notify_locked();
        return {};
    }
    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mu);
        if (--state_->senders == 0)
            state_->notify_locked();
    }
    std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class Receiver : public Selectable {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() override { close(); }

    // The oldest queued value; closed once every sender is gone and the queue is empty.
    Result<T, RecvError> recv(std::chrono::milliseconds timeout = kForever,
                              const CancellationToken& token = CancellationToken::none()) {
        return detail::recv_when_ready<T>(
            *state_, timeout, token, [&] { return ready_locked(); }, [&] { return take_locked(); });
    }

    Result<T, RecvError> try_recv() {
        return detail::try_recv_now<T>(
            *state_, [&] { return ready_locked(); }, [&] { return take_locked(); });
    }

    // Refuses further sends; values already queued can still be received.
    void close() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        state_->notify_locked();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mu);
        return state_->queue.size();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}

    detail::ChannelCore* core() const override { return state_.get(); }
    bool ready_locked() const override { return !state_->queue.empty() || state_->senders == 0; }

    Result<T, RecvError> take_locked() {
        if (state_->queue.empty())
            return err(RecvError{RecvErrorKind::closed});
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->notify_locked();  // room for a waiting sender
        return v;
    }
    std::shared_ptr<detail::MpscState<T>> state_;
};

// A bounded queue holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::MpscState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------------------
// Broadcast

namespace detail {
template <class T>
struct BroadcastState : ChannelCore {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    struct Slot {
        std::deque<T> queue;
        std::uint64_t lagged = 0;
    };
    std::list<Slot> slots;
    std::size_t capacity;
    std::size_t senders = 1;
};
}  // namespace detail

// Copies each value into every live receiver's buffer. A full buffer drops its oldest value, and that
// receiver's next recv() reports how many it missed.
template <class T>
class BroadcastSender {
  public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other)
            *this = BroadcastSender(other);
        return *this;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Returns the number of receivers the value was queued for (0: nobody listens, the value is dropped).
    std::size_t send(const T& value) {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mu);
        for (auto& slot : state_->slots) {
            if (slot.queue.size() >= state_->capacity) {
                slot.queue.pop_front();
                ++slot.lagged;
            }
            slot.queue.push_back(value);
        }
        if (!state_->slots.empty())
            state_->notify_locked();
        return state_->slots.size();
    }

    // A new receiver that sees values sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mu);
        return state_->slots.size();
    }

  private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mu);
        if (--state_->senders == 0)
            state_->notify_locked();
    }
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver : public Selectable {
    using Slot = typename detail::BroadcastState<T>::Slot;

  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), slot_(other.slot_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            slot_ = other.slot_;
        }
        return *this;
    }
    ~BroadcastReceiver() override { release(); }

    // The next value. After an overflow, first fails once with `lagged` (skipped = values lost), then goes
    // on with the oldest value still buffered. Closed when all senders are gone and the buffer is drained.
    Result<T, RecvError> recv(std::chrono::milliseconds timeout = kForever,
                              const CancellationToken& token = CancellationToken::none()) {
        return detail::recv_when_ready<T>(
            *state_, timeout, token, [&] { return ready_locked(); }, [&] { return take_locked(); });
    }

    Result<T, RecvError> try_recv() {
        return detail::try_recv_now<T>(
            *state_, [&] { return ready_locked(); }, [&] { return take_locked(); });
    }

    // Another receiver on the same channel that starts with an empty buffer.
    BroadcastReceiver resubscribe() const {
        std::lock_guard lock(state_->mu);
        return BroadcastReceiver(state_);
    }

  private:
    friend class BroadcastSender<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    // Call with the state's mutex held.
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
        state_->slots.emplace_back();
        slot_ = std::prev(state_->slots.end());
    }

    detail::ChannelCore* core() const override { return state_.get(); }
    bool ready_locked() const override {
        return !slot_->queue.empty() || slot_->lagged > 0 || state_->senders == 0;
    }

    Result<T, RecvError> take_locked() {
        if (slot_->lagged > 0) {
            auto n = slot_->lagged;
            slot_->lagged = 0;
            return err(RecvError{RecvErrorKind::lagged, n});
        }
        if (slot_->queue.empty())
            return err(RecvError{RecvErrorKind::closed});
        T v = std::move(slot_->queue.front());
        slot_->queue.pop_front();
        return v;
    }

    void release() {
        auto s = std::move(state_);  // the last owner frees the state only after the lock is released
        if (!s)
            return;
        std::lock_guard lock(s->mu);
        s->slots.erase(slot_);
    }
    std::shared_ptr<detail::BroadcastState<T>> state_;
    typename std::list<Slot>::iterator slot_{};
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(state_->mu);
    return BroadcastReceiver<T>(state_);
}

// A broadcast channel whose receivers each buffer at most `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
    std::lock_guard lock(s->mu);
    BroadcastReceiver<T> rx(s);
    return {BroadcastSender<T>(s), std::move(rx)};
}

}  // namespace tolm::base
