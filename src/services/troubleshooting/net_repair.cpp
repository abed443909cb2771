// The targeted network repairs ("restore_direct", "clear_proxy", "set_proxy", "flush_dns"), each doing one
// thing and checking that one thing, and the read of the network configuration snapshot.
#include <fmt/format.h>

#include "base/log.hpp"
#include "src/config/validate.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/troubleshooting/netdiag.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "tun/netcfg/snapshot.hpp"

namespace tolm::services {

namespace {

namespace netcfg = ::tolm::tun::netcfg;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kHelperFlushWait = 3s;
constexpr std::chrono::milliseconds kResolveWait = 3s;

nlohmann::json repair_result(std::string_view action, bool verified, std::string_view detail,
                             const std::optional<std::string>& exit_ip = std::nullopt) {
    return nlohmann::json{{"action", action},
                          {"detail", detail},
                          {"exit_ip", exit_ip ? nlohmann::json(*exit_ip) : nlohmann::json(nullptr)},
                          {"ok", verified},
                          {"verified", verified}};
}

// The endpoint the saved backup records as applied; a failed read counts as none.
std::optional<proxy::Endpoint> applied_endpoint(proxy::ProxyController& controller) {
    auto applied = controller.applied_endpoint();
    if (applied && *applied)
        return **applied;
    return std::nullopt;
}

// The withdrawal (disable, recorded in the supervisor), then no service may still point at what was
// applied, and a setting an earlier run left on the application's own endpoint is cleared; a failure of any
// counts as not done.
bool withdraw_and_clear(WiredServices& services, const std::optional<proxy::Endpoint>& applied) {
    proxy::ProxyController& controller = *services.proxy_controller();
    if (auto failed = services.withdraw_system_proxy()) {
        base::log::warn(kLogTarget, "修复：撤销系统代理失败：{}", *failed);
        return false;
    }
    if (applied) {
        auto in_use = controller.endpoint_in_use(*applied);
        if (!in_use || !in_use->empty())
            return false;
    }
    auto cleared = controller.clear_leftovers();
    if (!cleared)
        base::log::warn(kLogTarget, "修复：清理残留的系统代理失败：{}", cleared.error().display());
    return cleared.has_value();
}

void remove_rendered_configs(const std::filesystem::path& dir) {
    auto removed = config::validate::remove_all_profile_configs_checked(dir);
    if (!removed)
        base::log::warn(kLogTarget, "清理明文配置失败：{}", removed.error());
    else
        base::log::info(kLogTarget, "清理了 {} 个明文配置", *removed);
}

}  // namespace

base::Runtime& WiredServices::task_runtime() {
    return impl_->tasks;
}

ServiceResult<WiredServices::OpsGuard> WiredServices::lock_runtime_ops(const base::CancellationToken& token) {
    auto guard = runtime_ops_.lock_for(deps_.timings.runtime_ops_wait, token);
    if (!guard)
        return base::err(runtime_busy_error());
    return std::move(guard).value();
}

JsonResult WiredServices::net_config_get() {
    const std::string host = deps_.network_probes.dns_probe_host;
    auto read = detail::run_blocking(impl_->tasks, [host] { return netcfg::read(host); });
    if (!read)
        return base::err(svc_error("INTERNAL", read.error()));
    if (!*read) {
        const std::string& message = read->error();
        return base::err(svc_error(message.starts_with("UNSUPPORTED") ? "UNSUPPORTED" : "INTERNAL", message));
    }
    try {
        return netcfg::to_json(**read);
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("INTERNAL", e.what()));
    }
}

JsonResult WiredServices::net_repair(std::string action, std::optional<std::uint16_t> port) {
    if (auto known = validate_repair_action(action); !known)
        return base::err(std::move(known).error());
    proxy::ProxyController& controller = *deps_.proxy;
    if (action == "restore_direct") {
        if (port)
            return base::err(svc_error("INVALID_ARGUMENT", "restore_direct 不接受 port"));
        const auto applied = applied_endpoint(controller);
        bool direct = false;
        {
            auto guard = lock_runtime_ops();
            if (!guard)
                return base::err(std::move(guard).error());
            const ConnectionState state = connection_state_cached();
            const bool tun_active = (state.running && state.tun) || state.launching;
            if (tun_active) {
                if (auto stopped = runtime_stop_inner(); !stopped)
                    return base::err(std::move(stopped).error());
            } else {
                raise_epoch();
            }
            const bool withdrawn = withdraw_and_clear(*this, applied);
            if (!tun_active)
                (void)runtime::stop(deps_.runtime);
            remove_rendered_configs(detail::config_dir(deps_.data_dir));
            direct = withdrawn && runtime::status(deps_.runtime).state == runtime::RuntimeState::Idle &&
                     !deps_.tun.session->status_cached().running();
        }
        const auto exit_ip = netdiag::direct_exit_ip(deps_.network_probes.ip_echo_url);
        std::string detail = "网络设置未能完全恢复，请重试";
        if (direct)
            detail =
                exit_ip ? fmt::format("已恢复直连，当前出口 IP {}", *exit_ip) : std::string("已恢复直连");
        return repair_result(action, direct, detail, exit_ip);
    }
    if (action == "clear_proxy") {
        if (port)
            return base::err(svc_error("INVALID_ARGUMENT", "clear_proxy 不接受 port"));
        const bool ok = withdraw_and_clear(*this, applied_endpoint(controller));
        return repair_result(action, ok, ok ? "系统代理已撤销" : "系统代理未能完全撤销，请重试");
    }
    if (action == "set_proxy") {
        if (!port)
            return base::err(svc_error("INVALID_ARGUMENT", "set_proxy 需要 port（reason=port_required）"));
        const auto plan = runtime::current_plan(deps_.runtime);
        if (!plan)
            return base::err(svc_error("INVALID_ARGUMENT", "当前没有运行中的配置（reason=port_not_owned）"));
        const runtime::RuntimeState state = runtime::status(deps_.runtime).state;
        const bool serving =
            state == runtime::RuntimeState::Running || state == runtime::RuntimeState::Degraded;
        if (!serving || plan->mixed_port != *port)
            return base::err(svc_error("INVALID_ARGUMENT", "端口不属于当前运行时（reason=port_not_owned）"));
        if (auto enabled = controller.enable(*port); !enabled)
            return base::err(svc_error("INTERNAL", "设置系统代理失败：" + enabled.error().display()));
        runtime::set_system_proxy_enabled(deps_.runtime, true);
        auto current = controller.platform().current();
        const bool verified = current && *current && **current == fmt::format("127.0.0.1:{}", *port);
        return repair_result(action, verified, verified ? "系统代理已指向 Tolm" : "系统代理未能生效");
    }
    if (action == "flush_dns") {
        if (port)
            return base::err(svc_error("INVALID_ARGUMENT", "flush_dns 不接受 port"));
        std::shared_ptr<tun::TunSession> session = deps_.tun.session;
        auto status = detail::run_blocking(impl_->tasks, [session] { return session->helper_status(); });
        if (status.value_or(tun::HelperStatus::Unsupported) == tun::HelperStatus::Enabled) {
            auto task = impl_->tasks.spawn_blocking([session] { return session->flush_dns(); });
            auto joined = task.join(kHelperFlushWait);
            if (!joined && joined.error().kind == base::TaskErrorKind::timed_out)
                return base::err(svc_error("INTERNAL", "刷新 DNS 超过 3 秒未返回"));
            if (!joined)
                return base::err(svc_error("INTERNAL", joined.error().message));
            if (!*joined) {
                base::log::warn(kLogTarget, "特权刷新 DNS 失败：{}", joined->error().display());
                return base::err(svc_error("INTERNAL", netdiag::flush_dns_failure_message(joined->error())));
            }
        } else {
            auto flushed = detail::run_blocking(impl_->tasks, [] { return netcfg::flush_dns(); });
            if (!flushed)
                return base::err(svc_error("INTERNAL", flushed.error()));
            if (!*flushed)
                return base::err(svc_error("INTERNAL", flushed->error()));
        }
        const std::string host = deps_.network_probes.dns_probe_host;
        base::Runtime& tasks = impl_->tasks;
        const bool resolvable = netdiag::wait_until_resolvable_with(
            tasks,
            [&tasks, host](std::chrono::milliseconds attempt) {
                return netdiag::probe_dns_once(tasks, attempt, host);
            },
            kResolveWait);
        return repair_result(
            action, resolvable,
            resolvable ? "DNS 缓存已刷新，探针域名可解析" : "DNS 缓存已刷新，但探针域名仍无法解析");
    }
    return base::err(svc_error("INTERNAL", "修复动作没有处理：" + action));
}

}  // namespace tolm::services
