// TUN mode: the privileged helper runs the core as root with a TUN interface. The connect body publishes the
// TUN states and registers the launch; start_tun_connection_inner resolves the nodes' host names (they must
// bypass the tunnel), builds the TUN configuration, has the helper start it and verifies that the tunnel took
// over IPv4 routing, stopping exactly that instance again when it did not.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/json_optional.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/config/ports.hpp"
#include "src/services/connection/node_bypass.hpp"
#include "src/services/connection/proxy_mode.hpp"
#include "src/services/connection/tun_checks.hpp"
#include "src/services/connection/tun_errors.hpp"
#include "src/services/profiles/profile_checks.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using runtime::RuntimeEventKind;
using runtime::RuntimeState;

// ip_literal_family gives 0 for text that is not an address literal, which this file treats as a
// host name to be resolved.
bool is_ip(const std::string& text) {
    return ip_literal_family(text) != 0;
}

std::string trimmed(const std::string& text) {
    return std::string(base::utf8::trim(text));
}

std::vector<std::string> tun_excludes_from_value(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array())
        return out;
    for (const auto& item : value) {
        if (!item.is_string())
            continue;
        std::string text = trimmed(item.get<std::string>());
        if (!text.empty())
            out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

JsonResult WiredServices::connect_tun_mode(const Prepared& p) {
    // Read before the Starting state is published, because that event has to name the state it
    // leaves.
    const RuntimeState previous = last_tun_state();
    const AvailableRuntime available = available_runtime();
    publish_tun_state(
        previous, RuntimeState::Starting, RuntimeEventKind::StartReq, std::nullopt,
        runtime::RuntimeStatus::tun_pending(RuntimeState::Starting, p.profile.id, available.version));
    // The lambda keeps the store connection only for this one read; it is gone before the ports
    // are picked.
    const std::uint16_t preferred = [&] {
        auto conn = deps_.store->conn();
        return store::settings::proxy_port(*conn);
    }();
    // The configured proxy port is excluded here and again for the clash port, so the TUN core
    // takes neither of its two ports from it. The clash port is chosen second because it also
    // depends on the mixed port.
    auto mixed = config::ports::pick_free_port_excluding({preferred});
    if (!mixed)
        return base::err(from_runtime(mixed.error()));
    auto clash = clash_port_for(*mixed, {preferred});
    if (!clash)
        return base::err(std::move(clash).error());

    // An epoch that no longer matches means another runtime operation began after this connect was
    // prepared. Stopping here avoids registering a launch at all. Without an epoch in the request
    // the comparison is skipped.
    if (p.epoch && *p.epoch != runtime_epoch()) {
        base::log::warn(kLogTarget, "启动已被新的运行期操作取代（epoch={}），不再拉起", *p.epoch);
        return finish_connect(p, base::err(cancelled_connection_error()));
    }
    // Registered before the slow work starts, so that a newer operation can mark this launch while
    // names are being resolved. The slot must outlive the inner call, which holds a reference to
    // it.
    std::unique_ptr<tun::LaunchSlot> slot = deps_.tun.session->begin_launch(p.profile.id);
    JsonResult result = start_tun_connection_inner(TunStart{p, *slot, *mixed, *clash});
    // A failure of a superseded launch is replaced by the cancelled error, whatever its own cause
    // was. A success is passed on unchanged.
    if (!result && slot->superseded()) {
        base::log::info(kLogTarget, "连接已被新的操作取代，放弃这次 TUN 启动：{}", p.profile.id);
        result = base::err(cancelled_connection_error());
    }
    // Gives the launch slot back before finish_connect handles the outcome.
    slot.reset();
    return finish_connect(p, std::move(result));
}

// The steps that can fail without outside effect come first: lookups, node filtering and
// rendering. Then come the helper check, the system proxy and the launch. Once the launch has
// succeeded, a failed device or takeover check must stop that pid and flush DNS before it returns.
JsonResult WiredServices::start_tun_connection_inner(const TunStart& in) {
    const Prepared& p = in.prepared;
    const std::shared_ptr<tun::TunNetwork>& network = deps_.tun.network;
    tun::TunSession& session = *deps_.tun.session;

    // Combines the subnets of the machine's current interfaces with the profile's own excludes;
    // the ranges for the nodes are appended after the lookups.
    std::vector<std::string> excludes = network->excludes(network->subnets(network->collect()),
                                                          tun_excludes_from_value(p.profile.tun_excludes));
    const NodeBypass bypass = node_bypass_plan(
        impl_->tasks, p.descriptors, BypassLimits{deps_.timings.lookup_per_host, deps_.timings.lookup_total});
    excludes.insert(excludes.end(), bypass.cidrs.begin(), bypass.cidrs.end());

    const std::string primary_server = trimmed(p.primary.server);
    // An address literal needs no lookup. A primary host name without a result ends the start
    // here, before the helper or the system proxy is touched; other unresolved nodes are merely
    // dropped below.
    if (!is_ip(primary_server) && bypass.resolved.count(primary_server) == 0) {
        const std::string name = p.primary.name.empty() ? p.primary.id : p.primary.name;
        base::log::error(kLogTarget, "当前节点「{}」的服务器域名解析失败，拒绝启动 TUN", name);
        return base::err(node_unresolved_error(name));
    }
    std::vector<config::builder::NodeDescriptor> kept;
    for (const auto& n : p.descriptors) {
        const std::string server = trimmed(n.server);
        if (is_ip(server)) {
            kept.push_back(n);
        } else if (auto it = bypass.resolved.find(server); it != bypass.resolved.end()) {
            kept.push_back(n);
            // Changes the copy in kept, not the prepared descriptor. The rendered configuration
            // then holds the looked-up address in place of the host name.
            kept.back().server = it->second;
        } else {
            base::log::warn(kLogTarget, "节点 {} 的服务器域名未能解析，已从 TUN selector 中剔除", n.id);
        }
    }
    // Searched in kept so that the primary carries its resolved address. The prepared primary is
    // the fallback for an id that is not among the descriptors.
    auto primary =
        std::find_if(kept.begin(), kept.end(), [&](const auto& n) { return n.id == p.primary.id; });
    config::builder::BuildInput input = config::builder::BuildInput::create(
        primary != kept.end() ? *primary : p.primary, in.mixed_port, in.clash_port, p.secret);
    input.tun = true;
    // The same list goes to wait_for_takeover later, so the routes are judged against the ranges
    // that the configuration was told to leave out.
    input.tun_excludes = excludes;
    auto rendered = config::builder::build_routed_multi(input, kept, p.primary.id, p.plan);
    if (!rendered)
        return base::err(from_runtime(rendered.error()));
    std::string bytes;
    // dump() throws on strings that are not valid UTF-8, for example in a node's name. The
    // exception becomes an ordinary error result here.
    try {
        bytes = rendered->dump();
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("INTERNAL", std::string("序列化配置失败：") + e.what()));
    }

    // The lookups may have taken a while, so cancellation is checked again before the helper is
    // involved.
    if (in.slot.cancelled()) {
        base::log::info(kLogTarget, "连接已被取消，不再请求后台组件 config={}", p.profile.id);
        return base::err(cancelled_connection_error());
    }
    auto helper = deps_.tun.helper;
    // The result has two levels. A failed outer one means the check itself could not be carried
    // out and gives INTERNAL; a failed inner one is the helper's answer and gives
    // PRECONDITION_FAILED with its reason.
    auto gate = detail::run_blocking(impl_->tasks, [helper] { return helper->ensure_current_for_connect(); });
    if (!gate)
        return base::err(svc_error("INTERNAL", "检查后台组件失败：" + gate.error()));
    if (!*gate) {
        return base::err(svc_error_with_details("PRECONDITION_FAILED", gate->error().message,
                                                {{"reason", gate->error().reason}}));
    }
    // The system proxy is put back before the launch, and a failure to do so prevents the launch.
    // The runtime flag is cleared only after the restore succeeded.
    if (auto restored = restore_system_proxy(); !restored)
        return base::err(std::move(restored).error());
    runtime::set_system_proxy_enabled(deps_.runtime, false);
    base::log::debug(kLogTarget, "连接 TUN 配置已生成");

    tun::TunLaunchMeta meta{p.profile.route_revision, p.profile.id,  p.profile.name, p.primary.id,
                            p.primary.name,           p.route_region};
    // bytes is moved away here; rendered stays intact because the credentials are read from it at
    // the end.
    auto launched = session.launch_registered(in.slot, std::move(bytes), meta);
    if (!launched) {
        const tun::TunError& e = launched.error();
        // Handled apart from the other codes, as tun_launch_error would report a cancelled launch
        // as a failed start.
        if (e.code == tun::TunErrorCode::Cancelled) {
            base::log::info(kLogTarget, "连接 TUN 启动已被新的操作取代 config={}", p.profile.id);
            return base::err(cancelled_connection_error());
        }
        base::log::error(kLogTarget, "连接 TUN 启动失败 code={}：{}", tun::as_str(e.code), e.message);
        return base::err(tun_launch_error(e));
    }
    const std::uint32_t pid = launched->pid;
    base::log::info(kLogTarget, "连接 TUN 运行时已启动 pid={}", pid);
    base::log::info(kLogTarget, "TUN 已连接 pid={} config={}", pid, p.profile.id);

    // An empty optional means the flush succeeded. Both rollbacks call this after the stop
    // attempt, whether or not the stop worked.
    const auto flush_error = [&]() -> std::optional<std::string> {
        auto flushed = session.flush_dns();
        return flushed ? std::nullopt : std::optional<std::string>(flushed.error().message);
    };
    auto device = wait_until_device_up(impl_->tasks, network, deps_.timings.device_wait, deps_.timings.poll);
    if (!device) {
        base::log::error(kLogTarget, "TUN 已启动 pid={}，5s 内没看到 TUN 设备，判定启动失败并回滚", pid);
        std::optional<tun::TunError> stop_error;
        // The pid limits the stop to the instance launched above. A failure is kept for the
        // message rather than returned, so the DNS flush still runs.
        if (auto stopped = session.stop_for_failed_launch(pid); !stopped)
            stop_error = stopped.error();
        auto flush = flush_error();
        // Without a device name no routes can be checked, so no missing ranges and no residual
        // routes are reported.
        return base::err(takeover_incomplete_error({}, stop_error, false, flush));
    }
    // An empty list means the takeover is complete; any entry left after the wait leads to the
    // rollback.
    const std::vector<std::string> missing = wait_for_takeover(
        impl_->tasks, network, *device, excludes, deps_.timings.takeover_wait, deps_.timings.poll);
    if (!missing.empty()) {
        // The quotes are for the log line alone; the error receives the plain ranges.
        std::vector<std::string> quoted;
        for (const auto& m : missing)
            quoted.push_back("\"" + m + "\"");
        base::log::error(kLogTarget, "TUN 接管不完整 tun={} missing=[{}]", *device, fmt::join(quoted, ", "));
        std::optional<tun::TunError> stop_error;
        bool residual = false;
        // The routes are awaited only after a successful stop. After a failed one residual stays
        // false and stop_error shapes the message.
        if (auto stopped = session.stop_for_failed_launch(pid); !stopped)
            stop_error = stopped.error();
        else
            residual = wait_until_routes_gone(impl_->tasks, network, *device, deps_.timings.routes_gone_wait,
                                              deps_.timings.poll);
        auto flush = flush_error();
        return base::err(takeover_incomplete_error(missing, stop_error, residual, flush));
    }
    base::log::info(kLogTarget, "TUN 接管已确认 pid={} tun={} routes=完整", pid, *device);
    // Reached only once the takeover is confirmed, so a launch that was rolled back stores no
    // credentials.
    remember_running_credentials(p.profile.id, *rendered);
    auto dns = session.dns_hijack();
    // The device and default route values are constants because the checks above have already
    // passed. mixed_port is null although a port was chosen for the configuration. system_dns is
    // "tunnel" only if a hijack result exists and was applied.
    return nlohmann::json{{"contract_version", runtime::kStatusContractVersion},
                          {"state", "running"},
                          {"mode", "tun"},
                          {"pid", pid},
                          {"mixed_port", nullptr},
                          {"port_fallback", nullptr},
                          {"config_id", p.profile.id},
                          {"config_name", p.profile.name},
                          {"routing_mode", p.profile.routing_mode},
                          {"node_id", p.primary.id},
                          {"node_name", p.primary.name},
                          {"applied_route_revision", p.profile.route_revision},
                          {"route_region", base::or_null(p.route_region)},
                          {"connected_since", base::format_rfc3339(base::now_ms())},
                          {"system_proxy_enabled", false},
                          {"system_dns", dns && dns->applied ? "tunnel" : "unchanged"},
                          {"tun_device_up", true},
                          {"tun_default_route", true},
                          {"exit_ip", nullptr}};
}

}  // namespace tolm::services
