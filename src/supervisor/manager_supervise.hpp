// Watching a launch once it runs: the supervision loop (process, Clash API health, data plane, traffic,
// node changes and node latency, running/degraded), the one-off address look-ups of a launch that has just
// entered running, and the two calls other services make on a running launch (a node switch, and a short
// wait for the exit address). Every task carries its launch's run generation and stores nothing once that
// launch is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "src/supervisor/health.hpp"
#include "src/supervisor/manager.hpp"

namespace tolm::runtime {

// Reported by the loop when the launch has stayed degraded for the degraded time-out.
inline constexpr const char* kDegradedRestartReason = "degraded without recovery; restarting";
// Reported by the loop when the child handle has gone although the launch still counts as running.
inline constexpr const char* kMissingHandleReason = "process handle is missing";

// The loop's fixed periods. The product always uses the defaults; tests shorten them.
struct SupervisionTimings {
    std::chrono::milliseconds data_plane_period{std::chrono::seconds(10)};
    std::chrono::milliseconds latency_period{std::chrono::seconds(30)};
};

// Runs inside the launch engine right after the launch entered running, until the launch is over (nothing:
// a newer start or a stop, or the state left running/degraded) or must be treated as crashed (the reason:
// the process's exit text, kMissingHandleReason or kDegradedRestartReason). The tick, the health interval
// and the degraded time-out come from the manager's settings.
std::optional<std::string> supervise(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
                                     const StartPlan& plan, const SupervisionTimings& timings = {});

// The public address through the launch's mixed port, looked up once (detached task of enter_running).
void probe_exit_ip(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation, StartPlan plan);
// Stores the exit address in the health snapshot, without any liveness check of its own.
void set_exit_ip(RuntimeManager& manager, std::string address);
// The public address without the proxy, looked up once (detached task of enter_running).
void probe_direct_ip(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation);

// Stores one traffic sample while the launch of `generation` still serves and no stop was requested.
void set_traffic_if_live(RuntimeManager& manager, std::uint64_t generation, const ConnectionSample& sample,
                         std::uint64_t up_rate, std::uint64_t down_rate);

// After a node switch of the running core: the held plan takes the new node, the node latency is dropped,
// and the supervision loop is woken so that it re-checks the node at once.
void set_plan_node(const std::shared_ptr<RuntimeManager>& manager, std::optional<std::string> node_id,
                   std::optional<std::string> node_name);

// The exit address as soon as it is known; nothing when `limit` passes first or the launch does not serve.
std::optional<std::string> await_exit_ip(
    const std::shared_ptr<RuntimeManager>& manager, std::chrono::milliseconds limit,
    const base::CancellationToken& cancel = base::CancellationToken::none());

// The rate of growth from `previous` to `current` over `seconds` (at least a millisecond), in whole units
// per second, halves rounded away from zero; 0 when the total did not grow.
std::uint64_t traffic_rate(std::uint64_t previous, std::uint64_t current, double seconds);

}  // namespace tolm::runtime
