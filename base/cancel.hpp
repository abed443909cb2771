// Cooperative cancellation. A CancellationToken is a cheap, copyable handle to one shared flag; every long
// wait in the program (HTTP, child processes, sleeps, channel receives) takes one and returns early when it
// fires. Callbacks run once, on the thread that cancels (or at once if registered after the cancel).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

namespace tolm::base {

class CancellationToken;

// Unregisters its callback when destroyed; destroying it waits for a callback running on another thread.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();
    void reset();

private:
    friend class CancellationToken;
    struct State;
    CancelRegistration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
};

class CancellationToken {
public:
    // A fresh token that nobody has cancelled.
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // Runs `fn` once when the token fires (immediately if it already has). Keep the registration alive for as
    // long as `fn` may run.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

    // A new token that fires when this one does, and can also be cancelled on its own.
    CancellationToken child() const;

    // Blocks until cancelled or until the time-out passes. Returns true when cancelled.
    bool wait_for(std::chrono::milliseconds timeout) const;

    // A token that never fires, even if cancel() is called on it (for callers with nothing to cancel with).
    static const CancellationToken& none();

private:
    using State = CancelRegistration::State;
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<CancelRegistration> parent_link_;
};

// Sleeps for `d` unless the token fires first. Returns true when the full time passed, false when cancelled.
bool sleep_for(const CancellationToken& token, std::chrono::milliseconds d);

}  // namespace tolm::base
