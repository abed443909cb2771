/*
 * Runs three endless kinds of work as spawned tasks: forwarding supervisor events to the UI,
 * repeating the node refresh, and probing the tunnel's traffic. The forwarder and the probe loop
 * both end in app_handle::emit, so the UI gets health reports from either source. The probe loop
 * keeps its state in locals of its task and shares only the TunSession, which it asks on each tick
 * which run is current.
 */
#include "src/lifecycle/background.hpp"

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/supervisor/health.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::lifecycle {

namespace {
constexpr const char* kAppTarget = "tolm_lib";
}

void spawn_runtime_event_forwarder(runtime::RuntimeEventReceiver receiver) {
    (void)base::spawn([receiver = std::move(receiver)]() mutable {
        while (true) {
            auto event = receiver.recv();
            if (!event) {
                // Lagging means that some events were lost, not that the stream closed, so
                // forwarding goes on with the next one. Any other error ends the task.
                if (event.error().kind == base::RecvErrorKind::lagged) {
                    base::log::warn(kAppTarget, "运行时事件转发落后 {} 条，继续", event.error().skipped);
                    continue;
                }
                return;  // the supervisor is gone
            }
            nlohmann::json payload;
            try {
                payload = event->payload_json();
            } catch (const std::exception& e) {
                base::log::warn(kAppTarget, "运行时事件序列化失败：{} ({})", event->ui_event().name(),
                                e.what());
                // Only the event that could not be serialised is dropped.
                continue;
            }
            app_commands::app_handle::emit(event->ui_event(), std::move(payload));
        }
    });
}

bool core_counts_as_running(runtime::RuntimeState state) {
    return state == runtime::RuntimeState::Running || state == runtime::RuntimeState::Degraded;
}

void spawn_node_refresh_tick(std::function<runtime::RuntimeState()> core_state, NodeRefresh refresh,
                             std::chrono::milliseconds interval, base::CancellationToken stop) {
    (void)base::spawn([core_state = std::move(core_state), refresh = std::move(refresh), interval, stop]() {
        while (!stop.is_cancelled()) {
            // The state is read anew for each run. A cancel during a refresh takes effect after it
            // returns.
            refresh(core_counts_as_running(core_state()));
            if (!base::sleep_for(stop, interval))
                return;
        }
    });
}

std::string connectivity_check_url() {
    std::string host = runtime::kDefaultConnectivityCheckHost;
    if (const char* set = std::getenv(runtime::kConnectivityCheckHostEnv); set != nullptr && *set != '\0')
        host = set;
    return "http://" + host + "/generate_204";
}

void emit_tun_health(TunSession& tun) {
    // The run may have ended while the probe was waiting for its result, so this is asked again
    // just before reporting.
    if (!tun.running())
        return;
    const auto health = tun.data_plane_health();
    runtime::RuntimeHealthChangedPayload payload;
    payload.contract_version = kContractVersion;
    payload.health.contract_version = "2.8.0";
    payload.health.process = true;
    payload.health.clash_api = false;
    payload.health.data_plane = health.healthy;
    payload.health.exit_ip = std::nullopt;
    payload.health.consecutive_failures = 0;
    payload.health.checked_at = health.checked_at;
    payload.emitted_at = runtime::now_iso();
    nlohmann::json json;
    try {
        json = payload;
    } catch (const std::exception&) {
        return;
    }
    app_commands::app_handle::emit(base::UiEvents::kRuntimeHealthChanged, std::move(json));
}

void spawn_tun_data_plane_loop(std::shared_ptr<TunSession> tun, std::string url, TunProbeTimings timings) {
    // Built before the task is spawned, so a failure leaves no loop running.
    auto probe = runtime::DataPlaneProbe::direct(url);
    if (!probe) {
        base::log::error(kTarget, "TUN 数据面探测无法启动：{}", probe.error().display());
        return;
    }
    (void)base::spawn([tun = std::move(tun), probe = std::move(*probe), timings]() {
        std::optional<std::string> last_identity;
        auto next_probe = std::chrono::steady_clock::now();
        while (true) {
            std::this_thread::sleep_for(timings.tick);
            auto identity = tun->running_identity();
            // A start, a stop and a switch to another run all change the identity. Each resets the
            // data-plane record and postpones the next probe by a full interval, so a new run is
            // not judged while it is coming up. With the default timings, a run noticed at second
            // 2 is first probed at about second 12.
            if (identity != last_identity) {
                last_identity = identity;
                tun->begin_data_plane();
                next_probe = std::chrono::steady_clock::now() + timings.interval;
            }
            if (!last_identity || std::chrono::steady_clock::now() < next_probe)
                continue;
            // Set before the probe, so the probe's own duration counts towards the interval; one
            // slower than the interval is followed by another at the next tick.
            next_probe = std::chrono::steady_clock::now() + timings.interval;
            (void)tun->record_data_plane(probe.ok());
            emit_tun_health(*tun);
        }
    });
}

}  // namespace tolm::lifecycle
