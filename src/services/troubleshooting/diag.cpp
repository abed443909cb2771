// The diagnostic run: one report over the application's own proxy core, the system's network settings,
// reachability and the configuration, each check with a status, a detail, a remedy and a suggested action.
// It only reads and probes; every problem becomes the status of a check.
#include <fmt/format.h>

#include <array>

#include "base/decimal.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/runtime/updates_manifest.hpp"
#include "src/services/nodes/free_nodes.hpp"
#include "src/services/troubleshooting/netdiag.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "tun/netcfg/snapshot.hpp"

namespace tolm::services {

namespace {

namespace netcfg = ::tolm::tun::netcfg;
using nlohmann::json;
using runtime::RuntimeState;

constexpr const char* kDiagContractVersion = "3.63.0";
// Six hours in milliseconds (6 × 3,600,000). The stale text in config_checks spells out the same 6
// hours, so the two have to change together.
constexpr std::int64_t kSeedStaleMs = 21'600'000;

// The phase decides which checks apply. Proxy and TUN are separate values because several checks
// are skipped, or judged by other fields, in one of the two.
enum class DiagPhase { NotConnected, Connecting, ProxyConnected, TunConnected };
// Skipped means the check did not apply or had no data yet. It is counted apart from Failed in the
// summary.
enum class DiagCheckStatus { Ok, Failed, Skipped };

struct Group {
    const char* group;
    const char* label;
};
// The order here is the order of the groups in the report. Each check is matched to a group by the
// key string, so a check with a key missing from this table would show up in the flat list but in
// no group.
constexpr std::array<Group, 4> kGroups = {
    {{"app", "应用"}, {"system", "系统"}, {"network", "网络"}, {"config", "配置"}}};

// These words are also read back by summary_of, which compares them as strings, so renaming one
// here without the other shifts the counts.
const char* status_word(DiagCheckStatus s) {
    switch (s) {
        case DiagCheckStatus::Ok:
            return "ok";
        case DiagCheckStatus::Failed:
            return "failed";
        case DiagCheckStatus::Skipped:
            break;
    }
    return "skipped";
}

// Builds the one JSON shape shared by all checks. The remediation and action keys are always
// present, null when not given, so a reader need not test for them. "ok" is true only for Ok, so a
// skipped check also has ok false and only "status" tells it from a failure.
json diag_check(const char* name, const char* group, DiagCheckStatus status, const std::string& detail,
                std::optional<std::string> remediation = std::nullopt,
                std::optional<json> action = std::nullopt) {
    return json{{"action", action ? *action : json(nullptr)},
                {"detail", detail},
                {"group", group},
                {"name", name},
                {"ok", status == DiagCheckStatus::Ok},
                {"remediation", remediation ? json(*remediation) : json(nullptr)},
                {"status", status_word(status)}};
}

json action_of(const char* kind) {
    return json{{"kind", kind}};
}

// Rates how much traffic the current mode covers. Being disconnected yields Ok rather than
// Skipped, so it does not raise the skipped count.
json network_coverage_check(bool connected, bool tun) {
    if (!connected)
        return diag_check("network.coverage", "network", DiagCheckStatus::Ok, "未连接，先连接再检查覆盖");
    if (tun)
        return diag_check("network.coverage", "network", DiagCheckStatus::Ok,
                          "现在接管全部流量，TCP / UDP / QUIC 都经过 VPN");
    // Plain proxy mode is reported as Failed even when the proxy itself works, and therefore
    // counts in the summary's failed total. The action carries an extra "to" field, which is why
    // action_of is not used.
    return diag_check("network.coverage", "network", DiagCheckStatus::Failed,
                      "覆盖范围不同：现在只为本机软件提供代理，浏览器 HTTP/3 不经过 VPN",
                      "要看全部流量的情况，点「切到全部接管」再测一次",
                      json{{"kind", "switch_mode"}, {"to", "tun"}});
}

// Folds the runtime state into the four phases. The launching flag matters only in the default
// branch: a launch under way while the state is still idle counts as Connecting instead of
// NotConnected.
DiagPhase phase_of(const runtime::RuntimeStatus& status, bool launching) {
    switch (status.state) {
        case RuntimeState::Starting:
        case RuntimeState::Restarting:
        case RuntimeState::Stopping:
            return DiagPhase::Connecting;
        case RuntimeState::Running:
            return status.mode == runtime::RuntimeMode::Tun ? DiagPhase::TunConnected
                                                            : DiagPhase::ProxyConnected;
        // Degraded counts as connected through the proxy whatever status.mode says, so the checks
        // still run and can show which part is down.
        case RuntimeState::Degraded:
            return DiagPhase::ProxyConnected;
        default:
            return launching ? DiagPhase::Connecting : DiagPhase::NotConnected;
    }
}

// A check that only applies while connected: skipped with these texts while not connected or connecting.
std::optional<json> skipped_unless_connected(const char* name, DiagPhase phase, const char* not_connected,
                                             const char* connecting) {
    if (phase == DiagPhase::NotConnected)
        return diag_check(name, "app", DiagCheckStatus::Skipped, not_connected);
    if (phase == DiagPhase::Connecting)
        return diag_check(name, "app", DiagCheckStatus::Skipped, connecting);
    // An empty result tells the caller to carry out the real check itself.
    return std::nullopt;
}

// Every block below pushes exactly one check, so this group always holds six entries in the same
// order, whatever the phase. A new branch has to keep to one push.
json app_checks(DiagPhase phase, const runtime::RuntimeStatus& status, const AvailableRuntime& core) {
    json checks = json::array();
    const auto& health = status.health;
    // Looks at the core that could be started, not at the running one, so it gives a real answer
    // even while disconnected.
    if (!core.version) {
        checks.push_back(diag_check("app.runtime_installed", "app", DiagCheckStatus::Failed,
                                    "后台组件不可用（随包与已安装版本都不可用）",
                                    "重新安装 Tolm，或在「设置 › 高级 › 更新与诊断 › 连接程序」手动升级"));
    } else {
        checks.push_back(diag_check("app.runtime_installed", "app", DiagCheckStatus::Ok,
                                    fmt::format("后台组件可用 {}（{}）", *core.version,
                                                core.source == "bundled" ? "随包" : "已安装")));
    }

    if (auto skipped = skipped_unless_connected("app.process_alive", phase, "未连接，未检查进程",
                                                "正在连接，稍后再看")) {
        checks.push_back(*skipped);
    } else {
        // From here on the phase is one of the two connected ones, and the flag only picks the
        // wording. The pass or fail result comes from health.process in both modes.
        const bool tun = phase == DiagPhase::TunConnected;
        if (health.process)
            checks.push_back(diag_check("app.process_alive", "app", DiagCheckStatus::Ok,
                                        tun ? "隧道进程存活" : "sing-box 进程存活"));
        else
            checks.push_back(diag_check("app.process_alive", "app", DiagCheckStatus::Failed,
                                        tun ? "隧道进程没在运行" : "进程没在运行", "重新连接后再试",
                                        action_of("reconnect")));
    }

    // The version reported by the running core wins, and the available core's version is the
    // fallback while nothing reports one. The check fails only when both are empty.
    const std::optional<std::string> version =
        status.upstream_version ? status.upstream_version : core.version;
    checks.push_back(
        version ? diag_check("app.version", "app", DiagCheckStatus::Ok, "后台组件版本 " + *version)
                : diag_check("app.version", "app", DiagCheckStatus::Failed, "没有可用的后台组件版本"));

    if (auto skipped =
            skipped_unless_connected("app.config_valid", phase, "未连接，无活动配置", "正在连接，稍后再看")) {
        // In proxy mode the proof of an applied configuration is its hash, and a missing hash is a
        // failure. In TUN mode the name is tried first, then the id, and having neither is only a
        // skip.
        checks.push_back(*skipped);
    } else if (phase == DiagPhase::ProxyConnected) {
        checks.push_back(
            status.config_hash
                ? diag_check("app.config_valid", "app", DiagCheckStatus::Ok, *status.config_hash)
                : diag_check("app.config_valid", "app", DiagCheckStatus::Failed, "缺少配置摘要"));
    } else if (status.config_name) {
        checks.push_back(
            diag_check("app.config_valid", "app", DiagCheckStatus::Ok, "配置已应用：" + *status.config_name));
    } else if (status.config_id) {
        checks.push_back(diag_check("app.config_valid", "app", DiagCheckStatus::Ok, "配置已应用"));
    } else {
        checks.push_back(
            diag_check("app.config_valid", "app", DiagCheckStatus::Skipped, "接管模式暂未记录配置信息"));
    }

    if (auto skipped = skipped_unless_connected("app.clash_api", phase, "未连接", "正在连接")) {
        checks.push_back(*skipped);
    } else if (phase == DiagPhase::TunConnected) {
        // TUN mode never consults health.clash_api, so a false value there cannot turn into a
        // failure.
        checks.push_back(
            diag_check("app.clash_api", "app", DiagCheckStatus::Skipped, "接管模式下不检查控制面"));
    } else {
        checks.push_back(health.clash_api
                             ? diag_check("app.clash_api", "app", DiagCheckStatus::Ok, "控制面可用")
                             : diag_check("app.clash_api", "app", DiagCheckStatus::Failed, "控制面不可用",
                                          "重新连接后再试"));
    }

    if (auto skipped = skipped_unless_connected("app.data_plane", phase, "未连接", "正在连接")) {
        checks.push_back(*skipped);
    } else {
        const bool tun = phase == DiagPhase::TunConnected;
        checks.push_back(health.data_plane
                             ? diag_check("app.data_plane", "app", DiagCheckStatus::Ok,
                                          tun ? "流量探测正常" : "数据面可用")
                             : diag_check("app.data_plane", "app", DiagCheckStatus::Failed,
                                          tun ? "连续两次探测不通" : "数据面不可用", "换个节点或稍后重试"));
    }
    return checks;
}

// The loopback endpoint's port as the check reads it: decimal, an optional "+", 0 when it does not read.
std::uint16_t endpoint_port(std::string_view endpoint) {
    // The last colon is used because an IPv6 host holds colons of its own: "[::1]:7890" must give
    // 7890, not a piece of the address.
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos)
        return 0;
    return base::parse_decimal_u16(endpoint.substr(colon + 1)).value_or(0);
}

// Compares the system proxy settings with what is really listening on this machine, then judges
// them by phase. In proxy mode they must point at our own port; otherwise only a dead loopback
// proxy is a failure.
json proxy_services_check(DiagPhase phase, const runtime::RuntimeStatus& status,
                          const netcfg::NetConfig& net) {
    // One "server:port" string per enabled and complete entry. Duplicates are kept, so a service
    // with HTTP, HTTPS and SOCKS all switched on adds three to n.
    std::vector<std::string> endpoints;
    for (const auto& service : net.proxies) {
        for (const netcfg::ProxyEntry* e : {&service.http, &service.https, &service.socks}) {
            if (e->enabled && e->server && e->port)
                endpoints.push_back(fmt::format("{}:{}", *e->server, *e->port));
        }
    }
    // Becomes true as soon as one loopback endpoint has no listener, and later endpoints cannot
    // reset it.
    bool dead_local = false;
    for (const auto& endpoint : endpoints) {
        // The view points into endpoint, which outlives it within this loop pass. The colon is
        // always found because the string was built as "server:port" above.
        const std::string_view host = std::string_view(endpoint).substr(0, endpoint.rfind(':'));
        // Only loopback endpoints can be compared with the local listeners. A proxy on another
        // host is passed over and never counts as dead.
        if (host != "127.0.0.1" && host != "localhost" && host != "[::1]")
            continue;
        const std::uint16_t port = endpoint_port(endpoint);
        bool listening = false;
        // Only the port is compared, not the address the listener is bound to.
        for (const auto& l : net.listeners)
            listening = listening || l.port == port;
        dead_local = dead_local || !listening;
    }
    const std::size_t n = endpoints.size();
    const json restore = action_of("restore_network");
    const char* remedy = "点『恢复网络』撤掉代理后再试";
    if (phase == DiagPhase::ProxyConnected) {
        const std::optional<std::string> expected =
            status.mixed_port ? std::optional<std::string>(fmt::format("127.0.0.1:{}", *status.mixed_port))
                              : std::nullopt;
        bool bad = !expected || n == 0 || dead_local;
        for (const auto& e : endpoints)
            bad = bad || (expected && e != *expected);
        // The n > 0 test also guards front(), which must not be called on an empty vector. Only
        // the first endpoint is shown, even when a later one caused the failure.
        const std::string detail =
            n > 0 ? fmt::format("{} 个服务指向 {}", n, endpoints.front()) : "系统代理未接管";
        return bad ? diag_check("system.proxy_services", "system", DiagCheckStatus::Failed, detail, remedy,
                                restore)
                   : diag_check("system.proxy_services", "system", DiagCheckStatus::Ok, detail);
    }
    // Tested before the TUN branch, so a proxy left pointing at a closed local port is reported in
    // TUN mode too instead of being hidden behind a skip.
    if (dead_local)
        return diag_check("system.proxy_services", "system", DiagCheckStatus::Failed,
                          "系统代理指向未监听的本地端口", remedy, restore);
    if (phase == DiagPhase::TunConnected) {
        return diag_check("system.proxy_services", "system", DiagCheckStatus::Skipped,
                          n == 0 ? std::string("接管模式不用系统代理")
                                 : fmt::format("接管模式不用系统代理，{} 个服务另有代理设置", n));
    }
    // Reached while disconnected or connecting. Zero entries is a normal result here and passes,
    // unlike in proxy mode.
    return diag_check("system.proxy_services", "system", DiagCheckStatus::Ok,
                      fmt::format("{} 个服务启用了代理", n));
}

// The verdict rests on the probe lookup alone. The resolver count is shown for information, so
// zero resolvers with a successful lookup still passes.
json dns_check(const netcfg::DnsInfo& dns) {
    const std::string detail = fmt::format("{} 个解析器，{} {}", dns.servers.size(), dns.probe_domain,
                                           dns.resolvable ? "可解析" : "无法解析");
    if (dns.resolvable)
        return diag_check("system.dns", "system", DiagCheckStatus::Ok, detail);
    return diag_check("system.dns", "system", DiagCheckStatus::Failed, detail, "刷新 DNS 缓存后重试",
                      action_of("flush_dns"));
}

// A default interface is enough to pass. The gateway is optional and only adds to the detail text.
json default_route_check(const netcfg::RouteInfo& route) {
    if (!route.default_interface)
        return diag_check("system.default_route", "system", DiagCheckStatus::Failed, "没有默认路由",
                          "检查本机网络连接");
    if (route.default_gateway)
        return diag_check(
            "system.default_route", "system", DiagCheckStatus::Ok,
            fmt::format("默认接口 {}，网关 {}", *route.default_interface, *route.default_gateway));
    return diag_check("system.default_route", "system", DiagCheckStatus::Ok,
                      "默认接口 " + *route.default_interface);
}

// This check never fails: with no address yet in proxy mode it is skipped, since the probe may
// simply not have finished.
json exit_ip_check(DiagPhase phase, const runtime::RuntimeStatus& status) {
    switch (phase) {
        case DiagPhase::NotConnected:
            return diag_check("network.exit_ip", "network", DiagCheckStatus::Skipped, "未连接");
        case DiagPhase::Connecting:
            return diag_check("network.exit_ip", "network", DiagCheckStatus::Skipped, "正在连接");
        case DiagPhase::TunConnected:
            return diag_check("network.exit_ip", "network", DiagCheckStatus::Skipped,
                              "接管模式不采集出口 IP");
        case DiagPhase::ProxyConnected:
            break;
    }
    if (status.health.exit_ip)
        return diag_check("network.exit_ip", "network", DiagCheckStatus::Ok,
                          "出口 IP " + *status.health.exit_ip);
    return diag_check("network.exit_ip", "network", DiagCheckStatus::Skipped, "还没探测到");
}

// A member read as a signed integer; nothing when absent, not an integer or above the signed range.
std::optional<std::int64_t> signed_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    // The unsigned test has to come first, because is_number_integer() is true for unsigned values
    // as well and reading a large one as signed would wrap. For example, 9223372036854775808 is
    // one above INT64_MAX and yields nothing.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX)
                   ? std::nullopt
                   : std::optional<std::int64_t>(static_cast<std::int64_t>(v));
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

// Judges the active configuration and the cached free nodes. The seed may be any JSON value, so
// each access first makes sure that it is an object.
json config_checks(DiagPhase phase, const runtime::RuntimeStatus& status,
                   const std::optional<store::configs::Config>& active, const json& seed, std::int64_t now) {
    json checks = json::array();
    // Name shown to the user, best source first: the stored active configuration, then the name in
    // the runtime status, then the bare id.
    std::optional<std::string> label;
    if (active)
        label = active->name;
    else if (status.config_name)
        label = status.config_name;
    else if (status.config_id)
        label = status.config_id;
    const bool connected = phase == DiagPhase::ProxyConnected || phase == DiagPhase::TunConnected;
    // A live connection counts as proof of a usable configuration even when neither the store nor
    // the status names one. The detail then falls back to a text without a name.
    const bool good = active.has_value() || status.config_id.has_value() || connected;
    const std::string detail = label ? "当前配置：" + *label : (good ? "配置已应用" : "还没有可用配置");
    checks.push_back(good ? diag_check("config.current_config", "config", DiagCheckStatus::Ok, detail)
                          : diag_check("config.current_config", "config", DiagCheckStatus::Failed, detail,
                                       "新建一套配置", action_of("open_default_profile")));

    // The order of these tests matters: on a const json, operator[] with an absent key is
    // undefined, so contains() must have succeeded first. A string digest is what marks the cache
    // as present.
    const bool cached =
        seed.is_object() && seed.contains("content_sha256") && seed["content_sha256"].is_string();
    const std::int64_t count = seed.is_object() ? signed_member(seed, "node_count").value_or(0) : 0;
    const json refresh = action_of("refresh_default_profile");
    checks.push_back(cached ? diag_check("config.seed_available", "config", DiagCheckStatus::Ok,
                                         fmt::format("Tolm 免费节点 {} 个", count))
                            : diag_check("config.seed_available", "config", DiagCheckStatus::Failed,
                                         "还没有 Tolm 免费节点缓存", "刷新 Tolm 免费节点", refresh));

    const auto checked_at = seed.is_object() ? signed_member(seed, "checked_at") : std::nullopt;
    // Starts as stale, so a missing or unreadable timestamp asks for a refresh instead of passing.
    bool stale = true;
    if (checked_at) {
        // Subtracting a negative timestamp can exceed the signed range, which is undefined
        // behaviour, so that case is clamped. With checked_at = -10, any now above INT64_MAX - 10
        // gives INT64_MAX. The sum in the test cannot overflow itself, because it is only
        // evaluated for a negative checked_at.
        const std::int64_t age =
            (*checked_at < 0 && now > INT64_MAX + *checked_at) ? INT64_MAX : now - *checked_at;
        // Strictly greater: an age of exactly 21,600,000 ms is still fresh, and one more
        // millisecond is stale. A timestamp in the future gives a negative age and counts as
        // fresh.
        stale = age > kSeedStaleMs;
    }
    const std::string seed_detail = !cached ? "没有 Tolm 免费节点"
                                    : stale ? "Tolm 免费节点超过 6 小时未更新"
                                            : "Tolm 免费节点较新";
    checks.push_back(stale ? diag_check("config.seed_stale", "config", DiagCheckStatus::Failed, seed_detail,
                                        "刷新 Tolm 免费节点", refresh)
                           : diag_check("config.seed_stale", "config", DiagCheckStatus::Ok, seed_detail));
    return checks;
}

// Counts the status words and picks one of four verdict sentences. Every check must carry a string
// "status", because get_ref throws on any other type.
json summary_of(const json& checks) {
    std::uint64_t ok = 0;
    std::uint64_t skipped = 0;
    for (const auto& c : checks) {
        const auto& s = c["status"].get_ref<const std::string&>();
        ok += s == "ok" ? 1 : 0;
        skipped += s == "skipped" ? 1 : 0;
    }
    const std::uint64_t total = checks.size();
    // Failures are whatever is left over, so an unknown status word would count as failed. With 16
    // checks, 11 ok and 3 skipped, 2 remain and the last verdict form is used. The subtraction
    // cannot go below zero, since a check is never both ok and skipped.
    const std::uint64_t failed = total - ok - skipped;
    std::string verdict;
    if (failed == 0 && skipped == 0)
        verdict = "网络状态正常";
    else if (failed == 0)
        verdict = fmt::format("没有发现异常，{} 项这次没检查", skipped);
    else if (skipped == 0)
        verdict = fmt::format("发现 {} 项需要处理", failed);
    else
        verdict = fmt::format("发现 {} 项需要处理，另有 {} 项没检查", failed, skipped);
    return json{{"failed", failed}, {"ok", ok}, {"skipped", skipped}, {"total", total}, {"verdict", verdict}};
}

}  // namespace

// Gathers all inputs first, then builds the flat list of checks, and finally derives the groups
// and the summary from that list. Inputs that cannot be read become empty values, so the remaining
// checks still run.
JsonResult WiredServices::diag_run(bool include_logs) {
    // Read once and passed on, so the phase and the checks built from this status describe the
    // same moment.
    const runtime::RuntimeStatus status = connection_status();
    const DiagPhase phase = phase_of(status, deps_.tun.session->is_launching());
    const AvailableRuntime core = available_runtime();
    const std::string host = deps_.network_probes.dns_probe_host;
    std::optional<netcfg::NetConfig> net;
    // The host is captured by value, so the task owns its copy. Two results are nested here: the
    // outer one from running the task and the inner one from the read itself. If either fails, net
    // stays empty.
    if (auto read = detail::run_blocking(impl_->tasks, [host] { return netcfg::read(host); }); read && *read)
        net = std::move(**read);
    // The free node service is optional. Without it, a status describing an empty cache is used,
    // so config_checks needs no special case.
    const json seed = deps_.free_nodes ? deps_.free_nodes->status(*deps_.store) : seed::no_cache_status();
    std::optional<store::configs::Config> active;
    {
        // The inner scope lets go of the connection handle before the reachability probes below,
        // which may wait on the network. A failed lookup is treated like having no active
        // configuration.
        auto conn = deps_.store->conn();
        if (auto found = store::configs::active(*conn); found && *found)
            active = std::move(**found);
    }

    json checks = app_checks(phase, status, core);
    if (!net) {
        // One failed entry stands in for all three system checks, so the totals are smaller on
        // this path: 14 checks instead of 16.
        checks.push_back(diag_check("system.proxy_services", "system", DiagCheckStatus::Failed,
                                    "当前平台无法读取系统网络"));
    } else {
        checks.push_back(proxy_services_check(phase, status, *net));
        checks.push_back(dns_check(net->dns));
        checks.push_back(default_route_check(net->route));
    }
    const json config = config_checks(phase, status, active, seed, store::now_ms());
    checks.push_back(exit_ip_check(phase, status));
    const ConnectionState state = connection_state();
    checks.push_back(network_coverage_check(state.running, state.tun));
    const NetworkProbeSettings& probes = deps_.network_probes;
    // A probe that fails only changes the status of its own check, and the run goes on.
    checks.push_back(netdiag::http_reachable(probes.seed_origin + "/v1/seed")
                         ? diag_check("network.reachable_seed_source", "network", DiagCheckStatus::Ok,
                                      "Tolm 免费节点源可达")
                         : diag_check("network.reachable_seed_source", "network", DiagCheckStatus::Failed,
                                      "Tolm 免费节点源不可达", "连上网络后刷新 Tolm 免费节点",
                                      action_of("refresh_default_profile")));
    checks.push_back(
        netdiag::http_reachable(probes.code_hosting_url)
            ? diag_check("network.reachable_github", "network", DiagCheckStatus::Ok, "GitHub 可达")
            : diag_check("network.reachable_github", "network", DiagCheckStatus::Failed, "GitHub 不可达"));
    // Appended last so that the flat list keeps the order app, system, network, config, the same
    // as in kGroups.
    for (const auto& c : config)
        checks.push_back(c);

    json groups = json::array();
    for (const Group& g : kGroups) {
        json members = json::array();
        // The checks are copied, not moved, because the flat list is still needed for the summary
        // and for the report itself.
        for (const auto& c : checks) {
            if (c["group"] == g.group)
                members.push_back(c);
        }
        groups.push_back(json{{"checks", std::move(members)}, {"group", g.group}, {"label", g.label}});
    }

    // Remains an empty array when logs were not asked for or could not be read, so the field
    // always has the same type. At most the 50 lines requested from runtime_logs are wanted here.
    json excerpt = json::array();
    if (include_logs) {
        if (auto logs = runtime_logs(50, std::nullopt);
            logs && logs->is_object() && logs->contains("lines") && (*logs)["lines"].is_array())
            excerpt = (*logs)["lines"];
    }
    // Every element is a pair starting with a string, which is what makes the JSON library build
    // an object from this list and not an array.
    json report = {{"app_version", runtime::APP_VERSION},
                   {"arch", "x86_64"},
                   {"contract_version", kDiagContractVersion},
                   {"generated_at", base::format_rfc3339(base::now_ms())},
                   {"platform", "linux"},
                   {"runtime", json(status)},
                   {"summary", summary_of(checks)},
                   {"groups", std::move(groups)},
                   {"log_excerpt", std::move(excerpt)}};
    // Has to stay after the initializer above: summary_of(checks) reads the list there, and once
    // it is moved from, the counts would be wrong.
    report["checks"] = std::move(checks);
    return report;
}

}  // namespace tolm::services
