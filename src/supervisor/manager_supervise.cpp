/*
 * Watches one launch in a loop that sleeps until its tick or a wake-up, then checks in a fixed
 * order: launch still current, process alive, API health, data plane, node change, latency,
 * degraded time-out. The loop's own counters and due times live in a LoopState that no other task
 * sees; what others may read goes into the manager's inner state under its lock. Network requests,
 * transitions and health events happen with that lock released. The address look-ups run apart
 * from the loop and compare the generation again after their request, since the launch may have
 * ended meanwhile.
 */
#include "src/supervisor/manager_supervise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/supervisor/manager_transitions.hpp"
#include "src/supervisor/process.hpp"

namespace tolm::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The supervision test filters captured log records by this exact text.
constexpr std::string_view kManagerSuperviseLog = "tolm_lib::runtime::manager";

constexpr std::uint32_t kFailuresUntilDegraded = 3;
constexpr std::uint32_t kDataPlaneFailuresUntilDown = 2;
constexpr auto kExitIpPollStep = 100ms;

// The figures of one launch's supervision; they start again with every new process.
struct LoopState {
    // Empty when no connectivity URL is configured or the probe could not be created; the loop
    // then skips the data-plane check.
    std::optional<DataPlaneProbe> data_plane;
    std::uint32_t failures = 0;
    std::uint32_t data_plane_failures = 0;
    bool data_plane_ok = true;
    // Also serves as the mark that the loop has declared the launch degraded, which keeps further
    // failures from publishing the transition again.
    std::optional<Clock::time_point> degraded_since;
    Clock::time_point next_health;
    Clock::time_point next_data_plane;
    Clock::time_point next_latency;
    // The node seen in the last pass; a difference from the held plan is how the loop notices a
    // switch.
    std::optional<std::string> last_node_id;
    struct Sample {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        Clock::time_point at;
    };
    // Empty until the first answer with totals, so a launch's first sample is stored with rates of
    // 0.
    std::optional<Sample> previous_sample;
};

// Takes the inner state itself, so the caller must already hold the lock. The generation rules out
// a newer launch, the state one that has stopped or failed.
bool live(const Inner& inner, std::uint64_t generation) {
    return inner.generation == generation && is_serving(inner.state);
}

// Detached, so that a slow measurement does not hold up the process and health checks. The task
// holds its own reference to the manager and carries the generation along.
void spawn_latency_probe(const std::shared_ptr<RuntimeManager>& manager, StartPlan plan,
                         std::uint64_t generation) {
    (void)base::spawn([manager, plan = std::move(plan), generation]() mutable {
        probe_latency(manager, std::move(plan), generation);
    });
}

void take_traffic_sample(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
                         const ClashApi& api, LoopState& state) {
    // Either a failed request or an answer without totals ends here. The stored traffic and the
    // previous sample both stay, so the next rate covers the longer gap: with the sample at 1 s
    // lost, the one at 2 s is divided by the full 2 s since the start.
    auto sample = api.connection_sample();
    if (!sample || !sample->has_value())
        return;
    const ConnectionSample& s = **sample;
    const auto now = Clock::now();
    std::uint64_t up_rate = 0;
    std::uint64_t down_rate = 0;
    if (state.previous_sample) {
        const double seconds = std::chrono::duration<double>(now - state.previous_sample->at).count();
        up_rate = traffic_rate(state.previous_sample->up, s.upload_total, seconds);
        down_rate = traffic_rate(state.previous_sample->down, s.download_total, seconds);
    }
    // Replaced only after both rates were worked out from the old sample.
    state.previous_sample = LoopState::Sample{s.upload_total, s.download_total, now};
    set_traffic_if_live(*manager, generation, s, up_rate, down_rate);
}

// One API check, run after the same pass has found the process alive, which is why both branches
// store process as true.
void check_health(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
                  const ClashApi& api, LoopState& state) {
    if (api.healthy()) {
        state.failures = 0;
        {
            auto inner = manager->inner.lock();
            inner->health.process = true;
            inner->health.clash_api = true;
            inner->health.consecutive_failures = 0;
            inner->health.checked_at = now_iso();
        }
        // Only a launch that was declared degraded publishes a recovery; one or two failures
        // followed by an answer just reset the count.
        if (state.degraded_since) {
            state.degraded_since.reset();
            transition(manager, generation, RuntimeState::Running, RuntimeEventKind::HealthOk, std::nullopt);
        }
        // Before the health event at the end, so that this event already carries the new figures.
        take_traffic_sample(manager, generation, api, state);
    } else {
        // Stops at the largest value: wrapping round to 0 would make a long outage look like a
        // fresh one.
        if (state.failures < std::numeric_limits<std::uint32_t>::max())
            ++state.failures;
        {
            auto inner = manager->inner.lock();
            inner->health.process = true;
            inner->health.clash_api = false;
            inner->health.consecutive_failures = state.failures;
            // Three failures in a row: the exit address may well have changed behind a core we cannot ask.
            if (state.failures >= kFailuresUntilDegraded)
                inner->health.exit_ip.reset();
            inner->health.checked_at = now_iso();
        }
        // Failures 1 and 2 leave the launch running, the third publishes the transition, and from
        // the fourth on degraded_since is set and nothing more is published. The health fields
        // were stored above, so the event's snapshot shows the count of 3.
        if (state.failures >= kFailuresUntilDegraded && !state.degraded_since) {
            state.degraded_since = Clock::now();
            transition(manager, generation, RuntimeState::Degraded, RuntimeEventKind::HealthFail,
                       std::string("clash_api_unavailable"));
        }
    }
    emit_health(*manager);
}

// Needs a probe in the state; the loop checks that before calling. A failure here changes only the
// health flag and never the run state.
void check_data_plane(const std::shared_ptr<RuntimeManager>& manager, LoopState& state) {
    if (state.data_plane->ok()) {
        state.data_plane_failures = 0;
        state.data_plane_ok = true;
    } else {
        if (state.data_plane_failures < std::numeric_limits<std::uint32_t>::max())
            ++state.data_plane_failures;
        // One lost request is noise; the second in a row means traffic does not pass.
        if (state.data_plane_failures >= kDataPlaneFailuresUntilDown)
            state.data_plane_ok = false;
    }
    {
        auto inner = manager->inner.lock();
        // The smoothed flag, not the single result: the answers 500, 500, 204 publish true, false,
        // true.
        inner->health.data_plane = state.data_plane_ok;
        inner->health.checked_at = now_iso();
    }
    emit_health(*manager);
}

// The process check of a pass: why the child is gone, or nothing while it runs.
std::optional<std::string> process_gone(RuntimeManager& manager) {
    auto inner = manager.inner.lock();
    // A stop or kill_child takes the handle out of the inner state, so it is looked at under the
    // lock, and its absence is a reason of its own.
    if (!inner->child)
        return std::string(kMissingHandleReason);
    return process::try_exit(*inner->child);
}

}  // namespace

std::uint64_t traffic_rate(std::uint64_t previous, std::uint64_t current, double seconds) {
    // Tested before the subtraction, which on unsigned totals would wrap to a huge number: 5000 to
    // 4000 gives 0.
    if (current <= previous)
        return 0;
    // Avoids a division by zero or a near-zero span: 1 byte in 0 s counts as 1 byte in 1 ms, a
    // rate of 1000.
    const double span = std::max(seconds, 0.001);
    return static_cast<std::uint64_t>(std::round(static_cast<double>(current - previous) / span));
}

std::optional<std::string> supervise(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
                                     const StartPlan& plan, const SupervisionTimings& timings) {
    const RuntimeConfig& config = manager->config;
    ClashApi api(plan.controller, plan.secret, config.connectivity_check_url);

    LoopState state;
    // Without a URL there is no data-plane check, and a probe that cannot be created only leaves a
    // log line; the rest of the supervision goes on.
    if (config.connectivity_check_url) {
        auto probe = DataPlaneProbe::create(*config.connectivity_check_url, plan.mixed_port);
        if (probe)
            state.data_plane.emplace(std::move(probe).value());
        else
            base::log::debug(kManagerSuperviseLog, "数据面探测器创建失败：{}", probe.error().display());
    }
    // The first checks fall due one full period after the start, not in the first pass.
    const auto start = Clock::now();
    state.next_health = start + config.health_interval;
    state.next_data_plane = start + timings.data_plane_period;
    state.next_latency = start + timings.latency_period;
    state.last_node_id = plan.node_id;

    // Taken before each pass's checks, so that a stop between a check and the next wait still cuts the wait.
    auto ticket = manager->wake.ticket();
    for (;;) {
        // Returns after a tick at the latest, or earlier when a stop or a node switch wakes the
        // manager.
        manager->wake.wait_since(ticket, config.tick);
        ticket = manager->wake.ticket();

        {
            auto inner = manager->inner.lock();
            // Must come before the process check: a stop takes the handle and ends the process,
            // which would otherwise be reported as a crash. An empty result tells the caller that
            // there is nothing to restart.
            if (inner->generation != generation || inner->stop_requested || !is_serving(inner->state))
                return std::nullopt;
        }

        if (auto reason = process_gone(*manager)) {
            {
                // Nothing measured through a dead process holds any longer, so the figures are
                // dropped and published. The change of state is left to the caller, which gets the
                // reason.
                auto inner = manager->inner.lock();
                inner->health.process = false;
                inner->health.exit_ip.reset();
                inner->health.checked_at = now_iso();
            }
            {
                auto inner = manager->inner.lock();
                inner->traffic.reset();
                inner->connections.reset();
                inner->latency_ms.reset();
                inner->node_latency_ms.reset();
            }
            emit_health(*manager);
            return reason;
        }

        if (Clock::now() >= state.next_health) {
            // Counted from now and not from the missed due time, so a late pass is not followed by
            // several checks in a row.
            state.next_health = Clock::now() + config.health_interval;
            check_health(manager, generation, api, state);
        }

        if (state.data_plane && Clock::now() >= state.next_data_plane) {
            state.next_data_plane = Clock::now() + timings.data_plane_period;
            check_data_plane(manager, state);
        }

        // Read anew in each pass, because set_plan_node changes the held plan while the plan
        // passed in stays as it was at the start.
        auto current_plan = plan_of(manager, generation);
        std::optional<std::string> node_id = current_plan ? current_plan->node_id : std::nullopt;
        if (node_id != state.last_node_id) {
            {
                auto inner = manager->inner.lock();
                if (inner->generation == generation) {
                    inner->node_latency_ms.reset();
                    // The failures belonged to the old node; the new one counts as passing until
                    // two probes in a row fail.
                    inner->health.data_plane = true;
                }
            }
            state.data_plane_failures = 0;
            state.data_plane_ok = true;
            state.last_node_id = node_id;
            // Makes the measurement due at once, and the latency check just below picks it up in
            // this same pass.
            state.next_latency = Clock::now();
            emit_health(*manager);
        }

        if (Clock::now() >= state.next_latency) {
            state.next_latency = Clock::now() + timings.latency_period;
            if (auto latency_plan = plan_of(manager, generation))
                spawn_latency_probe(manager, std::move(*latency_plan), generation);
        }

        // Last in the pass, so that an API answer earlier in it can still clear degraded_since and
        // save the launch from the restart.
        if (state.degraded_since && Clock::now() - *state.degraded_since >= config.degraded_timeout)
            return std::string(kDegradedRestartReason);
    }
}

void set_traffic_if_live(RuntimeManager& manager, std::uint64_t generation, const ConnectionSample& sample,
                         std::uint64_t up_rate, std::uint64_t down_rate) {
    auto inner = manager.inner.lock();
    // The extra test for a requested stop keeps a late sample from refilling figures while the run
    // is being ended.
    if (!live(*inner, generation) || inner->stop_requested)
        return;
    inner->traffic = nlohmann::json{{"up_bytes", sample.upload_total},
                                    {"down_bytes", sample.download_total},
                                    {"up_rate", up_rate},
                                    {"down_rate", down_rate},
                                    {"sampled_at", now_iso()}};
    // An answer without a connection count keeps the previous one.
    if (sample.connections)
        inner->connections = sample.connections;
}

void probe_exit_ip(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation, StartPlan plan) {
    const auto& url = manager->config.exit_ip_url;
    if (!url)
        return;
    auto probe = ExitIpProbe::create(*url, plan.mixed_port);
    if (!probe) {
        base::log::warn(kManagerSuperviseLog, "出口 IP 探测器创建失败：{}", probe.error().display());
        return;
    }
    // The clock starts after the probe was created, so the stored latency covers the request
    // alone.
    const auto began = Clock::now();
    auto answer = probe->check();
    const auto took = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    {
        // Comes before the results are looked at, so an outdated launch does not even leave a
        // warning in the log.
        auto inner = manager->inner.lock();
        // An answer for a launch that has since ended or been replaced says nothing about the current one.
        if (!live(*inner, generation))
            return;
    }
    if (!answer) {
        base::log::warn(kManagerSuperviseLog, "出口 IP 探测失败：{}（exit_ip 保持未知）",
                        answer.error().display());
        return;
    }
    // The request succeeded, but its body was not an address; a page put in between by the network
    // would end up here.
    if (!answer->has_value()) {
        base::log::warn(kManagerSuperviseLog, "出口 IP 探测返回的不是 IP，忽略（exit_ip 保持未知）");
        return;
    }
    base::log::info(kManagerSuperviseLog, "出口 IP：{}（{}ms）", **answer, took);
    {
        auto inner = manager->inner.lock();
        inner->latency_ms = took;
    }
    // This call takes the lock itself, so the block above has to give it up first.
    set_exit_ip(*manager, std::move(**answer));
    emit_health(*manager);
}

void set_exit_ip(RuntimeManager& manager, std::string address) {
    auto inner = manager.inner.lock();
    // No wake-up is sent; a caller in await_exit_ip finds the address at its next poll, at most
    // about 100 ms later.
    inner->health.exit_ip = std::move(address);
    inner->health.checked_at = now_iso();
}

void probe_direct_ip(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation) {
    const auto& url = manager->config.direct_ip_url;
    if (!url)
        return;
    auto probe = DirectIpProbe::create(*url);
    if (!probe) {
        base::log::warn(kManagerSuperviseLog, "直连 IP 探测器创建失败：{}", probe.error().display());
        return;
    }
    auto answer = probe->check();
    {
        // The same test as in probe_exit_ip, with the same effect: an answer that comes too late
        // is dropped silently.
        auto inner = manager->inner.lock();
        if (!live(*inner, generation))
            return;
    }
    if (!answer) {
        base::log::warn(kManagerSuperviseLog, "直连 IP 探测失败：{}（direct_ip 保持未知）",
                        answer.error().display());
        return;
    }
    if (!answer->has_value()) {
        base::log::warn(kManagerSuperviseLog, "直连 IP 探测返回的不是 IP，忽略（direct_ip 保持未知）");
        return;
    }
    base::log::info(kManagerSuperviseLog, "直连 IP：{}", **answer);
    // Kept outside the health fields and stored without an event, so it shows up in the next
    // status that is asked for.
    auto inner = manager->inner.lock();
    inner->direct_ip = std::move(**answer);
}

void set_plan_node(const std::shared_ptr<RuntimeManager>& manager, std::optional<std::string> node_id,
                   std::optional<std::string> node_name) {
    {
        auto inner = manager->inner.lock();
        // Without a held plan there is no node to change, but the latency is still dropped and the
        // loop still woken.
        if (inner->plan) {
            inner->plan->node_id = std::move(node_id);
            inner->plan->node_name = std::move(node_name);
        }
        inner->node_latency_ms.reset();
    }
    // Sent after the lock is released, when the new node is already in place for the woken loop to
    // read.
    manager->wake.notify_waiters();
}

std::optional<std::string> await_exit_ip(const std::shared_ptr<RuntimeManager>& manager,
                                         std::chrono::milliseconds limit,
                                         const base::CancellationToken& cancel) {
    const auto deadline = base::deadline_after(limit);
    for (;;) {
        {
            // The address is looked at first and the deadline last, so an address that is already
            // known is returned even with a limit of 0.
            auto inner = manager->inner.lock();
            if (inner->health.exit_ip)
                return inner->health.exit_ip;
            if (!is_serving(inner->state))
                return std::nullopt;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // The last sleep is cut to the time left: a limit of 250 ms gives waits of about 100, 100
        // and 50 ms. A cancelled sleep ends the wait with nothing.
        if (!base::sleep_for(cancel, std::min<std::chrono::milliseconds>(kExitIpPollStep,
                                                                         base::remaining_until(deadline))))
            return std::nullopt;
    }
}

}  // namespace tolm::runtime
