// The forced network reset: eight step records under a 15-second budget (stop TUN and the proxy core, put
// back the DNS the helper took over, restore the system proxy, sweep leftover proxy cores, delete split
// routes of a vanished tunnel, flush DNS, delete plaintext configurations, verify the direct connection).
// Every step runs bounded; an abandoned step lets go of what it holds at its next wait, while work it handed
// to the blocking pool runs on by itself.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "src/config/validate.hpp"
#include "src/net_reset/parse.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/troubleshooting/netdiag.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/pidfile.hpp"
#include "src/supervisor/process.hpp"
#include "tun/identity/identity.hpp"
#include "tun/netcfg/snapshot.hpp"
#include "tun/routes/routes.hpp"

namespace tolm::services::netdiag {

namespace {

namespace netcfg = ::tolm::tun::netcfg;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;

// Used without stretching and far longer than the step's own bound of 5 s, so the step normally
// stops waiting first. This limit then governs the stop that is still running on the blocking
// pool.
constexpr milliseconds kTunStopDeadline = 60s;
constexpr milliseconds kHelperWait = 2s;
// The pause between two looks, shared by wait_for_helper and the retry loop of the sweep. It is
// used as it stands, while the windows around it are stretched.
constexpr milliseconds kHelperPoll = 250ms;
constexpr milliseconds kKillGrace = 2s;
constexpr milliseconds kRetryWindow = 2s;
// The timeout text in reset_flush_dns spells out 3 seconds as a literal, so the two have to be
// changed together.
constexpr milliseconds kHelperFlushWait = 3s;
constexpr milliseconds kResolveWait = 3s;
// Upper limits for the last two checks of the verification. clamped_left shortens them to what the
// reset's deadline still allows.
constexpr milliseconds kResolveCheckCap = 3s;
constexpr milliseconds kHttpsCheckCap = 5s;

// Works for any type fmt can format, here process numbers and strings. The items 7 and 9 with "、"
// give "7、9", and an empty list gives an empty string.
template <class T>
std::string joined(const std::vector<T>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += separator;
        out += fmt::format("{}", item);
    }
    return out;
}

// One of the reset's bounds, as the product has it times the stretch of a test world on a busy machine.
milliseconds stretched(const WiredServices& services, milliseconds bound) {
    // The factor has to be integral, because a duration with a floating-point count does not
    // convert implicitly to milliseconds. With a stretch of 3, a bound of 2 s becomes 6 s.
    return bound * services.timings().reset_stretch;
}

// Gives what is left until the deadline, at least 1 ms and at most `cap`. With a cap of 3 s, 7 s
// left give 3 s and 800 ms left give 800 ms, while a deadline 200 ms in the past gives 1 ms, so
// the callers never pass on a zero or negative timeout. `cap` must be at least 1 ms, as std::clamp
// needs ordered limits.
milliseconds clamped_left(Clock::time_point deadline, milliseconds cap) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::clamp(left, milliseconds(1), cap);
}

// The task holds its own reference to the session, so a query that outlasts its caller still has
// an object to work on. A task that failed reads as Unsupported, a value the steps act on just as
// they do on Enabled; reset_stop_everything therefore looks at the token before it uses the
// answer.
tun::HelperStatus helper_status_now(WiredServices& services, const base::CancellationToken& token) {
    std::shared_ptr<tun::TunSession> session = services.tun().session;
    return detail::run_blocking(
               services.task_runtime(), [session] { return session->helper_status(); }, token)
        .value_or(tun::HelperStatus::Unsupported);
}

// Appends commands the user can run by hand. The pkill part is asked for when a stop was tried and
// failed, and left out when the helper could not be reached at all. Its pattern is matched against
// whole command lines and is confined to cores below the helper's runtime directory.
std::string tun_stop_hint(const std::string& what, bool with_pkill) {
    std::string hint = fmt::format("{}；可尝试：sudo launchctl kickstart -k system/{}", what,
                                   ::tolm::tun::identity::mach_service());
    if (with_pkill)
        hint += fmt::format("，仍未停掉再执行 sudo pkill -f '{}/runtime/.*/sing-box'",
                            ::tolm::tun::identity::trust_root());
    return hint;
}

// Called by reset_stop_everything while that holds the runtime operation lock. The proxy flag is
// switched off only after the stop has succeeded; on either kind of failure the function returns
// before touching it.
json reset_stop_runtime(WiredServices& services, const base::CancellationToken& token) {
    std::shared_ptr<runtime::RuntimeManager> manager = services.runtime_manager();
    auto stopped = detail::run_blocking(
        services.task_runtime(), [manager] { return runtime::stop(manager); }, token);
    // Two layers of result: the outer one says whether the blocking task ran, the inner one what
    // the stop itself reported. The other callers of run_blocking unpack their results in the same
    // order.
    if (!stopped)
        return reset_step("stop_runtime", false, "停止运行时失败：" + stopped.error());
    if (!*stopped)
        return reset_step("stop_runtime", false, "停止运行时失败：" + stopped->error().display());
    runtime::set_system_proxy_enabled(manager, false);
    // The state is read back instead of relying on the stop's success alone, and anything but Idle
    // fails the step.
    const runtime::RuntimeState state = runtime::status(manager).state;
    if (state != runtime::RuntimeState::Idle)
        return reset_step("stop_runtime", false, fmt::format("运行时仍处于 {}", runtime::to_string(state)));
    return reset_step("stop_runtime", true, "代理模式已停止");
}

// The resolution check of the verification: nothing when it passed, else its issue.
std::optional<std::string> resolution_issue(const std::string& host, Clock::time_point deadline,
                                            milliseconds cap) {
    // The outer layer is empty when no answer came in time, the next holds the resolver's error,
    // and the innermost is the number of addresses. A successful lookup with 0 addresses still
    // counts as an issue.
    const auto resolved = netcfg::resolve_within(host, "443", clamped_left(deadline, cap));
    std::string reason;
    if (!resolved)
        reason = "解析超时";
    else if (!*resolved)
        reason = "解析失败：" + resolved->error();
    else if (**resolved == 0)
        reason = "没有返回任何地址";
    else {
        base::log::info(kLogTarget, "强制重置 DNS 探测通过（{} 个地址）", **resolved);
        return std::nullopt;
    }
    return "探针域名无法解析：" + reason;
}

// The HTTPS check of the verification: nothing when a probe site answered 2xx, else why not.
std::optional<std::string> probe_https(base::Runtime& tasks, const std::vector<std::string>& sites,
                                       Clock::time_point deadline, milliseconds cap,
                                       const base::CancellationToken& token) {
    // One limit serves as the client's total timeout and as the bound of the join over the whole
    // loop, so the sites share it. With 5 s, a first site that takes 4 s to fail leaves about 1 s
    // for the second.
    const milliseconds limit = clamped_left(deadline, cap);
    // A token of its own lets the probe be cancelled after a timeout without cancelling the rest
    // of the verification.
    base::CancellationToken probe_token = token.child();
    auto task = tasks.spawn([sites, limit, probe_token]() -> base::Result<std::string, std::string> {
        base::HttpClientOptions options;
        options.total_timeout = limit;
        auto client = base::HttpClient::create(options);
        if (!client)
            return base::err("创建探测客户端失败：" + client.error().message());
        // Holds the latest failure and is returned when no site passes. The initial text is what
        // an empty site list yields.
        std::string last = "没有探测站点";
        for (const auto& url : sites) {
            base::HttpRequest request;
            request.url = url;
            auto answered = client->open_stream(request, probe_token);
            if (!answered) {
                last = fmt::format("{} 请求失败：{}", url, answered.error().message());
                continue;
            }
            // The first 2xx answer ends the loop: a 503 from the first site followed by a 204 from
            // the second is a pass. A final status of 301 or 404 is kept as the latest failure and
            // the next site is tried.
            const int status = answered->status();
            if (status >= 200 && status <= 299)
                return fmt::format("{} 返回 {}", url, status);
            last = fmt::format("{} 返回 {}", url, status);
        }
        return base::err(last);
    });
    auto joined_probe = task.join(limit, token);
    if (!joined_probe) {
        // The request was started as a separate task, so it is told to stop once nobody waits for
        // its answer.
        probe_token.cancel();
        base::log::warn(kLogTarget, "强制重置 HTTPS 探测超时（{}）", base::duration_text(limit));
        // The limit is the clamped one, so the text shows the time really granted: 4200 ms left at
        // the start prints as 4 seconds.
        return fmt::format("HTTPS 探测超时（{:.0f} 秒）", static_cast<double>(limit.count()) / 1000.0);
    }
    if (!*joined_probe) {
        base::log::warn(kLogTarget, "强制重置 HTTPS 探测失败：{}", joined_probe->error());
        return joined_probe->error();
    }
    base::log::info(kLogTarget, "强制重置 HTTPS 探测通过：{}", **joined_probe);
    return std::nullopt;
}

// A step that hands its body to the blocking pool: its value, or the task failure as `failure` says.
template <class F>
auto bounded_blocking(WiredServices& services, Clock::time_point deadline, milliseconds limit, F body) {
    // The result is nested: outside the failure of the bound, then that of the task, then whatever
    // the body returned. Callers pass plain limits, as the stretch is applied here. The body may
    // still be running on the pool after the bound has expired, so it has to own what it uses,
    // which is why the callers capture shared pointers and copies and no references to their
    // locals.
    base::Runtime& tasks = services.task_runtime();
    return run_bounded(tasks, deadline, stretched(services, limit),
                       [&tasks, body = std::move(body)](const base::CancellationToken& token) {
                           return detail::run_blocking(tasks, body, token);
                       });
}

// The record of a step whose body ran on the blocking pool: the body's own, or the failure of the bound
// (its text) or of the task (after `task_failed`).
json blocking_record(base::Result<base::Result<json, std::string>, std::string> ran, const char* id,
                     std::string_view task_failed) {
    // `id` is used only for the two failures; a body that ran has put an id into its own record,
    // so both have to name the same step.
    if (!ran)
        return reset_step(id, false, ran.error());
    if (!*ran)
        return reset_step(id, false, std::string(task_failed) + ran->error());
    return std::move(**ran);
}

// Where the application's proxy cores live: its data directory, then the helper's trust root.
std::vector<fs::path> core_roots(WiredServices& services) {
    return {services.data_dir(), fs::path(std::string(::tolm::tun::identity::trust_root()))};
}

// Ends the listed core `listed` when the process that has its number now is still a core of the application's
// under `roots` that the helper does not run, judged through a pidfd opened before its arguments were read
// and signalled through it alone: a process that took the number after the listed one ended (the list is a
// moment old) is never signalled, and the listed one counts as gone. False when it is still there, or when
// what has the number cannot be read.
bool end_listed(const SingBoxProcess& listed, const std::vector<fs::path>& roots, milliseconds grace,
                const base::CancellationToken& token) {
    const auto judged = runtime::process::judge_process(listed.pid);
    // Only Gone counts as ended. Any other reason for not being able to judge the process gives
    // false, and the sweep keeps it as a survivor.
    if (!judged)
        return judged.error() == runtime::process::Unjudged::Gone;
    // The arguments are joined into a single command line and wrapped in a list of one, so that
    // the same matcher that picked the process from the ps output decides about it again.
    const std::vector<net_reset::ProcessEntry> now = {{listed.pid, joined(judged->info().argv, " ")}};
    if (net_reset::find_sing_box_processes(now, roots).empty() ||
        net_reset::is_helper_runtime(now[0].command)) {
        // Not its command line: that is another program's, which may carry anything.
        base::log::info(kLogTarget, "pid={} 已换成别的进程，不是列出的 sing-box，不去结束它", listed.pid);
        return true;
    }
    // Waits for the process for up to `grace`, which is why the sweep runs this function on the
    // blocking pool.
    return judged->terminate(grace, token);
}

}  // namespace

// Shared by the sweep, its retry loop and the verification, so all three agree on what counts as a
// core of the application. `helper_run` marks those started by the privileged helper, which the
// sweep waits for and does not signal.
base::Result<std::vector<SingBoxProcess>, std::string> our_sing_box_processes(
    WiredServices& services, const base::CancellationToken& token) {
    auto listed = detail::run_blocking(
        services.task_runtime(),
        [roots = core_roots(services)]() -> base::Result<std::vector<SingBoxProcess>, std::string> {
            // The doubled w lifts the limit on line width; with lines cut short, a long path or
            // argument could be lost and the match against the roots would miss the process.
            auto out = netcfg::run(netcfg::kPs, {"-axww", "-o", "pid=,command="});
            if (!out)
                return base::err(std::move(out).error());
            const auto entries = net_reset::parse_ps(*out);
            std::vector<SingBoxProcess> rows;
            for (const net_reset::ProcessEntry& e : net_reset::find_sing_box_processes(entries, roots))
                rows.push_back(SingBoxProcess{e.pid, e.command, net_reset::is_helper_runtime(e.command)});
            return rows;
        },
        token);
    if (!listed)
        return base::err("扫描进程失败：" + listed.error());
    return std::move(*listed);
}

// Polls until the status is Enabled or Unsupported. When the window closes or the token is
// cancelled it returns the last status seen, so the caller still has to check it. The status is
// asked for at least once, however short the window is.
tun::HelperStatus wait_for_helper(WiredServices& services, const base::CancellationToken& token) {
    const auto deadline = Clock::now() + stretched(services, kHelperWait);
    while (true) {
        const tun::HelperStatus status = helper_status_now(services, token);
        if (status == tun::HelperStatus::Enabled || status == tun::HelperStatus::Unsupported)
            return status;
        if (Clock::now() >= deadline || !base::sleep_for(token, kHelperPoll))
            return status;
    }
}

std::pair<json, json> reset_stop_everything(WiredServices& services, const base::CancellationToken& token) {
    // The guard lives until the function returns, so the TUN stop and the runtime stop happen as
    // one unit under the lock. Without the lock neither is attempted, and both records fail with
    // the same text.
    auto guard = services.lock_runtime_ops(token);
    if (!guard) {
        // A cancelled step also comes back without the lock, and that is not logged as a lock
        // timeout.
        if (!token.is_cancelled())
            base::log::error(kLogTarget, "强制重置：等运行期操作锁超时，未在锁外停 TUN / 运行时：{}",
                             guard.error().display());
        const char* text = "等运行期操作锁超时，没有在锁外停；稍后重试";
        return {reset_step("stop_tun", false, text), reset_step("stop_runtime", false, text)};
    }
    // A connect that decided outside the lock must not bring the core back after this stop.
    services.raise_epoch();
    base::Runtime& tasks = services.task_runtime();
    std::shared_ptr<tun::TunSession> session = services.tun().session;
    // Has to be read before the stop, since afterwards it could no longer tell whether there was
    // anything to stop. It affects only the wording of the success message; a failed query falls
    // back to a default state.
    const bool was_running = detail::run_blocking(
                                 tasks, [session] { return session->status(); }, token)
                                 .value_or(tun::TunState{})
                                 .running();
    const tun::HelperStatus helper = helper_status_now(services, token);
    // The step has been abandoned, so its records are left null, and returning releases the lock
    // for others.
    if (token.is_cancelled())
        return {};

    json stop_tun;
    // With any other status the stop is not tried and the record fails with a hint, since the TUN
    // can be neither stopped nor confirmed as stopped. The runtime below is stopped in both cases.
    if (helper == tun::HelperStatus::Enabled || helper == tun::HelperStatus::Unsupported) {
        auto stopped = detail::run_blocking(
            tasks, [session] { return session->stop_with_deadline(kTunStopDeadline); }, token);
        std::optional<std::string> failure;
        if (!stopped)
            failure = stopped.error();
        else if (!*stopped)
            failure = stopped->error().message;
        stop_tun = failure ? reset_step("stop_tun", false, tun_stop_hint("停止 TUN 失败：" + *failure, true))
                           : reset_step("stop_tun", true, was_running ? "TUN 已停止" : "TUN 未在运行");
    } else {
        stop_tun = reset_step(
            "stop_tun", false,
            tun_stop_hint(fmt::format("特权助手不可用（{}），无法停止或确认 TUN", tun::to_string(helper)),
                          false));
    }
    if (token.is_cancelled())
        return {};
    // The runtime stop is evaluated before the guard is destroyed, so it is still covered by the
    // lock. A failed TUN record does not prevent it.
    return {std::move(stop_tun), reset_stop_runtime(services, token)};
}

// Runs on the blocking pool and only collects facts; proxy_reset_record turns them into the
// verdict. No failure ends it early: each is noted and the next attempt follows, so a failed
// restore still gets the leftovers and the port cleared.
json reset_restore_proxy_body(WiredServices& services, const std::optional<proxy::Endpoint>& applied,
                              std::optional<std::uint16_t> port) {
    proxy::ProxyController& controller = *services.proxy_controller();
    ProxyResetFacts facts;
    facts.applied = applied;
    facts.port = port;
    if (auto restored = services.restore_system_proxy(); !restored)
        facts.restore_error = user_message(restored.error());
    // A service left on the application's own endpoint by an earlier run, whatever port it used.
    if (auto leftovers = controller.clear_leftovers())
        facts.leftovers = std::move(*leftovers);
    else
        facts.clear_error = leftovers.error().display();
    // Falls back to clearing by port number when there is no applied endpoint to restore from, or
    // when restoring failed. With port 2080 and nothing applied, services pointing at 2080 are
    // cleared; with an endpoint applied and restored, this is skipped.
    if (port && (!applied || facts.restore_error)) {
        auto cleared = netcfg::disable_proxy_for_port(*port);
        if (cleared)
            facts.cleared = std::move(*cleared);
        else
            facts.clear_error = std::move(cleared).error();
    }
    // Reads the system back after all attempts. With a known endpoint the question is which
    // services still use it; without one, the current proxy or the reason it could not be read is
    // recorded instead.
    if (applied) {
        if (auto in_use = controller.endpoint_in_use(*applied))
            facts.still_in_use = std::move(*in_use);
    } else if (auto current = controller.platform().current()) {
        facts.current = std::move(*current);
    } else {
        facts.current = ProxyResetFacts::ReadFailed{current.error().display()};
    }
    return proxy_reset_record(facts);
}

json reset_sweep_processes(WiredServices& services, const base::CancellationToken& token) {
    base::Runtime& tasks = services.task_runtime();
    std::vector<std::string> notes;
    // Set to false by problems that leave no process to point at. The step then fails even though
    // the list of survivors is empty.
    bool clean = true;
    struct Survivor {
        std::uint32_t pid;
        bool helper_run;
    };
    std::vector<Survivor> survivors;

    // The recorded core is reclaimed first, so the process listing further down shows only what is
    // left after that.
    std::shared_ptr<runtime::RuntimeManager> manager = services.runtime_manager();
    auto reclaimed = detail::run_blocking(
        tasks, [manager, token] { return runtime::reclaim_stale(*manager, token); }, token);
    if (!reclaimed || !*reclaimed) {
        notes.push_back("回收代理残留失败：" +
                        (reclaimed ? reclaimed->error().display() : reclaimed.error()));
        clean = false;
    } else if (**reclaimed) {
        // Three layers down: the task, the reclaim, and the optional process number. An empty
        // optional means there was nothing to reclaim and adds no note.
        notes.push_back(fmt::format("回收了遗留的代理 sing-box（pid {}）", ***reclaimed));
    }

    // An unavailable helper fails the step, but the scan goes on, since cores run by the user can
    // still be found and ended.
    const tun::HelperStatus helper = wait_for_helper(services, token);
    if (helper != tun::HelperStatus::Enabled && helper != tun::HelperStatus::Unsupported) {
        clean = false;
        notes.push_back(
            fmt::format("特权助手不可用（{}），无法确认特权侧没有残留；先重启 App 或按提示授权再试",
                        tun::to_string(helper)));
    }

    auto listed = our_sing_box_processes(services, token);
    if (!listed)
        return reset_step("sweep_processes", false, listed.error());
    for (const SingBoxProcess& p : *listed) {
        if (token.is_cancelled())
            return {};
        // Cores run by the helper are not signalled from here. They are kept as survivors and get
        // the retry window below to disappear.
        if (p.helper_run) {
            survivors.push_back({p.pid, true});
            continue;
        }
        const std::uint32_t pid = p.pid;
        // A task that could not run counts as "not gone", so the process is reported as left over.
        const bool gone = detail::run_blocking(
                              tasks,
                              [p, roots = core_roots(services), grace = stretched(services, kKillGrace),
                               token] { return end_listed(p, roots, grace, token); },
                              token)
                              .value_or(false);
        if (gone) {
            notes.push_back(fmt::format("结束了遗留的 sing-box（pid {}）", pid));
        } else {
            base::log::warn(kLogTarget, "遗留 sing-box pid={} 未能结束：{}", pid, p.command);
            survivors.push_back({pid, false});
        }
    }

    const auto helper_left = [&] {
        return std::any_of(survivors.begin(), survivors.end(),
                           [](const Survivor& s) { return s.helper_run; });
    };
    // Gives the helper time to end its own core. Each round sleeps first and then scans again, so
    // an unstretched window of 2 s with pauses of 250 ms allows at most 8 scans.
    if (helper_left()) {
        const auto deadline = Clock::now() + stretched(services, kRetryWindow);
        while (Clock::now() < deadline && base::sleep_for(token, kHelperPoll)) {
            auto again = our_sing_box_processes(services, token);
            // A failed scan proves nothing, so the helper's survivors stay listed.
            if (!again)
                break;
            if (std::any_of(again->begin(), again->end(),
                            [](const SingBoxProcess& p) { return p.helper_run; }))
                continue;
            // Only the helper's entries are dropped, because their absence is all this scan was
            // checked for. Cores of the user that could not be ended remain survivors.
            std::erase_if(survivors, [](const Survivor& s) { return s.helper_run; });
            notes.push_back("特权侧的 sing-box 已在重试窗口内退出");
            break;
        }
    }

    // Without survivors the verdict is `clean`, so a failed reclaim or an unavailable helper still
    // fails the step, with the reason in the notes.
    if (survivors.empty())
        return reset_step("sweep_processes", clean,
                          notes.empty() ? "没有 Tolm 的 sing-box 残留" : joined(notes, "；"));
    std::vector<std::uint32_t> pids;
    for (const auto& s : survivors)
        pids.push_back(s.pid);
    std::string message = fmt::format("仍有 Tolm 的 sing-box 残留（pid {}）", joined(pids, "、"));
    // The lambda refers to the live list, so this reflects what the retry loop has removed.
    if (helper_left())
        message += "，属于特权助手，需要重启 App 或手工清理";
    return reset_step("sweep_processes", false,
                      notes.empty() ? message : joined(notes, "；") + "；" + message);
}

json reset_clear_routes_body() {
    auto table = netcfg::run(netcfg::kNetstat, {"-rn", "-f", "inet"});
    if (!table)
        return reset_step("clear_routes", false, "读取路由表失败：" + table.error());
    // Nothing is deleted unless this list could be read. A route is stale when its interface is
    // missing from the list, so an empty list taken for a real one would make every split route
    // look stale.
    auto interfaces = netcfg::run(netcfg::kIfconfig, {"-a"});
    if (!interfaces)
        return reset_step("clear_routes", false, "读取接口列表失败，未删除任何路由：" + interfaces.error());
    const auto stale = net_reset::stale_split_routes(net_reset::parse_split_default_routes(*table),
                                                     net_reset::parse_interface_names(*interfaces));
    if (stale.empty())
        return reset_step("clear_routes", true, "没有指向已消失 utun 的分流路由");
    std::vector<std::string> deleted;
    std::vector<std::string> by_hand;
    // The scope limits each deletion to the route on the vanished interface; the same destination
    // on another interface stays. For 0/1 on utun7, with utun7 absent from the interface list,
    // only that scoped entry goes.
    for (const net_reset::SplitRoute& r : stale) {
        auto gone =
            netcfg::run(netcfg::kRoute, {"-n", "delete", "-net", r.destination, "-ifscope", r.interface});
        if (gone) {
            deleted.push_back(r.destination);
            continue;
        }
        // A failed deletion does not stop the loop. The route is turned into a command for the
        // user, and a single such entry fails the step.
        base::log::warn(kLogTarget, "删除路由 {} 失败：{}", r.destination, gone.error());
        by_hand.push_back(fmt::format("sudo route -n delete -net {} -ifscope {}（该接口已消失）",
                                      r.destination, r.interface));
    }
    if (!by_hand.empty())
        return reset_step("clear_routes", false, "路由残留需要手工清理：" + joined(by_hand, "；"));
    return reset_step("clear_routes", true, "已删除分流路由 " + joined(deleted, "、"));
}

json reset_flush_dns(WiredServices& services, const base::CancellationToken& token) {
    base::Runtime& tasks = services.task_runtime();
    std::shared_ptr<tun::TunSession> session = services.tun().session;
    std::optional<std::string> helper_error;
    // Spawned and joined by hand, because this wait has its own bound inside the step and a
    // timeout is told apart from other task failures. A timed-out flush leaves time for the local
    // fallback.
    auto flush = tasks.spawn_blocking([session] { return session->flush_dns(); });
    auto flushed = flush.join(stretched(services, kHelperFlushWait), token);
    if (!flushed && flushed.error().kind == base::TaskErrorKind::timed_out)
        helper_error = "特权刷新超过 3 秒未返回";
    else if (!flushed)
        helper_error = "刷新任务失败：" + flushed.error().message;
    else if (!*flushed)
        helper_error = flushed->error().message;
    if (token.is_cancelled())
        return {};

    std::optional<std::string> local_error;
    // The local command is run only when the helper's flush failed; its own error changes the
    // message and not the verdict directly.
    if (helper_error) {
        base::log::warn(kLogTarget, "特权刷新 DNS 失败：{}", *helper_error);
        auto local = detail::run_blocking(
            tasks, [] { return netcfg::flush_dns(); }, token);
        if (!local)
            local_error = local.error();
        else if (!*local)
            local_error = local->error();
    }

    // Comes after the flush so that the lookups test its effect. Failed lookups are tried again
    // until one succeeds or the window of 3 s, stretched, is over.
    const std::string host = services.network_probes().dns_probe_host;
    const bool resolvable = wait_until_resolvable_with(
        tasks, [&tasks, host](milliseconds attempt) { return probe_dns_once(tasks, attempt, host); },
        stretched(services, kResolveWait), token);
    // Informative only: resolvers that point to this machine, or a list that cannot be read, add a
    // note and do not fail the step.
    auto resolvers = detail::run_blocking(
        tasks, [] { return netcfg::suspicious_dns_servers(); }, token);
    const tun::HelperStatus helper = helper_status_now(services, token);

    std::string detail;
    if (!helper_error) {
        detail = "已通过特权助手刷新（dscacheutil + mDNSResponder）";
    } else {
        detail = "特权刷新失败";
        detail += local_error ? "，本机命令也失败" : "，已退回本机命令";
        detail += helper == tun::HelperStatus::Enabled
                      ? "；后台助手可能版本过旧，重启 Tolm 或重装后台助手后再试"
                      : "；后台助手不可用，无法通知 mDNSResponder";
    }
    detail += resolvable ? "，探针域名可解析" : "，探针域名仍无法解析";
    if (!resolvers || !*resolvers)
        detail += "；无法读取解析器列表：" + (resolvers ? resolvers->error() : resolvers.error());
    else if (!(*resolvers)->empty())
        detail +=
            fmt::format("；检测到指向本机的解析器：{}（若为自建 DNS 可忽略）", joined(**resolvers, "、"));
    // Resolving the probe name is required in any case. A failed privileged flush is forgiven only
    // when the helper is not Enabled, as the local command is then all that can be done. So a name
    // that resolves with the helper unavailable passes, and the same name with an Enabled helper
    // whose flush failed does not.
    const bool ok = resolvable && (!helper_error || helper != tun::HelperStatus::Enabled);
    return reset_step("flush_dns", ok, detail);
}

// The order matters: the configurations go first, and the run record goes last and only when no
// recorded core is alive. An error from a later stage does not undo the earlier deletions.
base::Result<PlaintextCleared, std::string> clear_plaintext_body(WiredServices& services) {
    const fs::path data_dir = services.data_dir();
    PlaintextCleared facts;
    auto removed = config::validate::remove_all_profile_configs_checked(detail::config_dir(data_dir));
    if (!removed)
        return base::err(std::move(removed).error());
    facts.configs = *removed;
    std::error_code ec;
    // A missing file makes remove return false without setting the error code, so an absent
    // active.json is not a failure and merely leaves the flag false.
    facts.active_json = fs::remove(detail::config_dir(data_dir) / "active.json", ec);
    if (ec)
        return base::err("删除 active.json 失败：" + ec.message());
    // The record is what a later reclaim needs to find this core, so it outlives the core. The
    // step is reported as failed although the configurations are already gone, and the text says
    // so.
    if (runtime::recorded_sing_box_is_alive(*services.runtime_manager()))
        return base::err(std::string("明文配置已清理；代理 sing-box 仍在运行，保留运行记录以便下次回收"));
    facts.run_record = fs::remove(data_dir / runtime::kRuntimePidFile, ec);
    if (ec)
        return base::err("删除运行记录失败：" + ec.message());
    return facts;
}

std::pair<json, std::optional<std::string>> reset_verify(WiredServices& services, Clock::time_point deadline,
                                                         const std::optional<proxy::Endpoint>& applied,
                                                         std::optional<std::uint16_t> port,
                                                         const base::CancellationToken& token) {
    // Each check adds its finding here and the next one still runs, so the user sees all problems
    // at once. A check that could not be carried out counts as an issue too.
    std::vector<std::string> issues;
    base::Runtime& tasks = services.task_runtime();

    auto addresses = bounded_blocking(services, deadline, 2s, [] { return ::tolm::tun::try_collect(); });
    if (addresses && *addresses && **addresses) {
        if (auto name = ::tolm::tun::device_name(***addresses))
            issues.push_back(
                fmt::format("仍有 TUN 接口 {}（{}）", *name, ::tolm::tun::identity::tun_address_macos()));
    } else {
        // Picks the error of the outermost layer that failed: the bound, the task, or the reading
        // itself.
        const std::string why = !addresses    ? addresses.error()
                                : !*addresses ? addresses->error()
                                              : (*addresses)->error();
        issues.push_back("无法读取接口列表，TUN 状态未知：" + why);
    }

    const std::string host = services.network_probes().dns_probe_host;
    auto snapshot = bounded_blocking(services, deadline, 3s, [host] { return netcfg::read(host); });
    if (snapshot && *snapshot && **snapshot) {
        const auto& iface = (***snapshot).route.default_interface;
        // The prefix matches every utun interface, including one that belongs to another program's
        // tunnel.
        if (iface && iface->starts_with("utun"))
            issues.push_back("默认路由仍指向 " + *iface);
    } else {
        const std::string why = !snapshot    ? snapshot.error()
                                : !*snapshot ? snapshot->error()
                                             : (*snapshot)->error();
        issues.push_back("无法读取路由表：" + why);
    }

    std::shared_ptr<proxy::ProxyController> controller = services.proxy_controller();
    auto released = bounded_blocking(services, deadline, 2s, [controller, applied, port] {
        std::optional<std::vector<std::string>> in_use;
        if (applied) {
            if (auto found = controller->endpoint_in_use(*applied))
                in_use = std::move(*found);
        }
        std::optional<std::string> current;
        if (auto read = controller->platform().current(); read && *read)
            current = **read;
        return (!applied || (in_use && in_use->empty())) &&
               (!port || current != fmt::format("127.0.0.1:{}", *port));
    });
    if (released && *released) {
        if (!**released)
            issues.push_back("系统代理仍指向 Tolm");
    } else {
        issues.push_back("无法确认系统代理状态：" + (!released ? released.error() : released->error()));
    }

    auto processes = our_sing_box_processes(services, token);
    if (!processes) {
        issues.push_back(processes.error());
    } else if (!processes->empty()) {
        std::vector<std::uint32_t> pids;
        for (const auto& p : *processes)
            pids.push_back(p.pid);
        issues.push_back("仍有 Tolm 的 sing-box 进程：" + joined(pids, "、"));
    }

    const std::optional<std::string> exit_ip = direct_exit_ip(services.network_probes().ip_echo_url, token);
    if (!exit_ip)
        issues.push_back("直连 IP 探测失败或当前离线，无法确认已恢复直连");
    if (auto issue = resolution_issue(host, deadline, stretched(services, kResolveCheckCap)))
        issues.push_back(*issue);
    // Kept apart from the issues on purpose: a probe site may be down while the network works, so
    // this changes only the wording of a passed verification.
    const auto https_failure = probe_https(tasks, services.network_probes().probe_sites, deadline,
                                           stretched(services, kHttpsCheckCap), token);

    // The exit address is returned with a failed record as well, so the reply can show it whenever
    // it was found.
    if (!issues.empty())
        return {reset_step("verify", false, joined(issues, "；")), exit_ip};
    // With no issues the exit address is known, since a missing one would have been added as an
    // issue above.
    const std::string detail =
        https_failure
            ? fmt::format("基础网络已恢复（出口 IP {}），但 HTTPS 探测未通过（{}），可能是目标站点或线路问题",
                          exit_ip.value_or(""), *https_failure)
            : fmt::format("DNS、HTTPS 与直连出口均正常，出口 IP {}", exit_ip.value_or(""));
    return {reset_step("verify", true, detail), exit_ip};
}

}  // namespace tolm::services::netdiag

namespace tolm::services {

JsonResult WiredServices::network_force_reset() {
    using namespace std::chrono_literals;
    using netdiag::reset_step;
    using netdiag::run_bounded;
    const auto bound = [this](std::chrono::milliseconds limit) { return netdiag::stretched(*this, limit); };
    const auto budget = bound(netdiag::kResetBudget);
    const auto started = netdiag::Clock::now();
    // All steps share this one deadline besides having limits of their own. The limits add up to
    // 23.5 s against a budget of 15 s, so slow early steps shorten the time of the later ones.
    const auto deadline = started + budget;
    base::Runtime& tasks = impl_->tasks;
    // Steps and blocking tasks may outlast this call, and each lambda that needs the services
    // holds this reference. It requires the object to be owned by a shared_ptr.
    std::shared_ptr<WiredServices> self = shared_from_this();

    // Read before anything is stopped, because the port comes from the runtime's current plan. If
    // the plan cannot be read in time the port stays empty, and the later steps skip their checks
    // by port.
    std::optional<std::uint16_t> port;
    std::shared_ptr<runtime::RuntimeManager> manager = deps_.runtime;
    auto plan = run_bounded(tasks, deadline, bound(500ms),
                            [manager, wait = bound(500ms)](const base::CancellationToken& token) {
                                return runtime::current_plan_within(manager, wait, token);
                            });
    if (plan && *plan && **plan)
        port = (***plan).mixed_port;
    // Captured before the restore, so that the restore step and the verification both judge
    // against the endpoint that was in force when the reset began.
    std::optional<proxy::Endpoint> applied;
    if (auto read = deps_.proxy->applied_endpoint(); read && *read)
        applied = **read;

    // The records are appended in the order of execution, and each branch below adds its own on
    // failure too. The result thus always has eight entries, with "verify" last, which the summary
    // relies on.
    nlohmann::json steps = nlohmann::json::array();
    auto stopped = run_bounded(tasks, deadline, bound(5s), [self](const base::CancellationToken& token) {
        return netdiag::reset_stop_everything(*self, token);
    });
    // This single step covers two records, so an exceeded bound has to produce both of them.
    if (stopped) {
        steps.push_back(std::move(stopped->first));
        steps.push_back(std::move(stopped->second));
    } else {
        steps.push_back(reset_step("stop_tun", false, stopped.error()));
        steps.push_back(reset_step("stop_runtime", false, stopped.error()));
    }

    // Has no record of its own; failures are only logged. It runs before the flush and the
    // verification, so their lookups already go through the restored settings.
    std::shared_ptr<tun::TunSession> session = deps_.tun.session;
    auto dns = netdiag::bounded_blocking(*this, deadline, 2s, [session] { return session->restore_dns(); });
    if (!dns)
        base::log::warn(kLogTarget, "强制重置：系统 DNS 还原{}", dns.error());
    else if (!*dns)
        base::log::warn(kLogTarget, "强制重置：系统 DNS 还原任务失败：{}", dns->error());
    else if (!**dns)
        base::log::warn(kLogTarget, "强制重置：系统 DNS 还原失败：{}", (*dns)->error().display());

    auto restored = netdiag::bounded_blocking(*this, deadline, 2s, [self, applied, port] {
        return netdiag::reset_restore_proxy_body(*self, applied, port);
    });
    steps.push_back(netdiag::blocking_record(std::move(restored), "restore_proxy", "代理还原任务失败："));

    auto swept = run_bounded(tasks, deadline, bound(2s), [self](const base::CancellationToken& token) {
        return netdiag::reset_sweep_processes(*self, token);
    });
    steps.push_back(swept ? std::move(*swept) : reset_step("sweep_processes", false, swept.error()));

    auto routes =
        netdiag::bounded_blocking(*this, deadline, 1s, [] { return netdiag::reset_clear_routes_body(); });
    steps.push_back(netdiag::blocking_record(std::move(routes), "clear_routes", "路由清理任务失败："));

    auto flushed = run_bounded(tasks, deadline, bound(4s), [self](const base::CancellationToken& token) {
        return netdiag::reset_flush_dns(*self, token);
    });
    steps.push_back(flushed ? std::move(*flushed) : reset_step("flush_dns", false, flushed.error()));

    auto cleared = netdiag::bounded_blocking(*this, deadline, 1s,
                                             [self] { return netdiag::clear_plaintext_body(*self); });
    // The same layers as in blocking_record, unpacked by hand because the body returns counts and
    // flags instead of a finished record. Only the last branch has facts to report.
    if (!cleared) {
        steps.push_back(reset_step("clear_plaintext", false, cleared.error()));
    } else if (!*cleared) {
        steps.push_back(reset_step("clear_plaintext", false, "明文清理任务失败：" + cleared->error()));
    } else if (!**cleared) {
        steps.push_back(reset_step("clear_plaintext", false, (*cleared)->error()));
    } else {
        const netdiag::PlaintextCleared& facts = ***cleared;
        steps.push_back(reset_step(
            "clear_plaintext", true,
            fmt::format("已清理 {} 个明文配置{}，{}", facts.configs, facts.active_json ? "、active.json" : "",
                        facts.run_record ? "运行记录已删除" : "没有残留的运行记录")));
    }

    std::optional<std::string> exit_ip;
    // The deadline is handed in as well, so the checks inside can shorten their own limits to the
    // time that remains.
    auto verified = run_bounded(tasks, deadline, bound(6s),
                                [self, deadline, applied, port](const base::CancellationToken& token) {
                                    return netdiag::reset_verify(*self, deadline, applied, port, token);
                                });
    if (verified) {
        steps.push_back(std::move(verified->first));
        exit_ip = std::move(verified->second);
    } else {
        steps.push_back(reset_step("verify", false, verified.error()));
    }

    // The overall result needs every step to have passed. The ids of the others are collected in
    // quotes for the log, for example ["flush_dns", "verify"].
    bool ok = true;
    std::vector<std::string> failed;
    for (const auto& step : steps) {
        if (step["ok"] != true) {
            ok = false;
            failed.push_back(fmt::format("\"{}\"", step["id"].get<std::string>()));
        }
    }
    // Reported separately from `ok`: the direct connection can be confirmed although an earlier
    // step, such as the route cleanup, failed.
    const auto& last_ok = steps.back()["ok"];
    // Copied into a bool here, because `steps` is moved into the reply below while `last_ok` still
    // refers into it.
    const bool verify_ok = last_ok.is_boolean() && last_ok.get<bool>();
    // Never below zero, so the time spent is at most the budget. With a budget of 15 s, finishing
    // with 4 s left logs 11000 ms, and finishing after the deadline logs 15000 ms.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - netdiag::Clock::now()),
                 std::chrono::milliseconds::zero());
    const auto spent = budget - left;
    std::string failed_list = "[";
    for (std::size_t i = 0; i < failed.size(); ++i)
        failed_list += (i == 0 ? "" : ", ") + failed[i];
    failed_list += "]";
    base::log::info(kLogTarget, "强制重置网络 完成 ok={} verified={} 耗时={}ms 未通过={}", ok, verify_ok,
                    spent.count(), failed_list);
    // An unknown exit address is sent as an explicit null, so the key is present in every reply.
    return nlohmann::json{{"exit_ip", exit_ip ? nlohmann::json(*exit_ip) : nlohmann::json(nullptr)},
                          {"ok", ok},
                          {"steps", std::move(steps)},
                          {"verified", verify_ok}};
}

}  // namespace tolm::services
