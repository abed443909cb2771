// What the connection services use of the TUN-mode client: the TUN session that asks the privileged helper
// to run the proxy core as root, the helper updater, the helper and guard-agent registration, and the
// blocking checks of interfaces, routes and DNS. The real session comes with its own module; until then
// TunClient::unavailable() answers that TUN mode cannot run here (its network checks are the real ones, over
// the system's tools), and tests script their own.
//
// Every operation may block (helper requests, routing-table reads); the services call them from tasks or on
// the blocking pool. Implementations are shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tun/backend/error.hpp"
#include "tun/privilege/privilege.hpp"

namespace tolm::services::tun {

// Registration status of a background service (the helper, the guard agent).
using HelperStatus = tolm::tun::privilege::HelperStatus;
enum class HelperState { Running, NotRunning, Stale, StartFailed, FileInvalid };

// "not_registered", ..., and "running", "not_running", "stale", "start_failed", "file_invalid".
std::string_view to_string(HelperStatus s);
std::string_view to_string(HelperState s);

struct HelperInfo {
    std::optional<std::string> running_build;
    std::string expected_build;
    bool stale = false;
    HelperState state = HelperState::NotRunning;
    bool needs_admin_restart = false;
    HelperStatus registration = HelperStatus::NotRegistered;
};
// {"expected_build", "needs_admin_restart", "registration", "running_build", "stale", "state"}.
nlohmann::json to_json(const HelperInfo& info);

struct HelperRestartReport {
    bool ok = false;
    bool restarted = false;
    bool needs_admin_restart = false;
    bool busy = false;
};

// What a TUN launch describes, kept by the session while the tunnel runs.
struct TunLaunchMeta {
    std::optional<std::int64_t> applied_route_revision;
    std::string config_id;
    std::string config_name;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> route_region;
    bool operator==(const TunLaunchMeta&) const = default;
};

// The TUN layer's one error (tun/backend): its codes, shown as its message.
using TunErrorCode = tolm::tun::backend::TunErrorCode;
using TunError = tolm::tun::backend::TunError;
using tolm::tun::backend::as_str;
// One of the eight codes of the helper's replies.
bool is_helper_code(TunErrorCode code);

// The tunnel as the session knows it: running with the helper's proxy-core pid, or not running.
struct TunState {
    std::optional<std::uint32_t> pid;
    bool running() const { return pid.has_value(); }
    bool operator==(const TunState&) const = default;
};

struct DataPlaneHealth {
    bool healthy = false;
    std::string checked_at;
};

struct DnsHijack {
    bool applied = false;
    std::string reason;
};

struct RunningTun {
    std::uint32_t pid = 0;
    std::optional<TunLaunchMeta> meta;
};

// The helper's answer to a start.
struct TunLaunchAnswer {
    std::uint32_t pid = 0;
    std::string clash_api;
    std::string clash_secret;
    std::string started_at;
    std::optional<DnsHijack> dns;
};

// Why the helper cannot serve a connect: a message for the user and a reason word.
struct HelperBlock {
    std::string message;
    std::string reason;
};

// One registered launch. Dropping an uncommitted slot unregisters its launch while it is still the current
// one.
class LaunchSlot {
  public:
    virtual ~LaunchSlot() = default;
    // No launch is registered any more, or a newer one was registered since.
    virtual bool cancelled() const = 0;
    // A newer launch has begun, or the session has moved on.
    virtual bool superseded() const = 0;
};

// (old state, new state, reason word): "runtime_exited" or "helper_shutting_down".
using TunStateObserver = std::function<void(TunState, TunState, const std::string&)>;

class TunSession {
  public:
    virtual ~TunSession() = default;
    // Asks the helper now and then (a cached running state is re-checked at most every 5 seconds).
    virtual TunState status() = 0;
    virtual TunState status_cached() = 0;
    virtual std::optional<RunningTun> running_cached() = 0;
    virtual std::optional<TunLaunchMeta> launch_meta() = 0;
    virtual bool is_launching() = 0;
    virtual std::optional<std::string> launching_config_id() = 0;
    virtual std::optional<std::string> connected_config_id() = 0;
    virtual DataPlaneHealth data_plane_health() = 0;
    virtual std::optional<std::string> connected_since() = 0;
    virtual std::optional<std::uint64_t> uptime_seconds() = 0;
    virtual std::optional<DnsHijack> dns_hijack() = 0;
    // The Clash API address and secret of the helper's running core; nothing when none runs.
    virtual std::optional<std::pair<std::string, std::string>> clash_api() { return std::nullopt; }
    // The running tunnel's launch record takes the node its core was switched to.
    virtual void set_current_node(const std::string& node_id, const std::string& node_name) {
        (void)node_id;
        (void)node_name;
    }
    // Registers a launch for the profile; every earlier slot becomes superseded.
    virtual std::unique_ptr<LaunchSlot> begin_launch(const std::string& config_id) = 0;
    // Has the helper start the configuration and commits the launch; Cancelled when the slot is cancelled.
    virtual base::Result<TunLaunchAnswer, TunError> launch_registered(LaunchSlot& slot, std::string config,
                                                                      TunLaunchMeta meta) = 0;
    // Cancels a launch in progress and stops the helper's core (10 seconds at most).
    virtual base::Result<void, TunError> stop() = 0;
    // The same stop, giving the helper `deadline` to answer (the forced network reset gives it 60 seconds).
    virtual base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds deadline) = 0;
    // Stops only what the launch with this pid may have started.
    virtual base::Result<void, TunError> stop_for_failed_launch(std::uint32_t pid) = 0;
    virtual base::Result<void, TunError> flush_dns() = 0;
    // Has the helper put back the DNS settings it took over, with no loopback resolver left behind.
    virtual base::Result<void, TunError> restore_dns() = 0;
    // The helper's registration status; "unsupported" also when it cannot be read.
    virtual HelperStatus helper_status() = 0;
    virtual void set_state_observer(TunStateObserver observer) = 0;
};

class HelperUpdater {
  public:
    virtual ~HelperUpdater() = default;
    virtual HelperInfo info() = 0;
    virtual HelperRestartReport restart_from_user() = 0;
    // The gate before a TUN connect.
    virtual base::Result<void, HelperBlock> ensure_current_for_connect() = 0;
};

// Registration of the helper daemon and of launch agents.
class Privilege {
  public:
    virtual ~Privilege() = default;
    // Reads the helper's status and registers it once when it is not registered or not found.
    virtual HelperStatus prepare() = 0;
    // A launch agent's status, by its plist name.
    virtual HelperStatus agent_status(std::string_view plist) = 0;
    // Whether the application runs from its ".app" bundle.
    virtual bool runs_in_app_bundle() = 0;
};

struct InterfaceAddress {
    std::string name;
    std::string address;  // IP literal
    std::uint8_t prefix_length = 32;
    bool operator==(const InterfaceAddress&) const = default;
};

// The blocking checks of the machine's interfaces, routes and DNS.
class TunNetwork {
  public:
    virtual ~TunNetwork() = default;
    virtual std::vector<InterfaceAddress> collect() = 0;
    // The network CIDR texts of the addresses, without unspecified and link-local ones.
    virtual std::vector<std::string> subnets(const std::vector<InterfaceAddress>& addresses) = 0;
    // The route-exclude list: the fixed private and special ranges, then `networks` and `extras`.
    virtual std::vector<std::string> excludes(const std::vector<std::string>& networks,
                                              const std::vector<std::string>& extras) = 0;
    // The utun interface that carries the TUN address.
    virtual std::optional<std::string> device_name(const std::vector<InterfaceAddress>& addresses) = 0;
    // The takeover ranges the routing table does not send through `tun` (empty: complete), or an error text.
    virtual base::Result<std::vector<std::string>, std::string> missing_takeover(
        const std::string& tun, const std::vector<std::string>& excludes) = 0;
    // Whether some route still uses `tun`, or an error text.
    virtual base::Result<bool, std::string> routes_left(const std::string& tun) = 0;
    virtual bool dns_resolvable_within(std::chrono::milliseconds limit) = 0;
};

// The checks over the machine's own interfaces, routing table and resolver (ifconfig, netstat through the
// system-command path); the DNS probe resolves `probe_host`.
std::shared_ptr<TunNetwork> system_network(std::string probe_host);

struct TunClient {
    std::shared_ptr<TunSession> session;
    std::shared_ptr<HelperUpdater> helper;
    std::shared_ptr<Privilege> privilege;
    std::shared_ptr<TunNetwork> network;

    // A client for a build without TUN mode: nothing ever runs, stops and the DNS restore succeed, the
    // helper reads as "unsupported", and a connect is refused by the helper gate with "unsupported_platform".
    // The network checks are system_network()'s.
    static TunClient unavailable();
};

// The message of the unavailable client's refusal.
inline constexpr const char* kTunUnavailableMessage =
    "这个版本还不能接管全部流量（TUN 模式），代理模式与直连仍可用。";

}  // namespace tolm::services::tun
