#include "tun/helper/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/fs.hpp"
#include "base/process_handle.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "tun/helper/allow_list.hpp"
#include "tun/helper/conflict.hpp"
#include "tun/helper/dns.hpp"
#include "tun/helper/dns_forwarder.hpp"
#include "tun/helper/logs.hpp"
#include "tun/helper/runtime_stage.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A core left by an earlier run is asked to end, and killed when it has not ended after the grace: the
// helper serves no call until the sweep is done, and the application's first call waits a few seconds.
constexpr auto kStaleGrace = 1s;
constexpr auto kStaleKillWait = 250ms;

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

ProtocolError start_failed(std::string message) {
    return protocol_error(kTunStartFailed, std::move(message));
}

void remove_child_files(const Supervisor& s) {
    std::error_code ec;
    fs::remove(s.config_path(), ec);
    fs::remove(s.pid_path(), ec);
}

base::Result<std::uint16_t, std::string> free_loopback_port() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return base::err(fmt::format("无法分配控制端口：{}", std::strerror(errno)));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return base::err(std::string(std::strerror(errno)));
    return ntohs(addr.sin_port);
}

base::ProcessOptions child_options() {
    base::ProcessOptions o;
    o.stdin_mode = base::Input::null;
    o.kill_on_drop = false;
    return o;
}

// Runs sing-box with its output going into the user's sing-box log through a pipe and a capture thread.
base::Result<base::Child, std::string> spawn_with_pipe(const fs::path& runtime, const fs::path& config,
                                                       const std::shared_ptr<UserLogs>& logs,
                                                       std::uint64_t capture) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return base::err(std::string(std::strerror(errno)));
    base::UniqueFd read_end(ends[0]), write_end(ends[1]);
    base::UniqueFd duplicate(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate)
        return base::err(std::string(std::strerror(errno)));
    std::promise<void> done;
    logs->set_capture_done(done.get_future());
    try {
        std::thread(UserLogs::start_capture, logs, std::move(read_end), capture, std::move(done)).detach();
    } catch (const std::exception& e) {
        return base::err(fmt::format("启动日志读线程失败：{}", e.what()));
    }
    base::ProcessOptions o = child_options();
    o.stdout_mode = base::Output::fd;
    o.stdout_fd = write_end.get();
    o.stderr_mode = base::Output::fd;
    o.stderr_fd = duplicate.get();
    auto child = base::Child::spawn(runtime.string(), {"run", "-c", config.string()}, o);
    if (!child)
        return base::err(child.error().message());
    return std::move(*child);
}

base::Result<base::Child, std::string> spawn_without_log(const fs::path& runtime, const fs::path& config) {
    base::ProcessOptions o = child_options();
    o.stdout_mode = base::Output::null;
    o.stderr_mode = base::Output::null;
    auto child = base::Child::spawn(runtime.string(), {"run", "-c", config.string()}, o);
    if (!child)
        return base::err(child.error().message());
    return std::move(*child);
}

// Waits for a child told to end with SIGTERM: a grace of 5 s, then SIGKILL; the outcome as the stop note
// shows it. The wait ends the moment the child does.
std::string await_child_end(base::Child& child) {
    auto ended = child.wait(5s);
    if (ended)
        return describe_exit(*ended);
    if (ended.error().kind != base::ProcessErrorKind::timed_out) {
        child.kill();
        (void)child.wait();
        return fmt::format("等待退出失败：{}", ended.error().message());
    }
    child.kill();
    auto final_status = child.wait();
    if (!final_status)
        return fmt::format("超时后强杀失败：{}", final_status.error().message());
    return fmt::format("超时后强杀 {}", describe_exit(*final_status));
}

}  // namespace

std::string random_secret() {
    std::random_device rd;
    std::vector<std::uint8_t> bytes(16);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rd());
    return hex(bytes);
}

base::Result<CheckOutput, ProtocolError> check_config(const fs::path& runtime, const fs::path& config) {
    base::ProcessOptions o;
    o.stdin_mode = base::Input::null;
    o.timeout = 20s;
    auto ran = base::run(runtime.string(), {"check", "-c", config.string()}, o);
    if (!ran) {
        if (ran.error().kind == base::ProcessErrorKind::timed_out)
            return base::err(start_failed(fmt::format("配置校验超过 {} 秒，已终止", 20)));
        if (ran.error().kind == base::ProcessErrorKind::not_found ||
            ran.error().kind == base::ProcessErrorKind::spawn_failed)
            return base::err(
                protocol_error(kRuntimeMissing, fmt::format("无法执行运行时：{}", ran.error().message())));
        return base::err(start_failed(fmt::format("等待配置校验失败：{}", ran.error().message())));
    }
    return CheckOutput{ran->status, ran->stdout_bytes, ran->stderr_bytes};
}

std::vector<std::string> diag_utun_interfaces(const std::string& ifconfig_output) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < ifconfig_output.size()) {
        const std::size_t end = std::min(ifconfig_output.find('\n', pos), ifconfig_output.size());
        const std::string line = ifconfig_output.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])))
            continue;
        const std::string name = line.substr(0, line.find(':'));
        if (name.size() >= 4 && name.rfind("utun", 0) == 0)
            out.push_back(name);
    }
    return out;
}

base::Result<Started, ProtocolError> Supervisor::start(const std::string& config_text, uid_t uid) {
    stop_requested.exchange(false);
    std::lock_guard start_guard(start_lock);
    const std::uint64_t generation = ++start_generation;
    (void)generation;
    auto clock = Clock::now();
    const auto note_ms = [&](std::string_view phase, Clock::time_point since) {
        note_for(uid, fmt::format("start 阶段 {}={}ms", phase, ms_since(since)));
    };

    if (!identity::runtime_sha256())
        return base::err(protocol_error(kRuntimeMissing, "这份构建里没有随包运行时，TUN 无法启动"));

    auto phase = Clock::now();
    const fs::path library(kLibraryRoot);
    std::vector<fs::path> chain = {trust_root, trust_root / "runtime", trust_root / "tun",
                                   trust_root / "rules"};
    std::error_code ec;
    if (fs::exists(rules_dir(), ec))
        chain.push_back(rules_dir());
    for (const auto& dir : chain)
        if (auto ok = verify_chain_from(library, dir, 0); !ok)
            return base::err(start_failed(fmt::format("信任根校验未通过：{}", ok.error().display())));
    note_ms("trust_chain", phase);

    phase = Clock::now();
    auto runtime = resolve_runtime();
    if (!runtime)
        return base::err(runtime.error());
    note_ms("runtime", phase);

    const json parsed = json::parse(config_text, nullptr, false);
    const bool uses_rules = parsed.is_object() && parsed.contains("route") && parsed["route"].is_object() &&
                            parsed["route"].contains("rule_set") && parsed["route"]["rule_set"].is_array() &&
                            !parsed["route"]["rule_set"].empty();
    if (uses_rules) {
        phase = Clock::now();
        const auto deadline = Clock::now() + 15s;
        while (true) {
            if (stop_requested)
                return base::err(start_failed("启动被停止请求取消"));
            RulesState state;
            {
                std::lock_guard lock(rules_lock);
                state = rules;
            }
            if (state.kind == RulesState::Kind::Ready)
                break;
            if (state.kind == RulesState::Kind::Failed)
                return base::err(protocol_error(state.code, state.message));
            if (Clock::now() >= deadline)
                return base::err(start_failed("分流数据正在准备，请稍后重试"));
            std::this_thread::sleep_for(100ms);
        }
        note_ms("rules_wait", phase);
        clock = Clock::now();
    }
    if (auto ok = check_start_allowed(stop_requested, Clock::now() - clock); !ok)
        return base::err(ok.error());
    // A configuration that could not even be written out must not cost the user the tunnel that runs.
    if (auto ok = check_config_shape(config_text); !ok)
        return base::err(ok.error());

    phase = Clock::now();
    bool had_child = false;
    {
        std::lock_guard lock(child_lock);
        had_child = child.has_value();
    }
    stop_child("replace");
    note_for(uid, fmt::format("start 阶段 stop_old={}ms had_child={}", ms_since(phase), had_child));

    const std::string staged_name = runtime->parent_path().filename().string();
    if (base::utf8::is_valid(staged_name))
        prune_staged_runtimes(trust_root / "runtime", staged_name);

    phase = Clock::now();
    auto port = free_loopback_port();
    if (!port)
        return base::err(start_failed(port.error()));
    const std::string secret = random_secret();
    auto prepared = prepare_config(config_text, rule_index(), *port, secret);
    if (!prepared)
        return base::err(prepared.error());
    if (auto w = write_private(config_path(), prepared->dump(2)); !w)
        return base::err(start_failed(fmt::format("写入配置失败：{}", w.error())));
    note_ms("prepare", phase);

    phase = Clock::now();
    auto checked = check_config(*runtime, config_path());
    if (!checked)
        return base::err(checked.error());
    if (!checked->status.success()) {
        fs::remove(config_path(), ec);
        return base::err(
            start_failed(fmt::format("配置校验没过：{}", base::utf8::trim(base::utf8::lossy(checked->err)))));
    }
    note_ms("check", phase);
    if (auto ok = check_start_allowed(stop_requested, Clock::now() - clock); !ok)
        return base::err(ok.error());

    phase = Clock::now();
    auto taken = conflict::take_over();
    if (!taken) {
        note_for(uid, fmt::format("[warn] 接管失败：{}", taken.error()));
        fs::remove(config_path(), ec);
        return base::err(start_failed(fmt::format("清理失败：{}", taken.error())));
    }
    if (*taken)
        note_for(uid, fmt::format("检测到另一个应用的隧道，已停止 {} 的内核并接管 耗时={}ms",
                                  conflict::display_name(**taken), ms_since(phase)));

    std::shared_ptr<UserLogs> logs = logs_for(uid);
    std::optional<std::uint64_t> capture;
    if (logs) {
        note_for(uid, fmt::format("sing-box 日志={}", logs->sing_box_path().string()));
        auto begun = logs->begin_sing_box();
        if (begun)
            capture = *begun;
        else
            note_for(uid, fmt::format("sing-box 日志打开失败，输出丢弃：{}", begun.error()));
    }
    if (!capture)
        note_for(uid, "用户日志不可用，sing-box 输出将被丢弃");

    phase = Clock::now();
    base::Result<base::Child, std::string> spawned = base::err(std::string());
    if (capture) {
        spawned = spawn_with_pipe(*runtime, config_path(), logs, *capture);
        if (!spawned) {
            note_for(uid, fmt::format("日志管道不可用，输出丢弃：{}", spawned.error()));
            spawned = spawn_without_log(*runtime, config_path());
        }
    } else {
        spawned = spawn_without_log(*runtime, config_path());
    }
    if (!spawned) {
        fs::remove(config_path(), ec);
        return base::err(start_failed(fmt::format("启动运行时失败：{}", spawned.error())));
    }
    note_ms("spawn", phase);

    const auto pid = static_cast<std::uint32_t>(*spawned->pid());
    const std::string since = base::format_rfc3339(base::now_ms());
    const std::string pid_file =
        fmt::format("{}\n{}\n{}\n", pid, ps_start(pid).value_or(""), runtime->string());
    if (auto w = write_private(pid_path(), pid_file); !w)
        note_for(uid, fmt::format("写 pid 失败：{}", w.error()));
    Running record{fmt::format("127.0.0.1:{}", *port), secret, since, pid, uid};
    {
        std::scoped_lock both(child_lock, running_lock);
        if (stop_requested) {
            spawned->kill();
            (void)spawned->wait();
            remove_child_files(*this);
            note(fmt::format("start 在 spawn 后被停止请求取消 pid={}", pid));
            return base::err(start_failed("启动被停止请求取消"));
        }
        child = std::move(*spawned);
        running = record;
    }

    phase = Clock::now();
    // The core brings the interface up a few milliseconds after it starts: look again soon rather than
    // every tenth of a second, for the same second at most.
    std::optional<unsigned> index;
    const auto index_deadline = Clock::now() + 1s;
    while (true) {
        index = dns_forwarder::tun_index(*prepared);
        if (index || Clock::now() >= index_deadline)
            break;
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> targets;
    const std::string upstream = public_dns().front();
    const bool forwarder = bool(dns_forwarder::start(index));
    if (forwarder) {
        note_for(uid, fmt::format("DNS 转发器已启动 listen={} utun_index={}", dns_forwarder::listen_addr(),
                                  index ? fmt::format("Some({})", *index) : std::string("None")));
        targets = {std::string(identity::dns_forwarder_ip()), upstream};
    } else {
        note_for(uid, "[warn] DNS 转发器未启动，回退到直接改公网 DNS");
        targets = {upstream};
    }
    DnsResult dns = dns::activate_with_targets(targets);
    if (dns.applied) {
        (void)flush_system_dns_within(std::nullopt);
    } else {
        dns_forwarder::stop();
        if (auto guard = dns::ensure_no_dangling_loopback_within(std::nullopt); !guard)
            note_for(uid, fmt::format("[warn] 回环兜底改写失败：{}", guard.error()));
        note_for(uid, fmt::format("[warn] 系统 DNS 未接管（连接照常，国外网站可能较慢）：{}",
                                  dns.reason.value_or("未知原因")));
    }
    {
        std::lock_guard lock(last_dns_lock);
        last_dns_value = dns;
    }
    {
        std::lock_guard lock(dns_target_lock);
        dns_target = targets.front();
    }
    {
        std::lock_guard lock(dns_via_lock);
        dns_via = !dns.applied ? "none" : forwarder ? "forwarder" : "system";
    }
    {
        std::lock_guard lock(dns_checked_lock);
        dns_checked_at = Clock::now();
    }
    note_ms("dns", phase);
    note_for(uid, fmt::format("start 完成 总耗时={}ms", ms_since(clock)));
    return Started{pid, record.clash_addr, secret, since, dns};
}

void Supervisor::stop_child(std::string_view reason) {
    const auto began = Clock::now();
    const std::uint64_t generation = start_generation.load();
    std::optional<base::Child> taken;
    {
        std::lock_guard lock(child_lock);
        taken = std::exchange(child, std::nullopt);
    }
    {
        std::lock_guard lock(running_lock);
        running.reset();
    }
    // The core takes tens of milliseconds to end (the kernel removes its interface, and the routes with
    // it): the DNS is written back, the forwarder stopped and the loopback guard run meanwhile; the checks
    // of the restored DNS, which need the routes gone, wait for the core's end, and the look for what it may
    // have left runs beside them.
    if (taken)
        taken->signal(SIGTERM);
    std::string outcome = "无子进程";
    bool wound_down = false;
    std::int64_t child_ms = 0;
    std::thread residue;
    const auto wind_down = [&](bool in_restore) {
        if (wound_down)
            return;
        wound_down = true;
        dns_forwarder::stop();
        auto guard = in_restore ? dns::ensure_no_dangling_loopback_locked(std::nullopt)
                                : dns::ensure_no_dangling_loopback_within(std::nullopt);
        if (!guard)
            note(fmt::format("[warn] 停止时回环兜底改写失败：{}", guard.error()));
        if (taken)
            outcome = await_child_end(*taken);
        child_ms = ms_since(began);
        if (start_generation.load() == generation)
            remove_child_files(*this);
        residue = std::thread([this] { note_residue(); });
    };
    const auto dns_began = Clock::now();
    const dns::RestoreReport report = dns::restore_within(began + 9s, [&] { wind_down(true); });
    wind_down(false);
    residue.join();
    {
        std::lock_guard lock(last_dns_lock);
        last_dns_value.reset();
    }
    {
        std::lock_guard lock(dns_target_lock);
        dns_target.reset();
    }
    {
        std::lock_guard lock(dns_checked_lock);
        dns_checked_at.reset();
    }
    {
        std::lock_guard lock(dns_via_lock);
        dns_via.reset();
    }
    note(fmt::format("[diag] stop 原因={} 模式=tun 子进程={} 子进程耗时={}ms DNS耗时={}ms 总耗时={}ms",
                     reason, outcome, child_ms, ms_since(dns_began), ms_since(began)));
    log_restore("stop", report.lines());
}

void Supervisor::note_residue() {
    std::size_t routes = 0;
    if (auto table = dns::run_capture("netstat", {"-rn", "-f", "inet"}, 1500ms)) {
        std::size_t pos = 0;
        while (pos < table->size()) {
            const std::size_t end = std::min(table->find('\n', pos), table->size());
            std::vector<std::string> cols;
            std::string word;
            for (char c : table->substr(pos, end - pos)) {
                if (std::isspace(static_cast<unsigned char>(c))) {
                    if (!word.empty())
                        cols.push_back(std::move(word));
                    word.clear();
                } else {
                    word += c;
                }
            }
            if (!word.empty())
                cols.push_back(word);
            if (cols.size() >= 4 && cols[3].rfind("utun", 0) == 0)
                ++routes;
            pos = end + 1;
        }
    }
    auto interfaces = dns::run_capture("ifconfig", {"-a"}, 1500ms);
    const auto devices = interfaces ? diag_utun_interfaces(*interfaces) : std::vector<std::string>{};
    if (routes > 0)
        note(fmt::format("[warn] stop 残留 utun 路由={} 条 utun 设备={}", routes, bracketed(devices)));
    else
        note(fmt::format("[diag] stop 路由与设备 utun 设备={} 残留utun路由=0", bracketed(devices)));
}

void Supervisor::log_restore(std::string_view label, const std::vector<std::string>& report_lines) {
    for (const auto& line : report_lines)
        note(fmt::format("[diag] {} {}", label, line));
}

std::optional<Running> Supervisor::status() {
    bool gone = false;
    {
        std::lock_guard lock(child_lock);
        if (!child)
            return std::nullopt;
        auto polled = child->try_wait();
        if (!polled || *polled) {
            child.reset();
            gone = true;
        }
    }
    if (gone) {
        {
            std::lock_guard lock(running_lock);
            running.reset();
        }
        {
            std::lock_guard lock(last_dns_lock);
            last_dns_value.reset();
        }
        {
            std::lock_guard lock(dns_target_lock);
            dns_target.reset();
        }
        {
            std::lock_guard lock(dns_checked_lock);
            dns_checked_at.reset();
        }
        log_restore("子进程退出", dns::restore().lines());
        return std::nullopt;
    }
    std::optional<DnsResult> last;
    std::optional<std::string> target;
    {
        std::lock_guard lock(last_dns_lock);
        last = last_dns_value;
    }
    {
        std::lock_guard lock(dns_target_lock);
        target = dns_target;
    }
    bool recheck = false;
    if (last && target) {
        std::lock_guard lock(dns_checked_lock);
        if (!dns_checked_at || Clock::now() - *dns_checked_at >= 5s) {
            dns_checked_at = Clock::now();
            recheck = true;
        }
    }
    if (recheck) {
        std::optional<std::string> via;
        {
            std::lock_guard lock(dns_via_lock);
            via = dns_via;
        }
        const auto store = [&](const DnsResult& next) {
            std::lock_guard lock(last_dns_lock);
            last_dns_value = next;
        };
        bool checked = true;
        if (via == "forwarder") {
            std::optional<unsigned> index;
            if (auto text = base::read_file(config_path())) {
                const json active = json::parse(*text, nullptr, false);
                index = dns_forwarder::tun_index(active);
            }
            if (dns_forwarder::is_running()) {
                if (index)
                    dns_forwarder::set_utun(index);
            } else if (auto started = dns_forwarder::start(index)) {
                say("DNS 转发器已重建");
            } else {
                const DnsResult next{
                    false, fmt::format("DNS 转发器已停止（解析退到次选公网 DNS）：{}", started.error())};
                if (next != *last) {
                    say(fmt::format("DNS 转发器重建失败：{}", started.error()));
                    store(next);
                }
                if (auto guard = dns::ensure_no_dangling_loopback_within(std::nullopt); !guard)
                    say(fmt::format("回环兜底改写失败：{}", guard.error()));
                checked = false;
            }
        }
        if (checked) {
            auto applied = dns::target_still_applied(*target);
            if (!applied) {
                say(fmt::format("复核系统 DNS 失败：{}", applied.error()));
            } else {
                const DnsResult next = *applied
                                           ? DnsResult{true, std::nullopt}
                                           : DnsResult{false, std::string("连接期间网络或 DNS 设置变了")};
                if (next != *last) {
                    say(*applied ? "系统 DNS 已重新含我们写入的地址，恢复接管状态"
                                 : "系统 DNS 已不再含我们写入的地址（连接期间网络或 DNS 设置变了）");
                    store(next);
                }
            }
        }
    }
    std::lock_guard lock(running_lock);
    return running;
}

void Supervisor::sweep_stale() {
    if (auto text = base::read_file(pid_path())) {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < text->size()) {
            const std::size_t end = std::min(text->find('\n', pos), text->size());
            lines.emplace_back(base::utf8::trim(std::string_view(*text).substr(pos, end - pos)));
            pos = end + 1;
        }
        std::optional<std::uint32_t> pid;
        if (!lines.empty()) {
            std::string_view first = lines[0];
            if (!first.empty() && first.front() == '+')
                first.remove_prefix(1);
            if (!first.empty() && first.size() <= 10 &&
                first.find_first_not_of("0123456789") == std::string_view::npos) {
                const auto v = std::stoull(std::string(first));
                if (v <= 0xffffffffULL)
                    pid = static_cast<std::uint32_t>(v);
            }
        }
        if (pid && lines.size() >= 3 && !lines[1].empty() && !lines[2].empty()) {
            // Held before it is looked at: what is read is that process's own, and the signals and the wait
            // reach it alone, never a process that took its number once it ended (any user's).
            const auto held = base::read_held(*pid, [&lines, pid = *pid] {
                const auto exe = process_exe(pid);
                const auto started = ps_start(pid);
                return exe && exe->lexically_normal() == fs::path(lines[2]).lexically_normal() && started &&
                       *started == lines[1];
            });
            if (held && held->reading) {
                say(fmt::format("收掉上次遗留的 sing-box pid={}", *pid));
                (void)held->process.terminate(kStaleGrace, kStaleKillWait);
            }
        }
    }
    const auto peer = dns::legacy_peer_from_config(config_path());
    (void)dns::restore_or_clear(peer, [this](std::string_view line) { note(line); });
    if (auto guard = dns::ensure_no_dangling_loopback_within(std::nullopt); !guard)
        note(fmt::format("[warn] 启动清扫时回环兜底改写失败：{}", guard.error()));
    for (const fs::path& file : {config_path(), pid_path()}) {
        std::error_code ec;
        if (fs::remove(file, ec))
            say(fmt::format("清理残留 {}", file.string()));
        else if (ec)
            say(fmt::format("清理 {} 失败：{}", file.string(), ec.message()));
    }
}

}  // namespace tolm::tun::helper
