#include "src/node_refresh/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <mutex>

#include "base/log.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/control_plane/auth.hpp"
#include "src/node_refresh/classes.hpp"
#include "src/node_refresh/clock.hpp"
#include "src/store/db.hpp"

namespace tolm::node_refresh {

namespace {

constexpr std::string_view kRunTarget = "tolm_lib::node_refresh";

std::atomic<bool> RUN_IN_FLIGHT{false};
std::atomic<std::uint64_t> RUN_SEQ{0};

std::mutex& current_run_mutex() {
    static std::mutex mu;
    return mu;
}
std::optional<std::string>& current_run() {
    static std::optional<std::string> run;
    return run;
}

std::mutex& environment_mutex() {
    static std::mutex mu;
    return mu;
}
Environment& installed_environment() {
    static Environment environment;
    return environment;
}

std::string fresh_run_id() {
    return run_id_of(clock::wall_ms(), RUN_SEQ.fetch_add(1), static_cast<std::uint32_t>(::getpid()));
}

// Gives the right to run back on every way out of a run.
class RunGuard {
  public:
    RunGuard() = default;
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    ~RunGuard() {
        {
            std::lock_guard lock(current_run_mutex());
            current_run().reset();
        }
        RUN_IN_FLIGHT.store(false);
    }
};

}  // namespace

void install_environment(Environment environment) {
    std::lock_guard lock(environment_mutex());
    installed_environment() = std::move(environment);
}

Environment environment() {
    std::lock_guard lock(environment_mutex());
    return installed_environment();
}

std::optional<std::string> current_run_id() {
    std::lock_guard lock(current_run_mutex());
    return current_run();
}

void set_current_run(std::string run_id) {
    std::lock_guard lock(current_run_mutex());
    current_run() = std::move(run_id);
}

std::string run_id_of(std::int64_t now_ms, std::uint64_t sequence, std::uint32_t pid) {
    const std::uint64_t ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
    return fmt::format("nrf_{:016x}", std::rotl(ms, 17) ^ sequence ^ static_cast<std::uint64_t>(pid));
}

bool any_class_due(store::Store& store, const RefreshSettings& settings, std::int64_t now) {
    const std::uint16_t minutes = settings.interval_minutes;
    if (minutes == 0)
        return false;
    if (settings.servers_enabled && control_plane::auth::account_state().logged_in) {
        const bool due = control_plane::auth::SESSION_EPOCH.load() != settings.servers_epoch ||
                         is_due(settings.servers_checked_at, now, minutes);
        if (due && attempt_due(RefreshClass::Servers, minutes))
            return true;
    }
    if (settings.seed_enabled && is_due(seed_checked_at(store), now, minutes) &&
        attempt_due(RefreshClass::Seed, minutes))
        return true;
    bool consented = false;
    {
        auto conn = store.conn();
        consented = community_nodes::consent(*conn);
    }
    if (consented && is_due(community_checked_at(store), now, minutes) &&
        attempt_due(RefreshClass::Community, minutes))
        return true;
    if (settings.subscriptions_enabled) {
        const Environment installed = environment();
        if (!subscriptions::due_subscription_ids(page_env(store, installed), now, minutes).empty())
            return true;
    }
    return false;
}

Report run_all(store::Store& store, bool scheduled, bool runtime_active) {
    const std::int64_t started_ms = clock::monotonic_ms();
    const std::string started_at = iso_now();
    const std::string_view trigger = trigger_word(scheduled);
    if (RUN_IN_FLIGHT.exchange(true)) {
        const std::string other = current_run_id().value_or(fresh_run_id());
        if (scheduled)
            base::log::debug(kRunTarget, "节点刷新本轮跳过：reason=in_flight run_id={}", other);
        return in_flight_report(other, scheduled, started_at);
    }
    RunGuard guard;
    const std::string run_id = fresh_run_id();
    set_current_run(run_id);

    const RefreshSettings settings = read_settings(store);
    const std::int64_t now = clock::wall_ms();
    if (scheduled && !any_class_due(store, settings, now))
        base::log::debug(kRunTarget, "节点刷新开始 run_id={} trigger={} reason=not_due", run_id, trigger);
    else
        base::log::info(kRunTarget, "节点刷新开始 run_id={} trigger={}", run_id, trigger);

    Report report = in_flight_report(run_id, scheduled, started_at);
    report.finished_at.clear();
    if (scheduled && settings.interval_minutes == 0) {
        base::log::debug(kRunTarget, "节点刷新本轮跳过：reason=interval_zero run_id={}", run_id);
        report.finished_at = iso_now();
        return report;
    }
    report.servers = servers_class(store, run_id, now, settings, scheduled);
    report.seed = seed_class(store, run_id, now, settings, scheduled, runtime_active);
    report.community = community_class(store, run_id, now, settings, scheduled);
    report.subscriptions = subscriptions_class(store, run_id, now, settings, scheduled);
    report.finished_at = iso_now();
    const std::int64_t elapsed = clock::monotonic_ms() - started_ms;
    log_classes(scheduled, report, elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed));
    return report;
}

void scheduled_tick(bool core_running) {
    if (auto store = store::GLOBAL.get())
        (void)run_all(*store, true, core_running);
}

}  // namespace tolm::node_refresh
