#include "src/supervisor/manager_start.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/test_hold.hpp"
#include "src/runtime/data_dir.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/manager_transitions.hpp"
#include "src/supervisor/pidfile.hpp"

namespace tolm::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kManagerStartLog = "tolm_lib::runtime::manager";

// How often the settle wait looks.
constexpr auto kSettlePollStep = 50ms;
// A child spawned for a launch that a newer start or a stop has already replaced.
constexpr auto kOrphanGrace = 1s;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Waits for the back-off of a restart, or less: a wake-up (a stop, or a node switch that should not wait out
// a long back-off) ends it at once. The caller checks afterwards whether the launch is still current.
void wait_backoff(RuntimeManager& manager, WakeNotification::Ticket ticket, std::chrono::milliseconds delay) {
    const auto deadline = base::deadline_after(delay);
    for (;;) {
        auto left = base::remaining_until(deadline);
        if (left <= 0ms || manager.wake.wait_since(ticket, left))
            return;
    }
}

// The launch's run so far, 0 when it is no longer the current one or never entered running.
std::chrono::milliseconds run_length(RuntimeManager& manager, std::uint64_t generation) {
    auto inner = manager.inner.lock();
    if (inner->generation != generation || !inner->started_at)
        return 0ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *inner->started_at);
}

// The plan of a launch that is still current, counted as in flight (see Inner::launching) in the same look,
// so that a stop either comes first and ends the launch here, or comes later and waits for the spawn.
// The launch is recorded here, before its spawn, under the same lock as the adoption that replaces the record
// with the pid: a launch that a newer one replaced never removes the newer one's record.
std::optional<StartPlan> begin_launch(RuntimeManager& manager, std::uint64_t generation) {
    auto inner = manager.inner.lock();
    if (inner->generation != generation || inner->stop_requested)
        return std::nullopt;
    ++inner->launching;
    if (inner->plan)
        record_launch(manager, *inner->plan);
    return inner->plan;
}

// A spawn that failed leaves no launch to look for.
void forget_launch(RuntimeManager& manager, std::uint64_t generation) {
    auto inner = manager.inner.lock();
    if (inner->generation == generation)
        clear_launch(manager);
}

#ifdef TOLM_SUPERVISOR_TEST_HOOKS
// Test builds: with TOLM_TEST_HOLD_CORE_SPAWN naming a file, a spawned core is held before its pid is
// recorded: the file is written with the core's pid and the launch waits until it is removed, so that a test
// can end the program at that moment.
void hold_spawn_for_test(const process::ChildHandle& child) {
    if (child.pid())
        base::hold_for_test("TOLM_TEST_HOLD_CORE_SPAWN", std::to_string(*child.pid()));
}
#endif

// Ends the count begin_launch took once the spawn is adopted, failed, or its orphan is gone.
class LaunchInFlight {
  public:
    explicit LaunchInFlight(RuntimeManager& manager) : manager_(manager) {}
    LaunchInFlight(const LaunchInFlight&) = delete;
    LaunchInFlight& operator=(const LaunchInFlight&) = delete;
    ~LaunchInFlight() {
        --manager_.inner.lock()->launching;
        manager_.wake.notify_waiters();
    }

  private:
    RuntimeManager& manager_;
};

}  // namespace

std::chrono::milliseconds backoff_delay(std::uint32_t restart, std::chrono::milliseconds unit) {
    const std::uint32_t exponent = std::min<std::uint32_t>(restart == 0 ? 0 : restart - 1, 5);
    return unit * (1LL << exponent);
}

base::Result<RuntimeStatus, RuntimeError> start(const std::shared_ptr<RuntimeManager>& manager,
                                                StartPlan plan, const LaunchTimings& timings) {
    // Read before the lock: the section under it stays in memory.
    std::optional<std::string> config_hash = hash_file(plan.config);

    RuntimeState previous = RuntimeState::Idle;
    std::uint64_t generation = 0;
    RuntimeStatus snapshot;
    std::optional<process::ChildHandle> old_child;
    {
        auto inner = manager->inner.lock();
        // Under the lock a closing stop takes after setting the flag: a start either comes first and is
        // ended by that stop, or comes later and is refused here.
        if (manager->closed.load())
            return base::err(closed_error());
        std::error_code ec;
        if (!std::filesystem::is_regular_file(plan.binary, ec))
            return base::err(RuntimeError::not_installed());

        previous = inner->state;
        generation = ++inner->generation;
        inner->stop_requested = false;
        inner->restart_count = 0;
        inner->last_error.reset();
        inner->direct_ip.reset();
        inner->started_at.reset();
        inner->connected_since.reset();
        inner->health = HealthSnapshot::make_default();
        inner->traffic.reset();
        inner->connections.reset();
        inner->latency_ms.reset();
        inner->node_latency_ms.reset();
        inner->config_hash = std::move(config_hash);
        inner->upstream_version = plan.version;
        inner->plan = plan;
        inner->unannounced.reset();
        inner->state = RuntimeState::Starting;
        inner->last_transition_at = now_iso();
        snapshot = inner->snapshot();
        if (inner->child) {
            old_child = std::move(inner->child);
            inner->child.reset();
        }
    }

    // runtime.pid stays: the new launch overwrites it once its child is adopted.
    if (old_child)
        process::terminate(*old_child, manager->config.stop_grace);
    old_child.reset();

    manager->emit(RuntimeEvent::state_changed(
        state_payload(previous, RuntimeState::Starting, RuntimeEventKind::StartReq, std::nullopt,
                      std::nullopt, plan.version, std::move(snapshot))));

    // Detached: the engine ends by itself once its launch is over.
    (void)base::spawn([manager, generation, timings] { engine(manager, generation, timings); });

    return wait_settled(manager, generation, manager->config.start_timeout + kSettleMargin);
}

base::Result<RuntimeStatus, RuntimeError> wait_settled(const std::shared_ptr<RuntimeManager>& manager,
                                                       std::uint64_t generation,
                                                       std::chrono::milliseconds limit) {
    const auto deadline = base::deadline_after(limit);
    for (;;) {
        // Taken before the look, so that a stop between the look and the wait still ends the wait.
        auto ticket = manager->wake.ticket();
        {
            auto inner = manager->inner.lock();
            if (inner->generation != generation)
                return inner->snapshot();
            if (inner->state == RuntimeState::Idle || inner->state == RuntimeState::Running)
                return inner->snapshot();
            if (inner->state == RuntimeState::Failed) {
                // A launch the engine gave up on at its start time-out is a time-out, whichever of the two
                // waits saw it first.
                if (inner->last_error && inner->last_error->code == "RUNTIME_START_TIMEOUT")
                    return base::err(RuntimeError::start_timeout(
                        static_cast<std::uint64_t>(manager->config.start_timeout.count())));
                return base::err(RuntimeError::process(inner->last_error ? inner->last_error->message
                                                                         : "runtime failed to start"));
            }
        }
        auto left = base::remaining_until(deadline);
        if (left <= 0ms)
            return base::err(RuntimeError::start_timeout(static_cast<std::uint64_t>(limit.count())));
        manager->wake.wait_since(ticket, std::min<std::chrono::milliseconds>(left, kSettlePollStep));
    }
}

void engine(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
            const LaunchTimings& timings) {
    const RuntimeConfig& config = manager->config;
    std::uint32_t restarts = 0;
    for (;;) {
        if (!is_current(manager, generation))
            return;
        auto plan = begin_launch(*manager, generation);
        if (!plan)
            return;
        {
            LaunchInFlight in_flight(*manager);
            kill_child_of(manager, generation);
            auto spawned =
                process::spawn(process::LaunchSpec{plan->binary, plan->config, plan->work_dir, plan->log});
            if (!spawned) {
                forget_launch(*manager, generation);
                fail(manager, generation, spawned.error().code(), spawned.error().display());
                return;
            }
#ifdef TOLM_SUPERVISOR_TEST_HOOKS
            hold_spawn_for_test(*spawned);
#endif
            if (auto orphan = adopt_child(manager, generation, std::move(spawned).value())) {
                process::terminate(*orphan, kOrphanGrace);
                return;
            }
        }

        ClashApi api(plan->controller, plan->secret, config.connectivity_check_url);
        const auto deadline = Clock::now() + config.start_timeout;
        if (!wait_until_ready(manager, generation, api, deadline)) {
            std::string message = last_error(manager).value_or("runtime did not become ready");
            kill_child_of(manager, generation);
            const char* code = contains(message, "timed out") ? "RUNTIME_START_TIMEOUT" : "RUNTIME_EXITED";
            fail(manager, generation, code, message);
            return;
        }

        enter_running(manager, generation);
        auto reason = supervise(manager, generation, *plan, timings.supervision);
        if (!reason)
            return;

        kill_child_of(manager, generation);
        if (run_length(*manager, generation) >= config.stable_run) {
            restarts = 0;
            set_restart_count(manager, 0);
        }
        if (restarts >= config.max_restarts) {
            set_restart_count(manager, restarts);
            base::log::error(kManagerStartLog, "sing-box 多次重启仍然失败，放弃：{}", *reason);
            give_up(manager, generation, *reason);
            return;
        }
        ++restarts;
        set_restart_count(manager, restarts);
        base::log::warn(kManagerStartLog, "sing-box 异常退出（{}），第 {} 次重启", *reason, restarts);
        // Taken before the transition, so that a wake-up between it and the wait still ends the wait.
        const auto ticket = manager->wake.ticket();
        transition(manager, generation, RuntimeState::Restarting, RuntimeEventKind::Crash, *reason);
        wait_backoff(*manager, ticket, backoff_delay(restarts, timings.backoff_unit));
        if (!is_current(manager, generation))
            return;
        // The new process starts from what the connection was changed to while it ran; a restart that
        // cannot bring that about stops rather than run the connection on what it was before.
        if (auto held = plan_of(manager, generation)) {
            if (auto prepared = manager->prepare_relaunch(generation, *held); !prepared) {
                base::log::error(kManagerStartLog, "sing-box 重启前没能沿用连接中的改动，不再重启：{}",
                                 prepared.error());
                give_up(manager, generation, prepared.error());
                return;
            }
        }
        transition(manager, generation, RuntimeState::Starting, RuntimeEventKind::StartReq, std::nullopt);
    }
}

std::optional<process::ChildHandle> adopt_child(const std::shared_ptr<RuntimeManager>& manager,
                                                std::uint64_t generation, process::ChildHandle child) {
    std::optional<std::uint32_t> pid;
    if (auto raw = child.pid())
        pid = static_cast<std::uint32_t>(*raw);

    std::optional<process::ChildHandle> replaced;
    {
        auto inner = manager->inner.lock();
        if (inner->generation != generation || inner->stop_requested)
            return std::optional<process::ChildHandle>(std::move(child));
        inner->pid = pid;
        replaced = std::move(inner->child);
        inner->child = std::move(child);
        if (pid && inner->plan)
            record_running_pid(*manager, *inner->plan, *pid);
        clear_launch(*manager);
    }
    // A handle still held is dropped outside the lock; dropping it kills its process.
    replaced.reset();
    return std::nullopt;
}

bool wait_until_ready(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
                      const ClashApi& api, std::chrono::steady_clock::time_point deadline) {
    std::chrono::milliseconds step = kFirstReadinessStep;
    for (;;) {
        auto ticket = manager->wake.ticket();
        if (!is_current(manager, generation))
            return false;
        if (auto reason = child_exit_reason(manager)) {
            // A stop may have taken the handle in the meantime; that is no failure of the launch.
            if (is_current(manager, generation))
                record_error(manager, *reason);
            return false;
        }
        if (Clock::now() >= deadline) {
            if (auto reason = child_exit_reason(manager))
                record_error(manager, *reason);
            else
                record_error(manager, fmt::format("startup timed out after {} ms",
                                                  manager->config.start_timeout.count()));
            return false;
        }
        if (api.healthy()) {
            {
                auto inner = manager->inner.lock();
                if (inner->generation == generation) {
                    inner->health.process = true;
                    inner->health.clash_api = true;
                    inner->health.consecutive_failures = 0;
                    inner->health.checked_at = now_iso();
                }
            }
            emit_health(*manager);
            return true;
        }
        // A stop wakes the wait, so the engine ends without waiting out the step.
        manager->wake.wait_since(ticket, step);
        step = next_readiness_step(step);
    }
}

void enter_running(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation) {
    std::optional<RuntimeStateChangedPayload> payload;
    std::optional<StartPlan> plan;
    {
        auto inner = manager->inner.lock();
        if (inner->generation != generation || inner->stop_requested)
            return;
        const RuntimeState previous = inner->state;
        inner->state = RuntimeState::Running;
        inner->started_at = Clock::now();
        inner->connected_since = now_iso();
        inner->pid.reset();
        if (inner->child) {
            if (auto raw = inner->child->pid())
                inner->pid = static_cast<std::uint32_t>(*raw);
        }
        inner->last_transition_at = now_iso();
        plan = inner->plan;
        if (plan && plan->announce_running_with_system_proxy && !inner->system_proxy_enabled) {
            // A restart after a crash finds the system proxy still applied and is announced at once.
            inner->unannounced = Inner::Unannounced{previous, RuntimeEventKind::ProcessReady};
        } else {
            payload = state_payload(previous, RuntimeState::Running, RuntimeEventKind::ProcessReady,
                                    std::nullopt, inner->pid, inner->upstream_version, inner->snapshot());
        }
    }
    if (payload)
        manager->emit(RuntimeEvent::state_changed(std::move(*payload)));

    if (plan) {
        (void)base::spawn([manager, generation, plan = *plan]() mutable {
            probe_exit_ip(manager, generation, std::move(plan));
        });
        (void)base::spawn([manager, generation, plan = std::move(*plan)]() mutable {
            probe_latency(manager, std::move(plan), generation);
        });
    }
    (void)base::spawn([manager, generation] { probe_direct_ip(manager, generation); });
}

void give_up(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
             const std::string& reason) {
    {
        auto inner = manager->inner.lock();
        if (inner->generation != generation)
            return;
        inner->last_error = RuntimeErrorInfo::make("RUNTIME_EXITED", reason);
    }
    transition(manager, generation, RuntimeState::Failed, RuntimeEventKind::GiveUp, reason);
}

}  // namespace tolm::runtime
