#include "tun/helper/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "base/guard.hpp"
#include "base/utf8.hpp"
#include "tun/helper/dns.hpp"
#include "tun/helper/dns_forwarder.hpp"
#include "tun/helper/peer.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity.hpp"
#include "tun/xpc/socket.hpp"

namespace tolm::tun::helper {
namespace {

using namespace std::chrono_literals;

constexpr auto kLeaseGrace = 20s;

xpc::Dictionary failure(const ProtocolError& e) {
    xpc::Dictionary reply;
    xpc::dict_set_bool(reply, "ok", false);
    xpc::dict_set_string(reply, "code", e.code);
    xpc::dict_set_string(reply, "message", e.message);
    return reply;
}

xpc::Dictionary ok_reply() {
    xpc::Dictionary reply;
    xpc::dict_set_bool(reply, "ok", true);
    return reply;
}

void add_dns(Supervisor& s, xpc::Dictionary& reply, const DnsResult& dns) {
    xpc::dict_set_bool(reply, "dns_applied", dns.applied);
    if (dns.reason)
        xpc::dict_set_string(reply, "dns_reason", *dns.reason);
    std::lock_guard lock(s.dns_via_lock);
    if (s.dns_via)
        xpc::dict_set_string(reply, "dns_via", *s.dns_via);
}

// One request handled; whatever it throws (memory running out included) ends as an "internal" reply, never
// as the end of the process.
xpc::Dictionary handle_guarded(Supervisor& s, std::uint64_t connection, uid_t uid,
                               const xpc::Dictionary& message, AfterReply& after) {
    try {
        return handle_message(s, connection, uid, message, after);
    } catch (const std::exception& e) {
        after = AfterReply::Nothing;
        return failure(protocol_error(kInternal, fmt::format("处理请求失败：{}", e.what())));
    }
}

// Whether a request came from the very process that was judged, still alive (`judged` is its /proc
// directory, opened before it was judged): not from a process the connection was handed to (connected, then
// its maker turned into the application's program before the check), nor from one that took the judged one's
// number after it ended.
bool from_judged(const xpc::ReadResult& request, const xpc::PeerCredentials& peer, int judged) {
    if (request.sender != peer.pid)
        return false;
    const base::UniqueFd alive(::openat(judged, "stat", O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(alive);
}

void serve_requests(const std::shared_ptr<Supervisor>& s, int fd, std::uint64_t id,
                    const xpc::PeerCredentials& peer, int judged) {
    while (true) {
        xpc::ReadResult request = xpc::read_message(fd, Clock::now() + std::chrono::hours(24 * 365));
        if (request.status == xpc::ReadStatus::TimedOut)
            continue;
        if (request.status != xpc::ReadStatus::Message)
            break;
        if (!from_judged(request, peer, judged)) {
            say(fmt::format("拒绝请求：发送者 pid {} 不是通过检查的 pid {}", request.sender, peer.pid));
            break;
        }
        AfterReply after = AfterReply::Nothing;
        xpc::Dictionary reply = handle_guarded(*s, id, peer.uid, request.message, after);
        (void)xpc::write_message(fd, reply, Clock::now() + 10s);
        if (after == AfterReply::ExitForRestart) {
            std::this_thread::sleep_for(100ms);
            s->note("restart：回复后以 75 退出，等待 launchd 拉起新映像");
            clear_start_record(s->trust_root);
            exit_helper(75);
        }
    }
}

// A connection's whole life on its own thread: the peer is judged here, not on the accept loop, so that a
// peer whose check takes long delays no one else.
void serve_connection(std::shared_ptr<Supervisor> s, std::shared_ptr<const PeerPolicy> policy, int fd,
                      std::uint64_t id) {
    base::UniqueFd owned(fd);
    try {
        const auto peer = xpc::peer_credentials(fd);
        if (!peer) {
            say("拒绝连接：读不到对端身份");
            return;
        }
        // Opened before the check: should the process end and its number be taken meanwhile, this stays the
        // one that ended.
        const base::UniqueFd judged(
            ::open(fmt::format("/proc/{}", peer->pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!judged) {
            say(fmt::format("拒绝连接：读不到 pid {} 的进程", peer->pid));
            return;
        }
        if (auto trusted = check_peer(peer->pid, *policy); !trusted) {
            say(fmt::format("拒绝连接：{}", trusted.error()));
            return;
        }
        serve_requests(s, fd, id, *peer, judged.get());
    } catch (const std::exception& e) {
        say(fmt::format("连接中断：{}", e.what()));
    }
    // The peer has gone: its lease, if it held one, ends here.
    const std::uint64_t generation = s->start_generation.load();
    if (s->release_lease(id)) {
        try {
            spawn_lease_loss_check(s, generation);
        } catch (const std::exception& e) {
            say(fmt::format("租约检查线程启动失败：{}", e.what()));
        }
    }
}

}  // namespace

bool signal_pid(std::uint32_t pid, int signal) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        return false;
    return ::kill(static_cast<pid_t>(pid), signal) == 0;
}

void restore_dns_at_exit() {
    dns::restore_at_exit();
    dns_forwarder::stop();
    if (auto guard = dns::ensure_no_dangling_loopback_within(Clock::now() + 500ms); !guard)
        say(fmt::format("退出时回环兜底改写失败：{}", guard.error()));
}

void exit_helper(int status) {
    restore_dns_at_exit();
    std::fflush(stderr);
    ::_exit(status);
}

xpc::Dictionary handle_message(Supervisor& s, std::uint64_t connection, uid_t peer_uid,
                               const xpc::Dictionary& message, AfterReply& after) {
    ++s.requests_in_flight;
    {
        std::lock_guard lock(s.activity_lock);
        s.last_activity = Clock::now();
    }
    struct Done {
        Supervisor& s;
        ~Done() { --s.requests_in_flight; }
    } done{s};
    const std::string method = xpc::get_string(message, "method").value_or("");
    if (method == "stop") {
        s.stop_requested = true;
        s.stop_child("external");
        return ok_reply();
    }
    if (method == "start") {
        const auto data = xpc::dict_get_data(message, "config").value_or(xpc::Bytes{});
        const std::string text =
            base::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        auto started = s.start(text, peer_uid);
        if (!started)
            return failure(started.error());
        xpc::Dictionary reply = ok_reply();
        xpc::dict_set_int64(reply, "pid", started->pid);
        xpc::dict_set_string(reply, "clash_addr", started->clash_addr);
        xpc::dict_set_string(reply, "clash_secret", started->clash_secret);
        xpc::dict_set_string(reply, "since", started->since);
        add_dns(s, reply, started->dns);
        return reply;
    }
    if (method == "lease") {
        s.add_lease(connection);
        s.lease_lost = false;
        s.note("[diag] 租约建立");
        return ok_reply();
    }
    if (method == "status") {
        const std::optional<Running> running = s.status();
        if (running && s.lease_lost && s.lease_count() == 0)
            return failure(
                protocol_error(kPreconditionFailed, "presence 租约已断开，隧道将在宽限期结束后停止"));
        xpc::Dictionary reply = ok_reply();
        xpc::dict_set_bool(reply, "running", running.has_value());
        if (!helper_build().empty())
            xpc::dict_set_string(reply, "helper_build", helper_build());
        xpc::dict_set_string(reply, "helper_version", identity::installed().helper_version);
        if (!running) {
            xpc::dict_set_int64(reply, "pid", 0);
            return reply;
        }
        xpc::dict_set_int64(reply, "pid", running->pid);
        xpc::dict_set_string(reply, "clash_addr", running->clash_addr);
        // The core's API secret is the session's: another user's application sees the tunnel, not the key
        // to it.
        if (peer_uid == running->owner)
            xpc::dict_set_string(reply, "clash_secret", running->clash_secret);
        xpc::dict_set_string(reply, "since", running->since);
        if (auto dns = s.last_dns())
            add_dns(s, reply, *dns);
        return reply;
    }
    if (method == "restart") {
        if (!s.start_lock.try_lock())
            return failure(protocol_error(kPreconditionFailed, "正在启动连接，稍后再重启后台组件"));
        // The lock stays taken: no start may begin before the process exits.
        s.stop_child("restart");
        after = AfterReply::ExitForRestart;
        return ok_reply();
    }
    if (method == "flush_dns") {
        if (auto flushed = flush_system_dns_within(std::nullopt); !flushed)
            return failure(protocol_error(kInternal, flushed.error()));
        return ok_reply();
    }
    if (method == "restore_dns") {
        const auto peer = dns::legacy_peer_from_config(s.config_path());
        if (auto restored = dns::restore_or_clear(peer, [&s](std::string_view line) { s.note(line); });
            !restored)
            return failure(protocol_error(kInternal, restored.error()));
        if (auto guard = dns::ensure_no_dangling_loopback_within(std::nullopt); !guard)
            s.note(fmt::format("[warn] 回环兜底改写失败：{}", guard.error()));
        return ok_reply();
    }
    return failure(protocol_error(kBadRequest, fmt::format("未知方法：{}", method)));
}

void spawn_lease_loss_check(std::shared_ptr<Supervisor> s, std::uint64_t generation) {
    std::thread([s, generation] {
        if (s->lease_count() == 0) {
            s->lease_lost = true;
            s->note(fmt::format("[diag] presence 租约断开，进入 {} 秒宽限", 20));
        }
        while (true) {
            std::this_thread::sleep_for(kLeaseGrace);
            std::unique_lock lock(s->start_lock, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            if (s->lease_count() == 0 && s->start_generation.load() == generation) {
                if (s->status()) {
                    s->note("[diag] presence 租约断开且无新租约，停止隧道后退出");
                    s->stop_child("lease_lost");
                } else {
                    s->note("[diag] presence 租约断开且无隧道，退出");
                }
                clear_start_record(s->trust_root);
                exit_helper(0);
            }
            s->lease_lost = false;
            return;
        }
    }).detach();
}

void serve(std::shared_ptr<Supervisor> s) {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    if (fds == nullptr || std::string(fds) != "1" || pid == nullptr || std::to_string(::getpid()) != pid) {
        say("无法创建监听（Mach service 未注册？）");
        exit_helper(3);
    }
    constexpr int kListener = 3;
    // Every request carries its sender's credentials, so that each is checked against the process that was
    // judged (the service manager sets this on the listener before any connection; so does this, for the
    // connections it accepts).
    const int pass_credentials = 1;
    if (::setsockopt(kListener, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0)
        say(fmt::format("监听器事件：不能传递对端凭据，请求都会被拒绝：{}", std::strerror(errno)));
    // Found once: an update of the bundle replaces the file under the same name, which check_peer then
    // looks at afresh.
    auto policy = std::make_shared<PeerPolicy>();
    policy->trusted_keys = identity::signing_keys();
    const auto self = own_executable();
    auto application = self ? application_program(*self, identity::installed().app_bundle_id)
                            : base::Result<fs::path, std::string>(base::err(std::string("读不到自己的程序")));
    if (application)
        policy->application = *application;
    else
        say(fmt::format("找不到应用的主程序，连接都会被拒绝：{}", application.error()));
    std::uint64_t next_id = 0;
    while (true) {
        pollfd p{kListener, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            say(fmt::format("监听器事件：{}", std::strerror(errno)));
            continue;
        }
        const int fd = ::accept4(kListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error != EAGAIN && error != EINTR && error != ECONNABORTED)
                say(fmt::format("监听器事件：{}", std::strerror(error)));
            // Out of descriptors (a user holding many connections open): the waiting connection stays
            // ready, so poll would answer at once again.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(100ms);
            continue;
        }
        try {
            std::thread(serve_connection, s, policy, fd, ++next_id).detach();
        } catch (const std::exception& e) {
            say(fmt::format("拒绝连接：{}", e.what()));
            ::close(fd);
        }
    }
}

}  // namespace tolm::tun::helper
