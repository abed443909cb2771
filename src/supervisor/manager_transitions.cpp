/*
 * Changes or reads the supervisor's inner state on behalf of one launch, in short sections under
 * the inner lock. Where a function takes a generation, a mismatch with the stored one turns the
 * call into a no-op. A failure runs through fail, which stores the error, lets go of the lock and
 * calls transition, which reads that stored error back into the event. Events and the hook go out
 * after the lock is released, so a hook that reads the state does not meet a lock held by its own
 * thread.
 */
#include "src/supervisor/manager_transitions.hpp"

#include <utility>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "src/supervisor/health.hpp"

namespace tolm::runtime {

void transition(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation, RuntimeState to,
                RuntimeEventKind event, std::optional<std::string> reason) {
    const bool ends_run = to == RuntimeState::Idle || to == RuntimeState::Failed;
    RuntimeStateChangedPayload payload;
    {
        auto inner = manager->inner.lock();
        if (inner->generation != generation)
            return;
        const RuntimeState from = inner->state;
        inner->state = to;
        // State and instant are stored even when the announcement is held back below, so a status
        // read already sees them.
        inner->last_transition_at = now_iso();
        // Running, degraded and back are all news of a run not yet announced: the announcement tells the
        // state it has by then.
        if (inner->unannounced && (to == RuntimeState::Running || to == RuntimeState::Degraded))
            return;
        // Any other target, such as Failed before the run was announced, ends the hold and is
        // published at once.
        inner->unannounced.reset();

        std::optional<RuntimeErrorInfo> error;
        if (ends_run) {
            // Cleared before snapshot() is taken below, so the event already shows the run as
            // gone. The restart count, config hash and last error stay.
            inner->pid.reset();
            inner->started_at.reset();
            inner->connected_since.reset();
            inner->health.exit_ip.reset();
            inner->direct_ip.reset();
            inner->latency_ms.reset();
            inner->node_latency_ms.reset();
            inner->plan.reset();
            if (to == RuntimeState::Failed)
                error = inner->last_error;
        }

        std::optional<std::uint32_t> pid;
        std::optional<std::string> upstream_version;
        // upstream_version is not reset when a run ends, so this check is what keeps it out of an
        // idle or failed event.
        if (is_active(to)) {
            pid = inner->pid;
            upstream_version = inner->upstream_version;
        }
        payload = state_payload(from, to, event, std::move(reason), pid, std::move(upstream_version),
                                inner->snapshot());
        payload.error = std::move(error);
    }
    manager->emit(RuntimeEvent::state_changed(std::move(payload)));
    if (to == RuntimeState::Failed)
        manager->notify_terminal_failure();
    if (ends_run)
        emit_health(*manager);
}

void fail(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation, const std::string& code,
          const std::string& message) {
    {
        auto inner = manager->inner.lock();
        if (inner->generation != generation)
            return;
        // Must be stored before the transition, which copies last_error into the failed event.
        inner->last_error = RuntimeErrorInfo::make(code, message);
    }
    transition(manager, generation, RuntimeState::Failed, RuntimeEventKind::Crash, message);
}

void record_error(const std::shared_ptr<RuntimeManager>& manager, const std::string& message) {
    // An exact substring decides: "startup timed out after 10000 ms" gives the time-out code,
    // "process exited with exit status: 1" the other.
    const char* code =
        message.find("timed out") != std::string::npos ? "RUNTIME_START_TIMEOUT" : "RUNTIME_EXITED";
    auto inner = manager->inner.lock();
    inner->last_error = RuntimeErrorInfo::make(code, message);
}

bool is_current(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation) {
    auto inner = manager->inner.lock();
    // The answer can be outdated once the lock is released, which is why the steps that act on it
    // check again under their own lock.
    return inner->generation == generation && !inner->stop_requested;
}

std::optional<StartPlan> plan_of(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation) {
    auto inner = manager->inner.lock();
    if (inner->generation != generation || inner->stop_requested)
        return std::nullopt;
    return inner->plan;
}

base::Result<bool, std::string> rewrite_plan_config(const std::shared_ptr<RuntimeManager>& manager,
                                                    std::uint64_t generation, const std::string& config_text,
                                                    std::optional<std::string> node_id,
                                                    std::optional<std::string> node_name) {
    auto inner = manager->inner.lock();
    if (inner->generation != generation || inner->stop_requested || !inner->plan)
        return false;
    // The file comes first: if the write fails, the plan's node, the latency and the hash still
    // describe the old configuration.
    if (auto written = base::write_file_atomic(inner->plan->config, config_text); !written)
        return base::err(base::io_error_text(written.error()));
    inner->plan->node_id = std::move(node_id);
    inner->plan->node_name = std::move(node_name);
    inner->node_latency_ms.reset();
    inner->config_hash = "sha256:" + base::sha256_hex(config_text);
    return true;
}

void set_restart_count(const std::shared_ptr<RuntimeManager>& manager, std::uint32_t count) {
    auto inner = manager->inner.lock();
    inner->restart_count = count;
}

std::optional<std::string> last_error(const std::shared_ptr<RuntimeManager>& manager) {
    auto inner = manager->inner.lock();
    if (!inner->last_error)
        return std::nullopt;
    return inner->last_error->message;
}

}  // namespace tolm::runtime
