// Disconnect: the stop sequence behind "runtime_stop" (TUN session, system proxy, proxy core, rendered
// configuration), the withdrawal of the system proxy with its check, and the small stops of the connect path.

#include "base/log.hpp"
#include "src/config/validate.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/connection/tun_errors.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using runtime::RuntimeEventKind;
using runtime::RuntimeState;
using Clock = std::chrono::steady_clock;

const char* proxy_word(const runtime::RuntimeStatus& status) {
    return status.system_proxy_enabled ? "仍开启" : "已关闭";
}

}  // namespace

// Returns the error text, or nullopt on success. The runtime's flag is cleared only after
// disable() succeeded, so after a failure the status keeps its previous value.
std::optional<std::string> WiredServices::withdraw_system_proxy() {
    auto disabled = deps_.proxy->disable();
    if (!disabled)
        return disabled.error().display();
    runtime::set_system_proxy_enabled(deps_.runtime, false);
    return std::nullopt;
}

ServiceResult<void> WiredServices::restore_system_proxy() {
    // disable() reads every service right after restoring and fails while one still points at the applied
    // endpoint: a second reading here would only cost the user another networksetup run.
    if (auto failed = withdraw_system_proxy()) {
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "撤销系统代理失败：" + *failed,
                                                {{"reason", "proxy_restore_failed"}}));
    }
    return {};
}

JsonResult WiredServices::runtime_stop() {
    // The guard lives until the inner stop has returned. runtime_stop_inner does not take this
    // lock itself.
    auto guard = lock_runtime_ops();
    if (!guard)
        return base::err(std::move(guard).error());
    return runtime_stop_inner();
}

// Stops the tunnel, withdraws the system proxy, stops the core and deletes the rendered
// configuration, in that order. A proxy or core failure returns at once, while a tunnel failure is
// held back until the other steps are done.
JsonResult WiredServices::runtime_stop_inner() {
    const auto started = Clock::now();
    tun::TunSession& session = *deps_.tun.session;
    // These readings are taken before anything is stopped, since the steps below change them: the
    // id still has to name the file to delete at the end, and the tunnel flags decide which events
    // are published and whether a tunnel error counts.
    const std::optional<std::string> config_id = connected_config_id();
    const runtime::RuntimeStatus core_status = runtime::status(deps_.runtime);
    const bool tun_running = session.status().running();
    const bool tun_launching = session.is_launching();
    const bool tun_active = tun_running || tun_launching;
    raise_epoch();
    const std::optional<std::string> pending_config_id =
        tun_launching ? session.launching_config_id() : config_id;

    std::optional<std::string> core_version;
    if (tun_active) {
        core_version = available_runtime().version;
        runtime::RuntimeStatus stopping;
        if (tun_running) {
            stopping = connection_status();
            stopping.state = RuntimeState::Stopping;
        } else {
            stopping = runtime::RuntimeStatus::tun_pending(RuntimeState::Stopping,
                                                           session.launching_config_id(), core_version);
        }
        // An active tunnel cannot be leaving Idle, so a recorded Idle is replaced by what the
        // session shows: Running for a tunnel that is up, Starting for one still launching.
        RuntimeState from = last_tun_state();
        if (from == RuntimeState::Idle)
            from = tun_running ? RuntimeState::Running : RuntimeState::Starting;
        publish_tun_state(from, RuntimeState::Stopping, RuntimeEventKind::StopReq, std::nullopt, stopping);
    }

    const char* mode = tun_active ? "tun" : (core_status.mode ? "system_proxy" : "none");
    base::log::info(kLogTarget, "断开：模式={} 配置={} 运行时状态={} TUN运行中={} TUN启动中={}", mode,
                    detail::debug_opt(config_id), runtime::to_string(core_status.state), tun_running,
                    tun_launching);

    auto step = Clock::now();
    // Kept rather than returned, so that a tunnel that won't stop does not also leave the system
    // proxy set and the core running.
    std::optional<tun::TunError> tun_error;
    if (auto stopped = session.stop(); stopped) {
        base::log::info(kLogTarget, "断开：停 TUN 成功 耗时={}ms", detail::elapsed_ms(step));
    } else {
        tun_error = stopped.error();
        base::log::warn(kLogTarget, "断开：停 TUN 失败 耗时={}ms code={} 原因={}", detail::elapsed_ms(step),
                        tun::as_str(tun_error->code), tun_error->message);
    }
    // Idle is announced only for a tunnel that was active and did stop. A failed stop is announced
    // as Failed further down, after the proxy and the core have been handled.
    if (tun_active && !tun_error) {
        publish_tun_state(
            RuntimeState::Stopping, RuntimeState::Idle, RuntimeEventKind::Stopped, std::nullopt,
            runtime::RuntimeStatus::tun_pending(RuntimeState::Idle, std::nullopt, core_version));
    }

    step = Clock::now();
    // Comes before the core is stopped, because services still pointing at the mixed port would
    // lose their network once nothing listens there. If the withdrawal fails, the return leaves
    // the core running and the configuration file in place.
    auto restored = restore_system_proxy();
    if (!restored) {
        base::log::warn(kLogTarget, "断开：撤系统代理失败 耗时={}ms 原因={}", detail::elapsed_ms(step),
                        restored.error().display());
        return base::err(std::move(restored).error());
    }
    base::log::info(kLogTarget, "断开：撤系统代理成功 耗时={}ms", detail::elapsed_ms(step));
    runtime::set_system_proxy_enabled(deps_.runtime, false);

    step = Clock::now();
    auto stopped = runtime::stop(deps_.runtime);
    if (!stopped) {
        const runtime::RuntimeError& e = stopped.error();
        base::log::warn(kLogTarget, "断开：停运行时失败 耗时={}ms code={} 原因={}", detail::elapsed_ms(step),
                        e.code(), e.display());
        return base::err(from_runtime(e));
    }
    const runtime::RuntimeStatus& final_status = *stopped;
    base::log::info(kLogTarget, "断开：停运行时成功 耗时={}ms 状态={}", detail::elapsed_ms(step),
                    runtime::to_string(final_status.state));

    // Deleted only once the core has stopped, as a running core may be relaunched from this file.
    // Without a connected profile there is nothing to delete.
    if (config_id)
        config::validate::remove_profile_config(detail::config_dir(deps_.data_dir), *config_id);

    // With no tunnel running or starting, a proxy-mode disconnect is complete once the proxy and the core
    // are handled; only a missing helper still counts against it.
    if (tun_error && !tun_active && tun_error->code != tun::TunErrorCode::HelperMissing) {
        base::log::warn(kLogTarget, "断开：没有 TUN 连接，停 TUN 的报错不影响这次断开 code={} 原因={}",
                        tun::as_str(tun_error->code), tun_error->message);
        tun_error.reset();
    }
    if (tun_error) {
        base::log::warn(
            kLogTarget, "断开未完成：TUN 没停掉 code={} 原因={} 运行时状态={} 系统代理={} 总耗时={}ms",
            tun::as_str(tun_error->code), tun_error->message, runtime::to_string(final_status.state),
            proxy_word(final_status), detail::elapsed_ms(started));
        const std::string message = "特权连接没有停掉：" + tun_error->message;
        // Only an active tunnel gets the Failed event. A missing helper with no tunnel active
        // reaches this point too, but is only returned as an error. In both cases the proxy and
        // the core are already down.
        if (tun_active) {
            auto failed =
                runtime::RuntimeStatus::tun_pending(RuntimeState::Failed, pending_config_id, core_version);
            failed.last_error = runtime::RuntimeErrorInfo::make("INTERNAL", message);
            publish_tun_state(RuntimeState::Stopping, RuntimeState::Failed, RuntimeEventKind::GiveUp,
                              "stop_failed: " + tun_error->message, failed);
        }
        return base::err(svc_error_with_details("INTERNAL", message, tun_error_details(*tun_error)));
    }
    base::log::info(kLogTarget, "断开完成：状态={} 系统代理={} 总耗时={}ms",
                    runtime::to_string(final_status.state), proxy_word(final_status),
                    detail::elapsed_ms(started));
    try {
        return nlohmann::json(final_status);
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("INTERNAL", e.what()));
    }
}

// Stops the instance described by a connect's own answer, passing its pid so that the stop is tied
// to that instance and not to whatever runs by now. A pid that is missing, not readable as
// unsigned or above UINT32_MAX means success with nothing stopped.
ServiceResult<void> WiredServices::stop_superseded_instance(const nlohmann::json& started) {
    auto pid_it = started.find("pid");
    const auto value = pid_it != started.end() ? detail::unsigned_value(*pid_it) : std::nullopt;
    if (!value || *value > UINT32_MAX)
        return {};
    const auto pid = static_cast<std::uint32_t>(*value);
    auto mode = started.find("mode");
    // Any other mode, or one that is absent or not a string, is handled as a core under the
    // supervisor.
    if (mode != started.end() && mode->is_string() && mode->get<std::string>() == "tun") {
        if (auto stopped = deps_.tun.session->stop_for_failed_launch(pid); !stopped)
            return base::err(svc_error("INTERNAL", "停 TUN 失败：" + stopped.error().message));
        return {};
    }
    if (auto stopped = runtime::stop_if_pid(deps_.runtime, pid); !stopped)
        return base::err(from_runtime(stopped.error()));
    return {};
}

// Withdraws the system proxy after a failed connect and returns the original error, unchanged if
// the withdrawal worked. Otherwise the error keeps its code and message and gains a
// `proxy_restore_failed` detail.
Error WiredServices::abort_connection(Error e) {
    auto failed = withdraw_system_proxy();
    if (!failed)
        return e;
    base::log::warn(kLogTarget, "连接中止后撤销系统代理失败：{}", *failed);
    // The caller must not read this failure as a network given back.
    const ServiceError* s = e.service();
    // An error that holds no ServiceError is turned into an INTERNAL one with its display text,
    // because the mark needs a details field to live in.
    ServiceError marked = s != nullptr ? *s : ServiceError{"INTERNAL", e.display(), false, std::nullopt};
    // Details that are absent or not an object are replaced, since indexing a JSON array or string
    // by key throws. An existing object keeps its entries: {"reason": "x"} ends up with both keys.
    if (!marked.details || !marked.details->is_object())
        marked.details = nlohmann::json::object();
    (*marked.details)["proxy_restore_failed"] = true;
    return Error(std::move(marked));
}

}  // namespace tolm::services
