// The application's memory of the TUN connection: whether the helper runs a tunnel for it (and that
// sing-box's pid), what it was started for, its start time, Clash API and DNS takeover, the data plane's
// health as the application's probe measured it, and the launch in progress, so that overlapping connects and
// disconnects can neither leave a tunnel behind nor tear down a newer one. Owns the TUN backend. One per
// process, shared; any thread; operations that reach the helper block up to its time limits. Log target
// "tolm_tun::session".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tun/backend/backend.hpp"

namespace tolm::tun::session {

using backend::ClashApi;
using backend::DnsHijack;
using backend::TunError;

struct TunState {
    std::optional<std::uint32_t> pid;
    bool running() const { return pid.has_value(); }
    bool operator==(const TunState&) const = default;
};

struct TunLaunchMeta {
    std::optional<std::int64_t> applied_route_revision;
    std::string config_id;
    std::optional<std::string> config_name;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> route_region;
    bool operator==(const TunLaunchMeta&) const = default;
};

struct DataPlaneSnapshot {
    std::string last_check;  // RFC 3339, milliseconds, "Z"
    std::uint32_t failures = 0;
    bool healthy = true;
};

// (old state, new state, reason word): "runtime_exited" or "helper_shutting_down".
using StateObserver = std::function<void(TunState, TunState, const std::string&)>;

class TunSession;

// One launch, held by the connect that began it. Dropping an uncommitted slot unregisters its launch while it
// is still the current one.
class LaunchSlot {
  public:
    LaunchSlot(TunSession& session, std::uint64_t generation) : session_(session), generation_(generation) {}
    ~LaunchSlot();
    LaunchSlot(const LaunchSlot&) = delete;
    LaunchSlot& operator=(const LaunchSlot&) = delete;

    bool cancelled() const;
    bool superseded() const;

  private:
    friend class TunSession;
    TunSession& session_;
    std::uint64_t generation_;
    std::uint64_t committed_epoch_ = 0;
    bool committed_ = false;
};

class TunSession {
  public:
    // Over the backend of this platform for `registration`.
    static std::shared_ptr<TunSession> create(std::shared_ptr<privilege::Registration> registration);
    TunSession(std::shared_ptr<backend::TunBackend> backend, std::string registration_kind,
               std::shared_ptr<backend::BackendClock> clock = backend::real_clock());

    std::shared_ptr<backend::TunBackend> backend() const { return backend_; }
    const std::string& registration_kind() const { return registration_kind_; }

    std::unique_ptr<LaunchSlot> begin_launch(const std::string& config_id);
    base::Result<std::pair<ClashApi, std::uint32_t>, TunError> launch_registered(
        LaunchSlot& slot, const std::vector<std::uint8_t>& config, const TunLaunchMeta& meta);
    base::Result<void, TunError> stop_for_failed_launch(std::uint32_t pid);
    bool is_launching();
    std::optional<std::string> launching_config_id();

    base::Result<void, TunError> stop();
    base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds deadline);

    TunState status();
    TunState status_cached();
    std::optional<std::pair<std::uint32_t, TunLaunchMeta>> running_cached();
    std::optional<TunLaunchMeta> launch_meta();
    std::optional<std::string> connected_config_id();
    std::optional<ClashApi> clash_api();
    std::optional<std::string> connected_since();
    std::optional<std::uint64_t> uptime_seconds();
    std::optional<std::string> running_identity();
    std::optional<DnsHijack> dns_hijack();
    privilege::HelperStatus helper_status();
    void set_current_node(const std::string& node_id, const std::string& node_name);

    void begin_data_plane();
    // Records one probe; whether the healthy flag changed.
    bool record_data_plane(bool ok);
    DataPlaneSnapshot data_plane_health();

    void set_state_observer(StateObserver observer);
    base::Result<void, TunError> flush_dns();
    base::Result<void, TunError> restore_dns();

  private:
    friend class LaunchSlot;
    struct Launching {
        std::string config_id;
        std::uint64_t generation = 0;
        bool start_sent = false;
    };

    bool commit(LaunchSlot& slot, const TunLaunchMeta& meta, const backend::StartReply& reply);
    void stop_backend_only();
    void clear_state();
    void adopt(const backend::TunSnapshot& snapshot, std::uint32_t pid);
    bool claim_cached_pid(std::uint32_t pid);
    void notify(std::uint32_t old_pid, const std::string& reason);

    std::shared_ptr<backend::TunBackend> backend_;
    std::string registration_kind_;
    std::shared_ptr<backend::BackendClock> clock_;

    std::mutex running_pid_lock_;
    std::optional<std::uint32_t> running_pid_;
    std::mutex meta_lock_;
    std::optional<TunLaunchMeta> launch_meta_;
    std::mutex since_lock_;
    std::optional<std::string> since_;
    std::mutex clash_lock_;
    std::optional<ClashApi> clash_;
    std::mutex dns_lock_;
    std::optional<DnsHijack> dns_;
    std::mutex checked_lock_;
    std::optional<std::chrono::steady_clock::time_point> last_checked_;
    std::mutex probe_lock_;
    std::mutex launching_lock_;
    std::optional<Launching> launching_;
    std::mutex rollback_lock_;
    std::condition_variable rollback_done_;
    bool rollback_stop_ = false;
    std::atomic<std::uint64_t> launch_counter_{0};
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<std::uint64_t> committed_generation_{0};
    std::mutex data_plane_lock_;
    DataPlaneSnapshot data_plane_;
    std::mutex observer_lock_;
    std::shared_ptr<StateObserver> observer_;
    std::atomic<bool> probed_{false};
    std::atomic<bool> start_issued_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace tolm::tun::session
