// Background tasks the setup step starts and never joins: the runtime-event forwarder, which turns every
// event of the proxy-core supervisor into the UI event "runtime-state-changed" or "runtime-health-changed",
// and the TUN data-plane probe, which checks the tunnel's traffic every 10 seconds while a TUN run lasts and
// reports it as "runtime-health-changed".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "src/lifecycle/state.hpp"
#include "src/supervisor/manager.hpp"

namespace tolm::lifecycle {

// Runs until the supervisor's event stream closes.
void spawn_runtime_event_forwarder(runtime::RuntimeEventReceiver receiver);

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
