// Proxy mode: the core runs as our child under the supervisor, and the system proxy points at its mixed
// port. start_connection installs and checks the rendered configuration, launches the core, points the
// system proxy at it and answers the status; every failure removes the rendered files, and failures after
// the launch withdraw the system proxy and carry the core's log tail.
#include "src/services/connection/proxy_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/test_hold.hpp"
#include "src/config/ports.hpp"
#include "src/config/validate.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/troubleshooting/logs.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_start.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/manager_supervise.hpp"

namespace tolm::services {

namespace {

using runtime::RuntimeState;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string pid_debug(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// The launch was superseded, or the supervisor still starts the core of an earlier instance.
bool earlier_instance_active(RuntimeState s) {
    return s == RuntimeState::Starting || s == RuntimeState::Running || s == RuntimeState::Degraded ||
           s == RuntimeState::Restarting;
}

}  // namespace

std::vector<std::uint16_t> proxy_port_trials(std::uint16_t preferred, bool keep_own, std::uint16_t own) {
    std::vector<std::uint16_t> chosen;
    for (std::uint16_t port : config::ports::proxy_port_candidates(preferred)) {
        if (chosen.size() >= 3)
            break;
        if (keep_own && port == own) {
            chosen.push_back(port);
            continue;
        }
        if (auto probe = config::ports::probe_bind(port))
            chosen.push_back(port);
    }
    if (chosen.empty()) {
        if (auto any = config::ports::any_free_port())
            chosen.push_back(*any);
    }
    return chosen;
}

bool is_bind_conflict_text(std::string_view text) {
    const std::string lower = ascii_lower(text);
    return lower.find("address already in use") != std::string::npos ||
           lower.find("only one usage of each socket address") != std::string::npos;
}

Error port_unavailable_error(const std::vector<std::uint16_t>& tried) {
    const std::string ports = fmt::format("{}", fmt::join(tried, "、"));
    std::string message =
        ports.empty()
            ? std::string("本地代理端口都不可用，请在设置里换一个端口")
            : fmt::format("本地代理端口 {} 都被占用了，请在设置里换一个端口，或先关掉占用它的软件", ports);
    return svc_error_with_details("RUNTIME_PORT_UNAVAILABLE", std::move(message), {{"tried_ports", tried}});
}

ServiceResult<std::uint16_t> clash_port_for(std::uint16_t proxy_port,
                                            const std::vector<std::uint16_t>& avoid) {
    std::vector<std::uint16_t> excluded = avoid;
    excluded.push_back(proxy_port);
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto picked = config::ports::pick_free_port_excluding(excluded);
        if (picked && *picked != proxy_port)
            return *picked;
    }
    auto any = config::ports::any_free_port();
    if (!any)
        return base::err(from_runtime(any.error()));
    if (*any == proxy_port)
        return base::err(svc_error("RUNTIME_PORT_UNAVAILABLE", "无法为控制面分配独立端口"));
    return *any;
}

std::optional<ConfigEndpoints> config_endpoints(const nlohmann::json& config) {
    ConfigEndpoints out;
    const auto* inbounds = config.is_object() && config.contains("inbounds") ? &config["inbounds"] : nullptr;
    if (inbounds == nullptr || !inbounds->is_array() || inbounds->empty() || !(*inbounds)[0].is_object())
        return std::nullopt;
    auto listen = (*inbounds)[0].find("listen_port");
    const auto port_value = listen != (*inbounds)[0].end() ? detail::unsigned_value(*listen) : std::nullopt;
    if (!port_value || *port_value > 0xFFFF)
        return std::nullopt;
    out.mixed_port = static_cast<std::uint16_t>(*port_value);

    const nlohmann::json* api = nullptr;
    if (auto experimental = config.find("experimental");
        experimental != config.end() && experimental->is_object()) {
        if (auto clash = experimental->find("clash_api"); clash != experimental->end() && clash->is_object())
            api = &*clash;
    }
    if (api == nullptr)
        return std::nullopt;
    auto controller = api->find("external_controller");
    auto secret = api->find("secret");
    if (controller == api->end() || !controller->is_string() || secret == api->end() || !secret->is_string())
        return std::nullopt;
    const std::string& address = controller->get_ref<const std::string&>();
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string_view digits = std::string_view(address).substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    out.clash_port = port;
    out.secret = secret->get<std::string>();
    return out;
}

JsonResult WiredServices::start_connection(const ProxyStart& in) {
    // One start at a time: two connects whose bodies overlap must not interleave their configuration files,
    // launches and system-proxy changes. The later one finds the earlier one's instance and replaces it.
    std::lock_guard section(proxy_start_mu_);
    const auto superseded = [&] { return in.epoch && *in.epoch != runtime_epoch(); };
    const auto give_up_before_launch = [&]() -> JsonResult {
        base::log::warn(kLogTarget, "启动已被新的运行期操作取代（epoch={}），不再拉起", *in.epoch);
        return base::err(cancelled_connection_error());
    };
    // The newer connect may have gone through this section while this one waited for it: its configuration
    // file has this profile's name and its instance runs from it, so this one writes nothing at all.
    if (superseded())
        return give_up_before_launch();
    const std::filesystem::path dir = detail::config_dir(deps_.data_dir);
    auto rendered_files = base::make_scope_guard(
        [&dir, id = in.profile_id] { config::validate::remove_profile_config(dir, id); });

    auto installed =
        config::validate::install_profile(in.core.binary, dir, in.profile_id, in.config, std::nullopt);
    if (!installed)
        return base::err(from_runtime(installed.error()));
    base::log::debug(kLogTarget, "连接 配置已渲染并通过 check path={}", installed->string());

    auto text = base::read_file(*installed);
    if (!text) {
        return base::err(svc_error("PRECONDITION_FAILED", "读取本地配置失败：" + text.error().message()));
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("PRECONDITION_FAILED", std::string("本地配置损坏：") + e.what()));
    }
    auto endpoints = config_endpoints(parsed);
    if (!endpoints)
        return base::err(svc_error("PRECONDITION_FAILED", "本地配置缺少端口或 secret"));

    const std::filesystem::path log = runtime::StartPlan::log_path(deps_.data_dir, in.core.version);
    const std::uint64_t log_offset = logs::log_size(log);

    runtime::StartPlan plan;
    plan.applied_route_revision = in.applied_route_revision;
    plan.version = in.core.version;
    plan.binary = in.core.binary;
    plan.config = *installed;
    plan.work_dir = in.core.dir;
    plan.log = log;
    plan.controller = fmt::format("127.0.0.1:{}", endpoints->clash_port);
    plan.secret = endpoints->secret;
    plan.config_id = in.config_id;
    plan.config_name = in.config_name;
    plan.node_id = in.node_id;
    plan.node_name = in.node_name;
    plan.route_region = in.route_region;
    plan.requested_port = in.requested_port;
    plan.mixed_port = endpoints->mixed_port;
    plan.port_fallback_reason = in.port_fallback;
    plan.announce_running_with_system_proxy = true;

    // A connect that a newer operation took over leaves alone what runs now: the instance may be the newer
    // connect's, and withdrawing its system proxy would leave it running unused.
    if (superseded())
        return give_up_before_launch();
    if (earlier_instance_active(runtime::status(deps_.runtime).state)) {
        if (auto restored = restore_system_proxy(); !restored)
            return base::err(std::move(restored).error());
    }
    // Nothing points at the instance about to start yet, whatever an earlier withdrawal left recorded: its
    // running is announced once the system proxy is set (StartPlan::announce_running_with_system_proxy).
    runtime::set_system_proxy_enabled(deps_.runtime, false);

    auto launched = runtime::start(deps_.runtime, plan);
    const auto failure_exit = [&](Error e) -> JsonResult {
        Error aborted = abort_connection(std::move(e));
        // A stop or a newer connect took over while the core started: what this launch left is theirs to
        // handle, and the failure is theirs to report.
        if (superseded() && error_detail(aborted, "proxy_restore_failed") == nullptr) {
            base::log::info(kLogTarget, "连接 启动期间已被新的运行期操作取代（epoch={}），按取消处理：{}",
                            *in.epoch, aborted.display());
            return base::err(cancelled_connection_error());
        }
        return base::err(attach_runtime_log_tail(aborted, in.core.version));
    };
    if (!launched) {
        // The application's quit closed the supervisor after this connect began: nothing was started.
        if (deps_.runtime->closed.load())
            return base::err(quitting_connect_error());
        const runtime::RuntimeError& re = launched.error();
        if (re.kind == runtime::RuntimeErrorKind::StartTimeout)
            stop_timed_out_launch(plan, in.lock_held);
        auto appended = logs::log_appended(log, log_offset);
        if (appended && is_bind_conflict_text(*appended))
            return failure_exit(svc_error_with_details(re.code(), re.display(), {{"port_conflict", true}}));
        return failure_exit(from_runtime(re));
    }
    base::log::info(kLogTarget, "连接 运行时已启动 state={} pid={}", runtime::debug_name(launched->state),
                    pid_debug(launched->pid));
    if (launched->state != RuntimeState::Running) {
        Error e = svc_error("PRECONDITION_FAILED", fmt::format("运行时未进入 running（当前 {}），连接已中止",
                                                               runtime::to_string(launched->state)));
        base::log::error(kLogTarget, "连接 运行时状态不是 running：{}", e.display());
        return failure_exit(std::move(e));
    }

    // The epoch is asked where no withdrawal can run: a stop that began before this point finds nothing set
    // (and nothing is set after it), one that begins after it withdraws what was set.
    auto enabled = deps_.proxy->enable_unless(plan.mixed_port, superseded);
    if (!enabled) {
        base::log::error(kLogTarget, "连接 设置系统代理失败 port={}：{}", plan.mixed_port,
                         enabled.error().display());
        const bool withdrawn = rollback_proxy_after_enable_failure(launched->pid, in.lock_held);
        if (withdrawn)
            return base::err(svc_error("INTERNAL", "设置系统代理失败：" + enabled.error().display()));
        return base::err(svc_error_with_details("INTERNAL", "设置系统代理失败：" + enabled.error().display(),
                                                {{"proxy_restore_failed", true}}));
    }
    if (!*enabled) {
        base::log::warn(kLogTarget,
                        "启动已被新的运行期操作取代（epoch={}），不再设置系统代理，停掉本次拉起的运行时",
                        *in.epoch);
        stop_launched_instance(launched->pid, in.lock_held);
        return base::err(cancelled_connection_error());
    }
    base::log::info(kLogTarget, "连接 系统代理已设置 127.0.0.1:{}", plan.mixed_port);
    runtime::set_system_proxy_enabled(deps_.runtime, true);
    // A stop that came in after the system proxy was set withdrew it (or is about to): take back the instance
    // that was just started, and what is left of the system proxy.
    if (superseded()) {
        base::log::warn(kLogTarget, "启动已被新的运行期操作取代（epoch={}），撤回刚设置的系统代理和运行时",
                        *in.epoch);
        const bool withdrawn = rollback_proxy_after_enable_failure(launched->pid, in.lock_held);
        if (!withdrawn) {
            return base::err(
                svc_error_with_details("PRECONDITION_FAILED", "这次连接已被新的操作取消",
                                       {{"reason", "cancelled"}, {"proxy_restore_failed", true}}));
        }
        return base::err(cancelled_connection_error());
    }

#ifdef TOLM_SERVICES_TEST_HOOKS
    // Test builds: with TOLM_TEST_HOLD_PROXY_CONNECTED naming a file, the connect waits here (its core
    // running, the system proxy set, the window offering Disconnect) until the test removes the file, so that
    // a test's click lands while the connect has not ended.
    base::hold_for_test("TOLM_TEST_HOLD_PROXY_CONNECTED", std::to_string(plan.mixed_port));
#endif
    // Without an exit-address probe nothing will ever fill the address in; waiting would only delay.
    std::optional<std::string> exit_ip;
    if (deps_.runtime->config.exit_ip_url)
        exit_ip = runtime::await_exit_ip(deps_.runtime, deps_.timings.exit_ip_wait);
    const runtime::RuntimeStatus status = runtime::status(deps_.runtime);
    nlohmann::json out;
    try {
        out = status;
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("INTERNAL", e.what()));
    }
    if (status.health.exit_ip)
        out["exit_ip"] = *status.health.exit_ip;
    else
        out["exit_ip"] = exit_ip ? nlohmann::json(*exit_ip) : nlohmann::json();
    remember_running_credentials(in.config_id, in.config);
    rendered_files.dismiss();
    return out;
}

bool WiredServices::rollback_proxy_after_enable_failure(std::optional<std::uint32_t> pid, bool lock_held) {
    bool withdrawn = true;
    if (auto failed = withdraw_system_proxy()) {
        base::log::warn(kLogTarget, "回滚系统代理失败：{}", *failed);
        withdrawn = false;
    }
    stop_launched_instance(pid, lock_held);
    return withdrawn;
}

void WiredServices::stop_launched_instance(std::optional<std::uint32_t> pid, bool lock_held) {
    std::optional<OpsGuard> guard;
    if (!lock_held) {
        auto taken = lock_runtime_ops();
        if (!taken) {
            base::log::error(kLogTarget, "代理回滚等运行期操作锁超时，不在锁外停：{}",
                             taken.error().display());
            return;
        }
        guard = std::move(taken).value();
    }
    if (!pid) {
        base::log::warn(kLogTarget, "代理回滚：本次启动没有拿到 pid，跳过停止");
        return;
    }
    auto stopped = runtime::stop_if_pid(deps_.runtime, *pid);
    if (!stopped)
        base::log::warn(kLogTarget, "代理回滚：停运行时失败：{}", stopped.error().display());
    else if (!*stopped)
        base::log::warn(kLogTarget, "代理回滚：pid={} 已不是当前实例，跳过停止", *pid);
}

void WiredServices::stop_timed_out_launch(const runtime::StartPlan& plan, bool lock_held) {
    std::optional<OpsGuard> guard;
    if (!lock_held) {
        auto taken = lock_runtime_ops();
        if (!taken) {
            base::log::error(kLogTarget, "启动超时后等运行期操作锁超时，不在锁外停：{}",
                             taken.error().display());
            return;
        }
        guard = std::move(taken).value();
    }
    auto current = runtime::current_plan(deps_.runtime);
    if (!current) {
        // The supervisor gave up on this launch itself and has already ended its core: leave it idle, as a
        // stop here would have.
        if (runtime::status(deps_.runtime).state == RuntimeState::Failed)
            if (auto stopped = runtime::stop(deps_.runtime); !stopped)
                base::log::warn(kLogTarget, "启动超时后停运行时失败：{}", stopped.error().display());
        return;
    }
    if (!runtime::StartPlan::same_launch(*current, plan))
        return;
    const auto pid = runtime::status(deps_.runtime).pid;
    base::log::warn(kLogTarget, "连接 启动超时，停掉本次拉起的运行时 pid={}", pid_debug(pid));
    if (pid) {
        if (auto stopped = runtime::stop_if_pid(deps_.runtime, *pid); !stopped)
            base::log::warn(kLogTarget, "启动超时后停运行时失败：{}", stopped.error().display());
    } else if (auto stopped = runtime::stop(deps_.runtime); !stopped) {
        base::log::warn(kLogTarget, "启动超时后停运行时失败：{}", stopped.error().display());
    }
}

}  // namespace tolm::services
