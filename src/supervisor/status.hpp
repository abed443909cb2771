// How the proxy-core supervisor reports itself: the lifecycle state, the status record that the connection
// services, the assistant tools and the UI read, the health snapshot, the error record and the two runtime
// events. Every record turns into a JSON object field by field, with every key present (null when absent)
// and the keys in ascending order; the UI tells the shapes apart by their "contract_version".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ui_event.hpp"

namespace tolm::runtime {

struct RuntimeError;

// Shape version of the status records (status, health, error); the event payloads carry the UI contract
// version. Their stamps stay in the now_iso form (milliseconds), as the status records' times are.
inline constexpr const char* kStatusContractVersion = "2.8.0";
inline constexpr std::string_view kEventContractVersion = base::kUiContractVersion;

// UI event names under which the shell forwards runtime events.

enum class RuntimeState {
    Idle,        // nothing supervised; the initial state
    Starting,    // process started, Clash API not answering yet
    Running,     // answering and supervised
    Degraded,    // running, but the Clash API failed repeatedly
    Restarting,  // waiting out the back-off before the next launch
    Stopping,    // a stop is in progress
    Failed,      // supervision gave up
};

enum class RuntimeMode {
    SystemProxy,  // our child, with the system proxy pointing at it
    Tun,          // run by the privileged helper with a TUN interface
};

// The cause of a state transition.
enum class RuntimeEventKind {
    StartReq,
    ProcessReady,
    HealthOk,
    HealthFail,
    Crash,
    StopReq,
    RestartReq,
    Stopped,
    GiveUp,
};

enum class PortFallbackReason { Occupied, Unavailable };

// The wire words: "idle", "system_proxy", "start_req", "occupied"...
std::string_view to_string(RuntimeState s);
// The wire word with a capital first letter, as log lines name a state ("Idle", "System_proxy").
std::string debug_name(RuntimeState s);
std::string_view to_string(RuntimeMode m);
std::string_view to_string(RuntimeEventKind k);
std::string_view to_string(PortFallbackReason r);
std::optional<RuntimeState> parse_runtime_state(std::string_view text);
std::optional<RuntimeMode> parse_runtime_mode(std::string_view text);
std::optional<RuntimeEventKind> parse_runtime_event_kind(std::string_view text);
std::optional<PortFallbackReason> parse_port_fallback_reason(std::string_view text);

// Starting, running, degraded, restarting and stopping.
bool is_active(RuntimeState s);
// Running and degraded: a proxy core that carries traffic.
bool is_serving(RuntimeState s);

// The current UTC time as "2024-05-01T08:30:00.123Z" (always three fractional digits).
std::string now_iso();

// The last health-probe results.
struct HealthSnapshot {
    std::string contract_version = kStatusContractVersion;
    bool process = false;
    bool clash_api = false;
    bool data_plane = true;  // assumed good until a data-plane probe says otherwise
    std::optional<std::string> exit_ip;
    std::uint32_t consecutive_failures = 0;
    std::string checked_at;

    // The snapshot a launch starts with, checked now.
    static HealthSnapshot make_default();
    bool operator==(const HealthSnapshot&) const = default;
};

// The mixed port in use differs from the one asked for.
struct PortFallback {
    std::uint16_t requested = 0;
    std::uint16_t actual = 0;
    PortFallbackReason reason = PortFallbackReason::Unavailable;
    bool operator==(const PortFallback&) const = default;
};

// An error as statuses and events carry it.
struct RuntimeErrorInfo {
    std::string contract_version = kStatusContractVersion;
    std::string code;
    std::string message;
    bool retryable = false;
    nlohmann::json details;  // null when there are none
    std::string request_id;  // empty when there is none

    // Not retryable, no details, no request id.
    static RuntimeErrorInfo make(std::string code, std::string message);
    // The error's wire code and display text.
    static RuntimeErrorInfo from_error(const RuntimeError& error);
    bool operator==(const RuntimeErrorInfo&) const = default;
};

// What the connection services know of a running TUN-mode connection.
struct TunStatusInputs {
    std::optional<std::int64_t> applied_route_revision;
    std::optional<std::uint64_t> uptime_seconds;
    std::string checked_at;  // last data-plane check, in the now_iso() form
    std::optional<std::string> config_id;
    std::optional<std::string> config_name;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> route_region;
    std::optional<std::string> connected_since;
    std::string dns_label;  // "tunnel" when DNS is taken over, "unchanged" otherwise
    std::uint32_t pid = 0;  // the helper-run proxy core
    bool data_plane = false;
};

// The status record, in either capture mode.
struct RuntimeStatus {
    std::string contract_version = kStatusContractVersion;
    RuntimeState state = RuntimeState::Idle;
    std::optional<RuntimeMode> mode;  // null when idle or failed
    std::optional<std::uint32_t> pid;
    std::optional<std::string> upstream_version;
    std::optional<std::uint64_t> uptime_seconds;
    std::optional<std::string> config_id;
    std::optional<std::uint16_t> mixed_port;
    std::optional<PortFallback> port_fallback;
    std::optional<std::string> config_name;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::int64_t> applied_route_revision;
    std::optional<std::string> route_region;
    std::optional<std::string> connected_since;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> node_latency_ms;
    std::optional<std::string> direct_ip;
    std::optional<std::string> config_hash;  // "sha256:" and 64 hex digits
    bool system_proxy_enabled = false;
    std::optional<std::string> system_dns;  // TUN mode only
    HealthSnapshot health;
    std::optional<nlohmann::json> traffic;
    std::optional<std::uint32_t> connections;
    std::uint32_t restart_count = 0;
    std::optional<RuntimeErrorInfo> last_error;
    std::string last_transition_at;

    // A running TUN-mode connection.
    static RuntimeStatus tun(const TunStatusInputs& in);
    // A TUN-mode connection that is not running (yet, or any more).
    static RuntimeStatus tun_pending(RuntimeState state, std::optional<std::string> config_id,
                                     std::optional<std::string> upstream_version);
    bool operator==(const RuntimeStatus&) const = default;
};

// Payload of a state transition; the snapshot is taken after the change.
struct RuntimeStateChangedPayload {
    std::string contract_version{kEventContractVersion};
    RuntimeState from = RuntimeState::Idle;
    RuntimeState to = RuntimeState::Idle;
    RuntimeEventKind event = RuntimeEventKind::StartReq;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> upstream_version;
    std::optional<std::string> reason;
    std::optional<RuntimeErrorInfo> error;
    RuntimeStatus snapshot;
    std::string emitted_at;
    bool operator==(const RuntimeStateChangedPayload&) const = default;
};

// Payload of a health report.
struct RuntimeHealthChangedPayload {
    std::string contract_version{kEventContractVersion};
    HealthSnapshot health;
    std::optional<nlohmann::json> traffic;
    std::optional<std::uint32_t> connections;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> node_latency_ms;
    std::string emitted_at;
    bool operator==(const RuntimeHealthChangedPayload&) const = default;
};

// The item of the supervisor's event channel.
struct RuntimeEvent {
    std::variant<RuntimeStateChangedPayload, RuntimeHealthChangedPayload> payload;

    static RuntimeEvent state_changed(RuntimeStateChangedPayload p) { return RuntimeEvent{std::move(p)}; }
    static RuntimeEvent health_changed(RuntimeHealthChangedPayload p) { return RuntimeEvent{std::move(p)}; }

    const RuntimeStateChangedPayload* as_state_changed() const {
        return std::get_if<RuntimeStateChangedPayload>(&payload);
    }
    const RuntimeHealthChangedPayload* as_health_changed() const {
        return std::get_if<RuntimeHealthChangedPayload>(&payload);
    }
    // "runtime-state-changed" or "runtime-health-changed".
    base::UiEvent ui_event() const;
    // The payload's JSON: the body of the UI event.
    nlohmann::json payload_json() const;
    bool operator==(const RuntimeEvent&) const = default;
};

// One transition's payload, emitted now, with no error (the caller fills it in when it reports one).
RuntimeStateChangedPayload state_payload(RuntimeState from, RuntimeState to, RuntimeEventKind event,
                                         std::optional<std::string> reason, std::optional<std::uint32_t> pid,
                                         std::optional<std::string> upstream_version, RuntimeStatus snapshot);

// JSON forms (found by nlohmann::json through argument-dependent lookup: `nlohmann::json j = status;`).
void to_json(nlohmann::json& j, RuntimeState s);
void to_json(nlohmann::json& j, RuntimeMode m);
void to_json(nlohmann::json& j, RuntimeEventKind k);
void to_json(nlohmann::json& j, PortFallbackReason r);
void to_json(nlohmann::json& j, const HealthSnapshot& h);
void to_json(nlohmann::json& j, const PortFallback& p);
void to_json(nlohmann::json& j, const RuntimeErrorInfo& e);
void to_json(nlohmann::json& j, const RuntimeStatus& s);
void to_json(nlohmann::json& j, const RuntimeStateChangedPayload& p);
void to_json(nlohmann::json& j, const RuntimeHealthChangedPayload& p);

}  // namespace tolm::runtime
