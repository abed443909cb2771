/*
 * Turns a TunError, or a failed takeover and what its rollback achieved, into service errors for
 * the caller. tun_launch_error joins a coarse code from tun_launch_code with the finer object from
 * tun_error_details. The two errors built without a launch TunError write the same five top-level
 * detail keys by hand, so a key added to one place has to be added to the others. No state is kept
 * between calls, and takeover_incomplete_error is the one that also logs.
 */
#include "src/services/connection/tun_errors.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "src/services/wired.hpp"
#include "tun/backend/error.hpp"

namespace tolm::services {

namespace {

using tun::TunErrorCode;

// This set differs from the codes that tun_launch_code maps to "helper_missing":
// UnsupportedPlatform is mapped there but gives false here, since no permission would cure it.
bool permission_problem(TunErrorCode code) {
    return code == TunErrorCode::TunDenied || code == TunErrorCode::HelperMissing ||
           code == TunErrorCode::HelperInstallFailed || code == TunErrorCode::HelperUnavailable;
}

// A string under "local_code" in the error's details wins over the code itself: Timeout with
// "xpc_timeout" gives "xpc_timeout", without it "timeout". A value of another type is ignored, so
// HelperUnavailable with the number 5 gives "helper_unavailable".
nlohmann::json local_code(const tun::TunError& e) {
    if (e.details && e.details->is_object()) {
        auto it = e.details->find("local_code");
        if (it != e.details->end() && it->is_string())
            return *it;
    }
    switch (e.code) {
        case TunErrorCode::HelperUnavailable:
        case TunErrorCode::Timeout:
        case TunErrorCode::PeerUnverified:
        case TunErrorCode::TransportError:
            return tun::as_str(e.code);
        default:
            return nullptr;
    }
}

}  // namespace

nlohmann::json tun_error_details(const tun::TunError& e) {
    // wire_code is filled for the codes is_helper_code accepts and is null otherwise.
    // ConfigInvalid gives wire_code "config_invalid" and a null local_code; Timeout gives the
    // reverse.
    return nlohmann::json{
        {"reason", ::tolm::tun::backend::reason_of(e.code)},
        {"permission_problem", permission_problem(e.code)},
        {"wire_code", tun::is_helper_code(e.code) ? nlohmann::json(tun::as_str(e.code)) : nlohmann::json()},
        {"local_code", local_code(e)},
        {"detail", e.details ? *e.details : nlohmann::json()}};
}

const char* tun_launch_code(TunErrorCode code) {
    switch (code) {
        case TunErrorCode::TunDenied:
            return "tun_denied";
        case TunErrorCode::HelperMissing:
        case TunErrorCode::HelperInstallFailed:
        case TunErrorCode::HelperUnavailable:
        case TunErrorCode::UnsupportedPlatform:
            return "helper_missing";
        default:
            return "tun_start_failed";
    }
}

Error tun_launch_error(const tun::TunError& e) {
    return svc_error_with_details(tun_launch_code(e.code), e.message, tun_error_details(e));
}

Error node_unresolved_error(const std::string& name) {
    return svc_error_with_details("tun_start_failed",
                                  fmt::format("节点「{}」的服务器域名解析失败，请检查网络或换一个节点", name),
                                  {{"reason", "node_server_unresolved"},
                                   {"permission_problem", false},
                                   {"wire_code", nullptr},
                                   {"local_code", nullptr},
                                   {"detail", {{"reason", "node_server_unresolved"}}}});
}

Error takeover_incomplete_error(const std::vector<std::string>& missing,
                                const std::optional<tun::TunError>& stop_error, bool residual_routes,
                                const std::optional<std::string>& flush_error) {
    // The message grows in a fixed order: stop or routes, then DNS, then the uncovered ranges.
    // Each appended piece brings its own leading punctuation, so this first part must end without
    // any.
    std::string message = "TUN 接管路由没有完整生效，已自动停止";
    // A failed stop hides the residual routes in the text, but the detail object below still
    // reports both.
    if (stop_error) {
        base::log::error(kLogTarget, "回滚时停止 TUN 失败：{}", stop_error->display());
        message += "。停止未成功，请到设置里执行「强制重置网络」";
    } else if (residual_routes) {
        base::log::error(kLogTarget, "回滚后仍检测到残留路由或无法确认已清除");
        message += "。未能确认接管路由已清除，请到设置里执行「强制重置网络」";
    } else {
        message += "并清理路由";
    }
    if (flush_error) {
        base::log::error(kLogTarget, "回滚时刷新 DNS 失败：{}", *flush_error);
        message += "。DNS 缓存未能刷新，若仍无法上网请重启系统";
    } else {
        message += "，DNS 缓存已刷新";
    }
    if (!missing.empty())
        message += fmt::format("（未覆盖：{}）", fmt::join(missing, "、"));
    // The outer reason stays the general "tun_start_failed"; "takeover_incomplete" stands in the
    // inner detail. An absent stop_error or flush_error becomes true for "stopped" or
    // "dns_flushed".
    return svc_error_with_details("tun_start_failed", std::move(message),
                                  {{"reason", "tun_start_failed"},
                                   {"permission_problem", false},
                                   {"wire_code", nullptr},
                                   {"local_code", nullptr},
                                   {"detail",
                                    {{"reason", "takeover_incomplete"},
                                     {"missing", missing},
                                     {"stopped", !stop_error.has_value()},
                                     {"residual_routes", residual_routes},
                                     {"dns_flushed", !flush_error.has_value()}}}});
}

}  // namespace tolm::services
