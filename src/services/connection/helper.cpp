// The privileged helper's operations: its state for the UI and the assistant, registration ahead of time,
// whether it awaits approval, and a restart at the user's request.
#include "src/services/connection/helper.hpp"

#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"

namespace tolm::services {

std::string macos_helper_readiness(bool runs_in_app_bundle, const tun::HelperInfo& info) {
    using tun::HelperStatus;
    if (!runs_in_app_bundle || info.registration == HelperStatus::Unsupported)
        return "unsupported";
    if (info.state == tun::HelperState::FileInvalid)
        return "reinstall";
    switch (info.registration) {
        case HelperStatus::Enabled:
            return info.stale || info.needs_admin_restart || info.state != tun::HelperState::Running
                       ? "restart"
                       : "none";
        case HelperStatus::NotFound:
        case HelperStatus::NotRegistered:
            return "unregistered";
        case HelperStatus::RequiresApproval:
            return "approval";
        default:
            return "unsupported";
    }
}

std::optional<std::pair<std::string, std::string>> helper_blocking_reason(const std::string& readiness) {
    if (readiness == "approval")
        return std::make_pair("helper_requires_approval",
                              "接管全部流量需要先允许 Tolm 的后台助手；这次没有改动连接");
    if (readiness == "reinstall")
        return std::make_pair("helper_requires_reinstall",
                              "后台组件文件校验失败，只能重新安装 Tolm；这次没有改动连接");
    if (readiness == "unregistered")
        return std::make_pair("helper_registration_failed",
                              "后台组件没能注册，可能需要重新安装 Tolm；这次没有改动连接");
    return std::nullopt;
}

std::string WiredServices::helper_readiness_now() {
    const bool bundled = deps_.tun.privilege->runs_in_app_bundle();
    auto helper = deps_.tun.helper;
    auto info = detail::run_blocking(impl_->tasks, [helper] { return helper->info(); });
    if (!info)
        return "unsupported";
    return macos_helper_readiness(bundled, *info);
}

JsonResult WiredServices::tun_helper_info() {
    auto helper = deps_.tun.helper;
    auto info = detail::run_blocking(impl_->tasks, [helper] { return helper->info(); });
    if (!info)
        return base::err(svc_error("INTERNAL", "读取后台组件状态失败：" + info.error()));
    nlohmann::json out = tun::to_json(*info);
    out["readiness"] = macos_helper_readiness(deps_.tun.privilege->runs_in_app_bundle(), *info);
    out["proxy_guard_registration"] = tun::to_string(deps_.tun.privilege->agent_status(kProxyGuardPlist));
    return out;
}

JsonResult WiredServices::tun_helper_prepare() {
    auto privilege = deps_.tun.privilege;
    auto status = detail::run_blocking(impl_->tasks, [privilege] { return privilege->prepare(); });
    if (!status)
        return base::err(svc_error("INTERNAL", "提前注册后台组件失败：" + status.error()));
    return nlohmann::json{{"registration", tun::to_string(*status)}};
}

bool WiredServices::tun_helper_awaiting_approval() {
    return helper_readiness_now() == "approval";
}

JsonResult WiredServices::tun_helper_restart() {
    if (deps_.tun.session->status().running()) {
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "TUN 正在连接，先断开再重启后台组件",
                                                {{"reason", "tun_running"}}));
    }
    auto helper = deps_.tun.helper;
    auto report = detail::run_blocking(impl_->tasks, [helper] { return helper->restart_from_user(); });
    if (!report)
        return base::err(svc_error("INTERNAL", "重启后台组件失败：" + report.error()));
    if (report->busy) {
        return base::err(svc_error_retryable("PRECONDITION_FAILED", "后台组件正在准备，请稍后再试",
                                             {{"reason", "helper_busy"}}));
    }
    return nlohmann::json{{"ok", report->ok},
                          {"restarted", report->restarted},
                          {"needs_admin_restart", report->needs_admin_restart}};
}

}  // namespace tolm::services
