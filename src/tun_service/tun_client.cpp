#include "src/tun_service/tun_client.hpp"

#include "tun/helper_update/updater.hpp"
#include "tun/privilege/agent.hpp"
#include "tun/privilege/privilege.hpp"
#include "tun/session/session.hpp"

namespace tolm::tun_service {
namespace {

namespace seam = services::tun;
using AppSession = tun::session::TunSession;

seam::TunState state_of(tun::session::TunState s) {
    return seam::TunState{s.pid};
}

seam::TunLaunchMeta seam_meta(const tun::session::TunLaunchMeta& m) {
    return seam::TunLaunchMeta{m.applied_route_revision,
                               m.config_id,
                               m.config_name.value_or(""),
                               m.node_id,
                               m.node_name,
                               m.route_region};
}

tun::session::TunLaunchMeta session_meta(const seam::TunLaunchMeta& m) {
    return tun::session::TunLaunchMeta{
        m.applied_route_revision, m.config_id, m.config_name, m.node_id, m.node_name, m.route_region};
}

std::optional<seam::DnsHijack> seam_dns(const std::optional<tun::backend::DnsHijack>& d) {
    if (!d)
        return std::nullopt;
    return seam::DnsHijack{d->applied, d->reason.value_or("")};
}

class Slot final : public seam::LaunchSlot {
  public:
    explicit Slot(std::unique_ptr<tun::session::LaunchSlot> slot) : slot_(std::move(slot)) {}
    bool cancelled() const override { return slot_->cancelled(); }
    bool superseded() const override { return slot_->superseded(); }
    tun::session::LaunchSlot& inner() { return *slot_; }

  private:
    std::unique_ptr<tun::session::LaunchSlot> slot_;
};

class Session final : public seam::TunSession {
  public:
    explicit Session(std::shared_ptr<AppSession> s) : s_(std::move(s)) {}

    seam::TunState status() override { return state_of(s_->status()); }
    seam::TunState status_cached() override { return state_of(s_->status_cached()); }
    std::optional<seam::RunningTun> running_cached() override {
        auto r = s_->running_cached();
        if (!r)
            return std::nullopt;
        return seam::RunningTun{r->first, seam_meta(r->second)};
    }
    std::optional<seam::TunLaunchMeta> launch_meta() override {
        auto m = s_->launch_meta();
        return m ? std::optional(seam_meta(*m)) : std::nullopt;
    }
    bool is_launching() override { return s_->is_launching(); }
    std::optional<std::string> launching_config_id() override { return s_->launching_config_id(); }
    std::optional<std::string> connected_config_id() override { return s_->connected_config_id(); }
    seam::DataPlaneHealth data_plane_health() override {
        auto h = s_->data_plane_health();
        return seam::DataPlaneHealth{h.healthy, h.last_check};
    }
    std::optional<std::string> connected_since() override { return s_->connected_since(); }
    std::optional<std::uint64_t> uptime_seconds() override { return s_->uptime_seconds(); }
    std::optional<seam::DnsHijack> dns_hijack() override { return seam_dns(s_->dns_hijack()); }
    std::optional<std::pair<std::string, std::string>> clash_api() override {
        auto c = s_->clash_api();
        return c ? std::optional(std::make_pair(c->addr, c->secret)) : std::nullopt;
    }
    void set_current_node(const std::string& node_id, const std::string& node_name) override {
        s_->set_current_node(node_id, node_name);
    }
    std::unique_ptr<seam::LaunchSlot> begin_launch(const std::string& config_id) override {
        return std::make_unique<Slot>(s_->begin_launch(config_id));
    }
    base::Result<seam::TunLaunchAnswer, seam::TunError> launch_registered(seam::LaunchSlot& slot,
                                                                          std::string config,
                                                                          seam::TunLaunchMeta meta) override {
        auto* ours = dynamic_cast<Slot*>(&slot);
        if (ours == nullptr)
            return base::err(seam::TunError::make(seam::TunErrorCode::Internal, "启动槽不属于这个会话"));
        auto launched = s_->launch_registered(
            ours->inner(), std::vector<std::uint8_t>(config.begin(), config.end()), session_meta(meta));
        if (!launched)
            return base::err(launched.error());
        seam::TunLaunchAnswer answer;
        answer.pid = launched->second;
        answer.clash_api = launched->first.addr;
        answer.clash_secret = launched->first.secret;
        answer.started_at = s_->connected_since().value_or("");
        answer.dns = seam_dns(s_->dns_hijack());
        return answer;
    }
    base::Result<void, seam::TunError> stop() override { return s_->stop(); }
    base::Result<void, seam::TunError> stop_with_deadline(std::chrono::milliseconds deadline) override {
        return s_->stop_with_deadline(deadline);
    }
    base::Result<void, seam::TunError> stop_for_failed_launch(std::uint32_t pid) override {
        return s_->stop_for_failed_launch(pid);
    }
    base::Result<void, seam::TunError> flush_dns() override { return s_->flush_dns(); }
    base::Result<void, seam::TunError> restore_dns() override { return s_->restore_dns(); }
    seam::HelperStatus helper_status() override { return s_->helper_status(); }
    void set_state_observer(seam::TunStateObserver observer) override {
        s_->set_state_observer([observer = std::move(observer)](tun::session::TunState old,
                                                                tun::session::TunState now,
                                                                const std::string& reason) {
            observer(state_of(old), state_of(now), reason);
        });
    }

  private:
    std::shared_ptr<AppSession> s_;
};

seam::HelperState seam_state(tun::helper_update::HelperState s) {
    using H = tun::helper_update::HelperState;
    switch (s) {
        case H::Running:
            return seam::HelperState::Running;
        case H::NotRunning:
            return seam::HelperState::NotRunning;
        case H::Stale:
            return seam::HelperState::Stale;
        case H::StartFailed:
            return seam::HelperState::StartFailed;
        case H::FileInvalid:
            return seam::HelperState::FileInvalid;
    }
    return seam::HelperState::NotRunning;
}

class Updater final : public seam::HelperUpdater {
  public:
    explicit Updater(std::shared_ptr<tun::helper_update::HelperUpdater> u) : u_(std::move(u)) {}
    seam::HelperInfo info() override {
        const auto i = u_->info();
        return seam::HelperInfo{i.running_build,     i.expected_build,      i.stale,
                                seam_state(i.state), i.needs_admin_restart, i.registration};
    }
    seam::HelperRestartReport restart_from_user() override {
        const auto r = u_->restart_from_user();
        return seam::HelperRestartReport{r.ok, r.restarted, r.needs_admin, r.busy};
    }
    base::Result<void, seam::HelperBlock> ensure_current_for_connect() override {
        auto gate = u_->ensure_current_for_connect();
        if (!gate)
            return base::err(seam::HelperBlock{gate.error().message, gate.error().reason});
        return {};
    }

  private:
    std::shared_ptr<tun::helper_update::HelperUpdater> u_;
};

class Privilege final : public seam::Privilege {
  public:
    seam::HelperStatus prepare() override { return tun::privilege::prepare(); }
    seam::HelperStatus agent_status(std::string_view plist) override {
        return tun::privilege::agent::status(*tun::privilege::system_service_management(),
                                             std::string(plist));
    }
    bool runs_in_app_bundle() override { return tun::privilege::runs_in_app_bundle(); }
};

// What the shell needs of the same session.
class ShellSession final : public lifecycle::TunSession {
  public:
    explicit ShellSession(std::shared_ptr<AppSession> s) : s_(std::move(s)) {}
    bool running() override { return s_->status().running(); }
    base::Result<void, std::string> stop_with_deadline(std::uint32_t seconds) override {
        auto stopped = s_->stop_with_deadline(std::chrono::seconds(seconds));
        if (!stopped)
            return base::err(stopped.error().message);
        return {};
    }
    std::optional<std::string> running_identity() override { return s_->running_identity(); }
    void begin_data_plane() override { s_->begin_data_plane(); }
    bool record_data_plane(bool ok) override { return s_->record_data_plane(ok); }
    Health data_plane_health() override {
        auto h = s_->data_plane_health();
        return Health{h.healthy, h.last_check};
    }

  private:
    std::shared_ptr<AppSession> s_;
};

}  // namespace

TunParts tun_parts(std::shared_ptr<AppSession> session,
                   std::shared_ptr<tun::helper_update::HelperUpdater> updater, std::string dns_probe_host) {
    TunParts parts;
    parts.client =
        seam::TunClient{std::make_shared<Session>(session), std::make_shared<Updater>(updater),
                        std::make_shared<Privilege>(), seam::system_network(std::move(dns_probe_host))};
    parts.shell_session = std::make_shared<ShellSession>(session);
    parts.updater = updater;
    parts.helper_status = [session] { return std::string(tun::privilege::as_str(session->helper_status())); };
    return parts;
}

TunParts tun_parts(std::string dns_probe_host) {
    auto session = AppSession::create(tun::privilege::select());
    auto updater = std::make_shared<tun::helper_update::HelperUpdater>(session->backend());
    return tun_parts(std::move(session), std::move(updater), std::move(dns_probe_host));
}

}  // namespace tolm::tun_service
