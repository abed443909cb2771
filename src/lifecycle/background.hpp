// Background tasks the setup step starts and never joins: the runtime-event forwarder, which turns every
// event of the proxy-core supervisor into the UI event "runtime-state-changed" or "runtime-health-changed",
// the node-refresh tick, which runs the scheduled refresh of the node sources at start and 60 seconds after
// each run ends, and the TUN data-plane probe, which checks the tunnel's traffic every 10 seconds while a TUN
// run lasts and reports it as "runtime-health-changed".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "src/lifecycle/state.hpp"
#include "src/supervisor/manager.hpp"

namespace tolm::lifecycle {

// Runs until the supervisor's event stream closes.
void spawn_runtime_event_forwarder(runtime::RuntimeEventReceiver receiver);

// One scheduled refresh of the node sources that are due, told whether the proxy core runs; it returns when
// the run has ended, and what it found is its own business.
using NodeRefresh = std::function<void(bool core_running)>;

// The proxy core counts as running for the refresh while it is running or degraded.
bool core_counts_as_running(runtime::RuntimeState state);

// Runs `refresh` at once, then again `interval` after each run has ended (so runs never overlap and a slow
// one pushes the next back), reading the core's state from `core_state` before each run. Ends only when
// `stop` is cancelled (never, in the program).
void spawn_node_refresh_tick(std::function<runtime::RuntimeState()> core_state, NodeRefresh refresh,
                             std::chrono::milliseconds interval = std::chrono::seconds(60),
                             base::CancellationToken stop = base::CancellationToken());

struct TunProbeTimings {
    std::chrono::milliseconds tick{std::chrono::seconds(2)};
    std::chrono::milliseconds interval{std::chrono::seconds(10)};
};

// "http://" + the connectivity-check host (TOLM_CONNECTIVITY_CHECK_HOST, else the default) + "/generate_204".
std::string connectivity_check_url();

// Starts the probe loop over `url`; logs "TUN 数据面探测无法启动：{}" when the probe cannot be built.
void spawn_tun_data_plane_loop(std::shared_ptr<TunSession> tun, std::string url = connectivity_check_url(),
                               TunProbeTimings timings = {});
// One "runtime-health-changed" for the TUN data plane; nothing when the tunnel does not run.
void emit_tun_health(TunSession& tun);

}  // namespace tolm::lifecycle
