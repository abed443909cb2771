// What runs now in either capture mode (status, compact state, the running profile), which proxy core a
// connection would use, and the TUN state changes that the services publish through the supervisor.
#include <fmt/format.h>

#include "base/log.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

runtime::RuntimeState tun_runtime_state(const tun::TunState& s) {
    return s.running() ? runtime::RuntimeState::Running : runtime::RuntimeState::Idle;
}

}  // namespace

// ---- connection status ----

runtime::RuntimeStatus WiredServices::connection_status() {
    auto session = deps_.tun.session;
    tun::TunState state;
    if (auto asked = detail::run_blocking(impl_->tasks, [session] { return session->status(); })) {
        state = *asked;
    } else {
        base::log::warn(kLogTarget, "TUN 状态探测线程异常，改用缓存：{}", asked.error());
        state = session->status_cached();
    }
    if (!state.running())
        return runtime::status(deps_.runtime);

    runtime::TunStatusInputs in;
    if (auto meta = tun_meta_with_fallback(session->launch_meta())) {
        in.applied_route_revision = meta->applied_route_revision;
        in.config_id = meta->config_id;
        in.config_name = meta->config_name;
        in.node_id = meta->node_id;
        in.node_name = meta->node_name;
        in.route_region = meta->route_region;
    }
    in.pid = *state.pid;
    const tun::DataPlaneHealth health = session->data_plane_health();
    in.data_plane = health.healthy;
    in.checked_at = health.checked_at;
    in.connected_since = session->connected_since();
    in.uptime_seconds = session->uptime_seconds();
    auto dns = session->dns_hijack();
    in.dns_label = dns && dns->applied ? "tunnel" : "unchanged";
    return runtime::RuntimeStatus::tun(in);
}

namespace {

ConnectionState state_of_tun(const std::optional<tun::TunLaunchMeta>& meta) {
    ConnectionState s;
    s.running = true;
    s.tun = true;
    if (meta) {
        s.config_id = meta->config_id;
        s.applied_route_revision = meta->applied_route_revision;
        s.route_region = meta->route_region;
    }
    return s;
}

}  // namespace

namespace {

// The state when no tunnel runs: the supervised core's, and the TUN launch in progress.
ConnectionState proxy_mode_state(const std::shared_ptr<runtime::RuntimeManager>& manager,
                                 tun::TunSession& session) {
    ConnectionState s;
    const runtime::RuntimeStatus status = runtime::status(manager);
    s.running = runtime::is_serving(status.state);
    s.config_id = status.config_id;
    if (!s.config_id) {
        if (auto plan = runtime::current_plan(manager))
            s.config_id = plan->config_id;
    }
    s.applied_route_revision = status.applied_route_revision;
    s.route_region = status.route_region;
    s.launching = session.is_launching();
    s.launching_config_id = session.launching_config_id();
    return s;
}

}  // namespace

ConnectionState WiredServices::connection_state() {
    if (deps_.tun.session->status().running())
        return state_of_tun(tun_meta_with_fallback(deps_.tun.session->launch_meta()));
    return proxy_mode_state(deps_.runtime, *deps_.tun.session);
}

ConnectionState WiredServices::connection_state_cached() {
    if (deps_.tun.session->status_cached().running()) {
        auto running = deps_.tun.session->running_cached();
        return state_of_tun(tun_meta_with_fallback(running ? running->meta : std::nullopt));
    }
    return proxy_mode_state(deps_.runtime, *deps_.tun.session);
}

std::optional<std::string> WiredServices::connected_config_id() {
    if (auto id = deps_.tun.session->connected_config_id())
        return id;
    if (auto id = deps_.tun.session->launching_config_id())
        return id;
    if (auto plan = runtime::current_plan(deps_.runtime))
        return plan->config_id;
    return std::nullopt;
}

ServiceResult<store::configs::Config> WiredServices::update_connection_mode(const std::string& profile_id,
                                                                            const std::string& mode) {
    auto stored = [&] {
        auto conn = deps_.store->conn();
        return store::configs::set_connection_mode(*conn, profile_id, mode);
    }();
    if (!stored)
        return base::err(from_store(stored.error()));
    return require_config(profile_id);
}

JsonResult WiredServices::runtime_status() {
    runtime::RuntimeStatus status = connection_status();
    const AvailableRuntime available = available_runtime();
    if (!status.upstream_version)
        status.upstream_version = available.version;
    nlohmann::json out;
    try {
        out = status;
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("INTERNAL", e.what()));
    }
    out["runtime_source"] = available.version ? available.source : std::string("none");
    return out;
}

// ---- runtime choice ----

ServiceResult<runtime::InstalledRuntime> WiredServices::ensure_runtime() {
    auto selected = impl_->installer.select_runtime();
    if (selected)
        return std::move(selected).value();
    const runtime::RuntimeError& e = selected.error();
    if (e.kind == runtime::RuntimeErrorKind::RuntimeUnavailable) {
        return base::err(svc_error_with_details(
            "RUNTIME_NOT_INSTALLED",
            fmt::format(
                "安装包里的运行库不可用，请重新安装 Tolm；也可以在「高级设置 → 运行库」里手动升级。（{}）",
                e.display()),
            {{"reason", "runtime_unavailable"}}));
    }
    return base::err(from_runtime(e));
}

AvailableRuntime WiredServices::available_runtime() {
    auto active = impl_->installer.active();
    if (active && *active)
        return AvailableRuntime{(*active)->version, (*active)->source == "bundled" ? "bundled" : "installed"};
    return AvailableRuntime{impl_->shipped_version(), "bundled"};
}

// ---- TUN state publishing ----

void WiredServices::publish_tun_state(runtime::RuntimeState from, runtime::RuntimeState to,
                                      runtime::RuntimeEventKind event, std::optional<std::string> reason,
                                      const runtime::RuntimeStatus& status) {
    if (status.upstream_version) {
        std::lock_guard lock(tun_state_mu_);
        last_tun_core_version_ = status.upstream_version;
    }
    base::log::debug(kLogTarget, "TUN 状态变化 {} → {} event={}", runtime::debug_name(from),
                     runtime::debug_name(to), runtime::to_string(event));
    deps_.runtime->publish_state(from, to, event, std::move(reason), status);
    std::lock_guard lock(tun_state_mu_);
    last_tun_state_ = to;
}

runtime::RuntimeState WiredServices::last_tun_state() {
    std::lock_guard lock(tun_state_mu_);
    return last_tun_state_;
}

void WiredServices::install_tun_observer() {
    std::weak_ptr<WiredServices> weak = weak_from_this();
    deps_.tun.session->set_state_observer(
        [weak](tun::TunState old_state, tun::TunState new_state, const std::string& reason) {
            auto self = weak.lock();
            if (!self)
                return;
            std::optional<std::string> version;
            {
                std::lock_guard lock(self->tun_state_mu_);
                version = self->last_tun_core_version_;
            }
            const auto status = runtime::RuntimeStatus::tun_pending(runtime::RuntimeState::Idle, std::nullopt,
                                                                    std::move(version));
            self->publish_tun_state(tun_runtime_state(old_state), tun_runtime_state(new_state),
                                    runtime::RuntimeEventKind::Crash, reason, status);
        });
}

std::optional<tun::TunLaunchMeta> WiredServices::tun_meta_with_fallback(
    std::optional<tun::TunLaunchMeta> meta) {
    if (meta)
        return meta;
    auto conn = deps_.store->conn();
    auto global = store::configs::global(*conn);
    if (!global || !*global)
        return std::nullopt;
    const store::configs::Config& profile = **global;
    tun::TunLaunchMeta out;
    out.config_id = profile.id;
    out.config_name = profile.name;
    if (profile.current_node_id) {
        auto node = store::configs::get_node(*conn, *profile.current_node_id);
        if (node && *node) {
            out.node_id = (*node)->id;
            out.node_name = (*node)->name;
        }
    }
    return out;
}

}  // namespace tolm::services
