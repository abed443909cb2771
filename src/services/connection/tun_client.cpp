#include "src/services/connection/tun_client.hpp"

#include "tun/netcfg/netcfg.hpp"

namespace tolm::services::tun {
namespace {

class UnavailableSlot final : public LaunchSlot {
  public:
    bool cancelled() const override { return false; }
    bool superseded() const override { return false; }
};

class UnavailableSession final : public TunSession {
  public:
    TunState status() override { return {}; }
    TunState status_cached() override { return {}; }
    std::optional<RunningTun> running_cached() override { return std::nullopt; }
    std::optional<TunLaunchMeta> launch_meta() override { return std::nullopt; }
    bool is_launching() override { return false; }
    std::optional<std::string> launching_config_id() override { return std::nullopt; }
    std::optional<std::string> connected_config_id() override { return std::nullopt; }
    DataPlaneHealth data_plane_health() override { return {}; }
    std::optional<std::string> connected_since() override { return std::nullopt; }
    std::optional<std::uint64_t> uptime_seconds() override { return std::nullopt; }
    std::optional<DnsHijack> dns_hijack() override { return std::nullopt; }
    std::unique_ptr<LaunchSlot> begin_launch(const std::string&) override {
        return std::make_unique<UnavailableSlot>();
    }
    base::Result<TunLaunchAnswer, TunError> launch_registered(LaunchSlot&, std::string,
                                                              TunLaunchMeta) override {
        return base::err(TunError{TunErrorCode::UnsupportedPlatform, kTunUnavailableMessage, std::nullopt});
    }
    base::Result<void, TunError> stop() override { return {}; }
    base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds) override { return {}; }
    base::Result<void, TunError> stop_for_failed_launch(std::uint32_t) override { return {}; }
    base::Result<void, TunError> flush_dns() override {
        return base::err(TunError{TunErrorCode::UnsupportedPlatform, kTunUnavailableMessage, std::nullopt});
    }
    base::Result<void, TunError> restore_dns() override { return {}; }
    HelperStatus helper_status() override { return HelperStatus::Unsupported; }
    void set_state_observer(TunStateObserver) override {}
};

class UnavailableHelper final : public HelperUpdater {
  public:
    HelperInfo info() override {
        HelperInfo info;
        info.registration = HelperStatus::Unsupported;
        return info;
    }
    HelperRestartReport restart_from_user() override { return {}; }
    base::Result<void, HelperBlock> ensure_current_for_connect() override {
        return base::err(HelperBlock{kTunUnavailableMessage, "unsupported_platform"});
    }
};

class UnavailablePrivilege final : public Privilege {
  public:
    HelperStatus prepare() override { return HelperStatus::Unsupported; }
    HelperStatus agent_status(std::string_view) override { return HelperStatus::Unsupported; }
    bool runs_in_app_bundle() override { return false; }
};

}  // namespace

std::string_view to_string(HelperStatus s) {
    return tolm::tun::privilege::as_str(s);
}

std::string_view to_string(HelperState s) {
    switch (s) {
        case HelperState::Running:
            return "running";
        case HelperState::NotRunning:
            return "not_running";
        case HelperState::Stale:
            return "stale";
        case HelperState::StartFailed:
            return "start_failed";
        case HelperState::FileInvalid:
            return "file_invalid";
    }
    return "not_running";
}

nlohmann::json to_json(const HelperInfo& info) {
    return nlohmann::json{
        {"expected_build", info.expected_build},
        {"needs_admin_restart", info.needs_admin_restart},
        {"registration", to_string(info.registration)},
        {"running_build", info.running_build ? nlohmann::json(*info.running_build) : nlohmann::json()},
        {"stale", info.stale},
        {"state", to_string(info.state)}};
}

bool is_helper_code(TunErrorCode code) {
    return static_cast<int>(code) <= static_cast<int>(TunErrorCode::Internal);
}

TunClient TunClient::unavailable() {
    return TunClient{std::make_shared<UnavailableSession>(), std::make_shared<UnavailableHelper>(),
                     std::make_shared<UnavailablePrivilege>(),
                     system_network(::tolm::tun::netcfg::kDnsProbeHost)};
}

}  // namespace tolm::services::tun
