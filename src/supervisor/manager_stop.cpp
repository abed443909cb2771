/*
 * Ends the supervised child in two halves: a short critical section that takes the run over, then
 * slow work done with the inner lock released. The first half raises the generation and moves the
 * child handle out, so whichever caller gets the lock first is the one that terminates that
 * process. The second half terminates it, waits for launches in progress and only then resets the
 * state to idle. stop and stop_if_pid share both halves and differ in the test made under the
 * lock, while the kill_child pair takes just the handle and leaves state and generation alone.
 */
#include "src/supervisor/manager_stop.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/sync.hpp"
#include "src/supervisor/health.hpp"
#include "src/supervisor/manager_probe.hpp"
#include "src/supervisor/pidfile.hpp"
#include "src/supervisor/process.hpp"

namespace tolm::runtime {
namespace {

constexpr std::string_view kManagerStopLog = "tolm_lib::runtime::manager";
// How long a stop waits, beyond its grace, for a launch still spawning to end its own child.
constexpr std::chrono::seconds kLaunchSettle{3};

// What the first half of a stop hands to the second.
struct StopStart {
    // Kept because begin_stop overwrites the state, and the first event still has to name where
    // the transition came from.
    RuntimeState previous = RuntimeState::Idle;
    RuntimeStatus snapshot;
    std::optional<base::Child> child;
};

// The first critical section of a stop: from here on every task of the old run is no longer current.
StopStart begin_stop(Inner& inner) {
    StopStart s;
    s.previous = inner.state;
    // kill_child_of compares against this number: a launch begun as generation 4 finds 5 here and
    // takes nothing.
    inner.generation += 1;
    inner.stop_requested = true;
    // Drops a running announcement still waiting for the system proxy, so that enabling the proxy
    // later cannot publish it after the stop.
    inner.unannounced.reset();
    inner.state = RuntimeState::Stopping;
    inner.last_transition_at = now_iso();
    s.snapshot = inner.snapshot();
    s.child = std::move(inner.child);
    // A moved-from optional still counts as engaged; the reset is what lets the next caller see
    // that no child is held.
    inner.child.reset();
    return s;
}

// Terminates the child and removes runtime.pid unless the process is still there afterwards, in which case
// the next start's reclaim deals with it.
void terminate_and_clear(RuntimeManager& manager, base::Child& child) {
    // Read before the termination, so the check after it does not depend on what the handle
    // reports for an ended child.
    std::optional<std::uint32_t> pid;
    if (auto p = child.pid())
        pid = static_cast<std::uint32_t>(*p);
    process::terminate(child, manager.config.stop_grace);
    if (pid && process::pid_exists(*pid)) {
        base::log::warn(kManagerStopLog, "sing-box pid={} 未能终止，保留 runtime.pid 等下次启动回收", *pid);
        return;
    }
    clear_running_pid(manager);
}

// Waits out the launches still spawning (Inner::launching): each finds the stop and ends its child itself.
void wait_for_launches(RuntimeManager& manager) {
    // One deadline covers all rounds of the loop: with a grace of 5 s the wait ends after about 8
    // s, however many wake-ups come in between.
    const auto deadline = base::deadline_after(manager.config.stop_grace + kLaunchSettle);
    for (;;) {
        // Taken before the count is read, so a launch that ends between the check and the wait
        // still ends the wait.
        const auto ticket = manager.wake.ticket();
        if (manager.inner.lock()->launching == 0)
            return;
        const auto left = base::remaining_until(deadline);
        if (left <= std::chrono::milliseconds(0)) {
            base::log::warn(kManagerStopLog, "停止时仍有 sing-box 正在启动，未等到其结束");
            return;
        }
        manager.wake.wait_since(ticket, left);
    }
}

// Must be called without the inner lock, which it takes itself, and with the result of begin_stop.
RuntimeStatus finish_stop(const std::shared_ptr<RuntimeManager>& manager, StopStart begun) {
    // Sleeping tasks of the old run wake and check now instead of when their own wait runs out.
    manager->wake.notify_waiters();
    manager->emit(RuntimeEvent::state_changed(
        state_payload(begun.previous, RuntimeState::Stopping, RuntimeEventKind::StopReq, std::nullopt,
                      std::nullopt, std::nullopt, std::move(begun.snapshot))));

    if (begun.child) {
        terminate_and_clear(*manager, *begun.child);
        begun.child.reset();
    } else {
        clear_running_pid(*manager);
    }
    wait_for_launches(*manager);

    RuntimeStatus final_status;
    std::optional<base::Child> leftover;
    {
        auto inner = manager->inner.lock();
        // The run's fields are cleared in the same critical section as the state, so status never
        // pairs idle with the old pid. The generation stays raised.
        inner->state = RuntimeState::Idle;
        inner->pid.reset();
        inner->started_at.reset();
        // A child stored here after the stop took the handle is dropped (and so killed) outside the lock.
        leftover = std::move(inner->child);
        inner->child.reset();
        inner->plan.reset();
        inner->connected_since.reset();
        inner->health.exit_ip.reset();
        inner->direct_ip.reset();
        inner->traffic.reset();
        inner->connections.reset();
        inner->latency_ms.reset();
        inner->node_latency_ms.reset();
        inner->last_transition_at = now_iso();
        // Taken under the lock, so the event and the return value describe the same idle moment
        // even if a new start follows at once.
        final_status = inner->snapshot();
    }
    leftover.reset();

    manager->emit(RuntimeEvent::state_changed(state_payload(RuntimeState::Stopping, RuntimeState::Idle,
                                                            RuntimeEventKind::Stopped, std::nullopt,
                                                            std::nullopt, std::nullopt, final_status)));
    emit_health(*manager);
    return final_status;
}

}  // namespace

base::Result<RuntimeStatus, RuntimeError> stop(const std::shared_ptr<RuntimeManager>& manager) {
    StopStart begun;
    {
        auto inner = manager->inner.lock();
        // Idle alone is not enough: a handle still held in that state goes through the full stop.
        if (inner->state == RuntimeState::Idle && !inner->child) {
            inner->plan.reset();
            return inner->snapshot();
        }
        begun = begin_stop(*inner);
    }
    return finish_stop(manager, std::move(begun));
}

base::Result<RuntimeStatus, RuntimeError> close(const std::shared_ptr<RuntimeManager>& manager) {
    // Before the stops: a start that comes after either one finds the flag.
    manager->closed.store(true);
    stop_probe(manager);
    return stop(manager);
}

void reopen(const std::shared_ptr<RuntimeManager>& manager) {
    // Only lowers the flag; nothing that close ended is started again.
    manager->closed.store(false);
}

RuntimeError closed_error() {
    return RuntimeError::precondition("quitting", "应用正在退出，不能再发起连接");
}

base::Result<std::optional<RuntimeStatus>, RuntimeError> stop_if_pid(
    const std::shared_ptr<RuntimeManager>& manager, std::uint32_t pid) {
    StopStart begun;
    {
        auto inner = manager->inner.lock();
        // The test and begin_stop share one hold of the lock, so the run cannot change in between.
        // Asked for 410 while 522 is recorded, the result is a successful empty optional, not an
        // error.
        if (!inner->pid || *inner->pid != pid)
            return std::optional<RuntimeStatus>();
        begun = begin_stop(*inner);
    }
    return std::optional<RuntimeStatus>(finish_stop(manager, std::move(begun)));
}

void kill_child(const std::shared_ptr<RuntimeManager>& manager) {
    std::optional<base::Child> child;
    {
        auto inner = manager->inner.lock();
        // Of two concurrent callers, the second finds no child and returns without touching the
        // pid file.
        child = std::move(inner->child);
        inner->child.reset();
    }
    if (!child)
        return;
    terminate_and_clear(*manager, *child);
}

void kill_child_of(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation) {
    std::optional<base::Child> child;
    {
        auto inner = manager->inner.lock();
        if (inner->generation != generation)
            return;
        child = std::move(inner->child);
        inner->child.reset();
    }
    if (!child)
        return;
    terminate_and_clear(*manager, *child);
}

std::optional<std::string> child_exit_reason(const std::shared_ptr<RuntimeManager>& manager) {
    // Held across the query, because the handle stays in place and another thread could otherwise
    // move it out.
    auto inner = manager->inner.lock();
    if (!inner->child)
        return std::string("process handle is missing");
    return process::try_exit(*inner->child);
}

RuntimeStatus status(const std::shared_ptr<RuntimeManager>& manager) {
    return manager->inner.lock()->snapshot();
}

std::optional<StartPlan> current_plan(const std::shared_ptr<RuntimeManager>& manager) {
    // The temporary guard lives until the return value is built, so the plan is copied under the
    // lock.
    return manager->inner.lock()->plan;
}

base::Result<std::optional<StartPlan>, base::LockError> current_plan_within(
    const std::shared_ptr<RuntimeManager>& manager, std::chrono::milliseconds timeout,
    const base::CancellationToken& token) {
    auto inner = manager->inner.lock_for(timeout, token);
    // A lock error leaves the plan unknown, whereas an empty optional means that none is stored.
    if (!inner)
        return base::err(inner.error());
    return (*inner)->plan;
}

void set_system_proxy_enabled(const std::shared_ptr<RuntimeManager>& manager, bool enabled) {
    std::optional<RuntimeStateChangedPayload> payload;
    {
        auto inner = manager->inner.lock();
        inner->system_proxy_enabled = enabled;
        // The origin and event are the ones saved earlier, but state, pid and snapshot are
        // current. The reset makes a second call with true publish nothing.
        if (enabled && inner->unannounced) {
            payload = state_payload(inner->unannounced->from, inner->state, inner->unannounced->event,
                                    std::nullopt, inner->pid, inner->upstream_version, inner->snapshot());
            inner->unannounced.reset();
        }
    }
    if (payload)
        manager->emit(RuntimeEvent::state_changed(std::move(*payload)));
}

}  // namespace tolm::runtime
