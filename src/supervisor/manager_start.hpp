// Starting the proxy core in proxy mode and keeping it up: `start` records the plan, ends any earlier child,
// hands the launch to a background launch engine and waits until the launch settles. The engine spawns the
// process, waits for its Clash API, enters running, runs the supervision loop, and after a crash restarts
// with back-off (1, 2, 4... seconds) until the restart budget is used up; each restart first asks the
// manager's relaunch hook to bring the launch up to what the running connection was changed to.
//
// The caller serialises `start` with the stops (the connection services' runtime-operations lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/runtime_error/error.hpp"
#include "src/supervisor/health.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_supervise.hpp"
#include "src/supervisor/process.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::runtime {

// Periods of a launch that are fixed in the product; tests shorten them.
struct LaunchTimings {
    // The first restart's back-off; each further restart doubles it, up to 32 times this.
    std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
    SupervisionTimings supervision;
};

// The longest wait for a launch to settle beyond the readiness time-out (a termination after a failed
// readiness wait fits into it).
inline constexpr std::chrono::milliseconds kSettleMargin{2000};

// Begins a launch of `plan` and waits until it settles. The status once it runs, or once a newer start or a
// stop took over; NotInstalled (nothing changed) when the executable is not a regular file; Process with the
// recorded message when the launch failed; StartTimeout when it settled in neither way within the readiness
// time-out plus kSettleMargin (the launch engine goes on and settles the state later).
base::Result<RuntimeStatus, RuntimeError> start(const std::shared_ptr<RuntimeManager>& manager,
                                                StartPlan plan, const LaunchTimings& timings = {});

// The launch engine of one start: the body of the detached task that `start` spawns.
void engine(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
            const LaunchTimings& timings = {});

// Waits up to `limit` for the launch of `generation` to run, fail or be superseded (see `start`).
base::Result<RuntimeStatus, RuntimeError> wait_settled(const std::shared_ptr<RuntimeManager>& manager,
                                                       std::uint64_t generation,
                                                       std::chrono::milliseconds limit);

// Stores a freshly spawned child (and records runtime.pid). Gives the child back when the launch of
// `generation` is no longer current; the caller must then end it.
std::optional<process::ChildHandle> adopt_child(const std::shared_ptr<RuntimeManager>& manager,
                                                std::uint64_t generation, process::ChildHandle child);

// True once the Clash API answered before `deadline`; false when the process ended, the deadline passed
// (both recorded as the last error) or the launch stopped being current (nothing recorded).
bool wait_until_ready(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
                      const ClashApi& api, std::chrono::steady_clock::time_point deadline);

// Moves a current launch to running ("process_ready") and starts its address and latency look-ups.
void enter_running(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation);

// Ends a launch whose restart budget is used up, or whose restart could not be prepared: failed
// ("give_up"), with `reason` as its last error.
void give_up(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation,
             const std::string& reason);

// The back-off before restart number `restart` (1 for the first): unit × 2^min(restart − 1, 5).
std::chrono::milliseconds backoff_delay(std::uint32_t restart, std::chrono::milliseconds unit);

}  // namespace tolm::runtime
