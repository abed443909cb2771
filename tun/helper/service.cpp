#include "tun/helper/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/process_hold.hpp"
#include "base/refusal_tally.hpp"
#include "base/utf8.hpp"
#include "tun/helper/connections.hpp"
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

// How many connections one judged process, one user and everyone together may hold at once, and how many
// may be judged at once. The application holds its presence lease and one connection per call in flight;
// more is someone holding on to the helper's threads.
constexpr ConnectionLimits kLimits{
    .per_process = 8, .per_user = 16, .total = 256, .judging_per_user = 8, .judging = 32, .judging_kept = 8};
// A connection that holds no lease and sends no request for this long is ended: the application sends its
// request as soon as it has the greeting and closes the connection once the reply came.
constexpr auto kIdleLimit = 15s;
// A reply (or greeting) that cannot be written in this time ends its connection: one reply is far smaller
// than the socket's buffer, so only a peer that sends requests without reading their replies gets here, and
// it must not hold the connection's place by never reading.
constexpr auto kReplyLimit = 2s;
// Refusals are said once per user, reason and this long (base/refusal_tally.hpp): a user who floods the
// socket must not fill the service manager's log.
constexpr auto kRefusalInterval = 10s;

// What every connection's thread shares with the accept loop.
struct Service {
    explicit Service(std::shared_ptr<Supervisor> supervisor)
        : s(std::move(supervisor)),
          refusals(kRefusalInterval, [](const std::string& line) { say(line); }),
          connections(kLimits, [this](uid_t uid, pid_t pid) {
              refusals.refuse(uid, "让出连接",
                              fmt::format("结束 pid {} 等待最久的连接，给其他连接让出位置", pid));
          }) {}
    std::shared_ptr<Supervisor> s;
    PeerPolicy policy;
    base::RefusalTally refusals;
    Connections connections;
};

// The process that made the connection, as a pidfd, where the kernel gives one (SO_PEERPIDFD): it stays that
// process whatever number is taken later. Invalid when the kernel cannot tell; `gone` when that process has
// ended already.
base::UniqueFd peer_pidfd(int fd, bool& gone) {
    constexpr int kPeerPidfd = 77;  // SO_PEERPIDFD, newer than the system's headers
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    gone = false;
    if (::getsockopt(fd, SOL_SOCKET, kPeerPidfd, &pidfd, &len) == 0)
        return base::UniqueFd(pidfd);
    gone = errno == ESRCH;
    return {};
}

// Whether the process a pidfd names has not been reaped yet: until then its number is not taken again, so
// /proc/<that number> opened meanwhile is that process.
bool not_reaped(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// Whether a request came from the very process that was judged, still alive (`judged` is its /proc
// directory, opened before it was judged): not from a process the connection was handed to (connected, then
// its maker turned into the application's program before the check), nor from one that took the judged one's
// number after it ended. The sender a message names can be trusted because the judged process shares the
// helper's namespaces: only a process with the administrator's rights over a pid namespace may name another
// process of it, and of the helper's that is root alone.
bool from_judged(const xpc::ReadResult& request, const xpc::PeerCredentials& peer, int judged) {
    if (request.sender != peer.pid)
        return false;
    const base::UniqueFd alive(::openat(judged, "stat", O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(alive);
}

// The requests of a judged connection, each carrying the nonce its greeting gave: what the process wrote
// before it was judged (before it became the application's program) cannot carry it and ends the
// connection, as does a request from any other process.
void serve_requests(Service& service, int fd, std::uint64_t id, const xpc::PeerCredentials& peer, int judged,
                    const xpc::Bytes& nonce) {
    const auto& s = service.s;
    bool lease = false;
    while (true) {
        // A lease is silent for as long as the application runs; any other connection that is silent is
        // done with.
        const Clock::duration limit = lease ? Clock::duration(24h) : Clock::duration(kIdleLimit);
        xpc::ReadResult request = xpc::read_message(fd, Clock::now() + limit);
        if (request.status == xpc::ReadStatus::TimedOut && lease)
            continue;
        if (request.status == xpc::ReadStatus::TimedOut) {
            service.refusals.refuse(peer.uid, "结束空闲连接",
                                    fmt::format("pid {} 在 {} 秒内没有请求", peer.pid, kIdleLimit.count()));
            break;
        }
        if (request.status != xpc::ReadStatus::Message || !service.connections.begin_request(id))
            break;
        if (!xpc::carries_nonce(request.message, nonce)) {
            service.refusals.refuse(
                peer.uid, "拒绝请求",
                fmt::format("pid {} 的请求没有带本连接的随机值（写在检查之前，或不是它写的）", peer.pid));
            break;
        }
        if (!from_judged(request, peer, judged)) {
            service.refusals.refuse(
                peer.uid, "拒绝请求",
                fmt::format("发送者 pid {} 不是通过检查的 pid {}", request.sender, peer.pid));
            break;
        }
        // The process passed the check when it connected, but a process of its user may have taken hold of
        // it since: each request is judged by the state it is sent in.
        if (const auto steerable =
                base::steerable_by_its_user(judged, peer.pid, Clock::now() + base::kJudgementBudget)) {
            service.refusals.refuse(peer.uid, "拒绝请求", *steerable);
            break;
        }
        AfterReply after = AfterReply::Nothing;
        xpc::Dictionary reply = handle_guarded(*s, id, peer.uid, request.message, after);
        lease = lease || (xpc::get_string(request.message, "method") == "lease" &&
                          xpc::get_bool(reply, "ok").value_or(false));
        const auto written = xpc::write_message(fd, reply, Clock::now() + kReplyLimit);
        service.connections.end_request(id, lease);
        // A restart holds the start lock until the process exits, whether its reply went out or not.
        if (after == AfterReply::ExitForRestart) {
            std::this_thread::sleep_for(100ms);
            s->note("restart：回复后以 75 退出，等待 launchd 拉起新映像");
            clear_start_record(s->trust_root);
            exit_helper(75);
        }
        if (!written) {
            service.refusals.refuse(peer.uid, "结束连接",
                                    fmt::format("回复没能在 {} 秒内送到 pid {}：{}", kReplyLimit.count(),
                                                peer.pid, written.error()));
            break;
        }
    }
}

// The judged part of a connection's life: nothing when it may not be served.
void judge_and_serve(Service& service, int fd, std::uint64_t id, const xpc::PeerCredentials& peer) {
    bool gone = false;
    const base::UniqueFd pidfd = peer_pidfd(fd, gone);
    if (gone) {
        service.refusals.refuse(peer.uid, "拒绝连接", fmt::format("pid {} 已结束", peer.pid));
        return;
    }
    // Opened before the check: should the process end and its number be taken meanwhile, this stays the
    // one that ended.
    const base::UniqueFd judged(
        ::open(fmt::format("/proc/{}", peer.pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!judged || (pidfd && !not_reaped(pidfd.get()))) {
        service.refusals.refuse(peer.uid, "拒绝连接", fmt::format("读不到 pid {} 的进程", peer.pid));
        return;
    }
    if (auto trusted = check_peer(judged.get(), peer.pid, service.policy); !trusted) {
        service.refusals.refuse(peer.uid, "拒绝连接", trusted.error());
        return;
    }
    switch (service.connections.judged(id)) {
        case Connections::Judged::Counted:
            break;
        case Connections::Judged::ProcessFull:
            service.refusals.refuse(
                peer.uid, "拒绝连接",
                fmt::format("pid {} 已有 {} 个连接，没有可以让出的", peer.pid, kLimits.per_process));
            return;
        case Connections::Judged::UserFull:
            service.refusals.refuse(
                peer.uid, "拒绝连接",
                fmt::format("uid {} 已有 {} 个连接，没有可以让出的", peer.uid, kLimits.per_user));
            return;
        case Connections::Judged::TableFull:
            service.refusals.refuse(peer.uid, "拒绝连接",
                                    fmt::format("连接已满（共 {}），没有哪个用户比 uid {} 多占两个以上",
                                                kLimits.total, peer.uid));
            return;
        case Connections::Judged::Ended:
            return;
    }
    // Only now, with the process judged, does the connection get the value its requests must carry.
    const xpc::Bytes nonce = base::random_bytes(xpc::kNonceBytes);
    if (!xpc::write_message(fd, xpc::greeting(nonce), Clock::now() + kReplyLimit))
        return;
    serve_requests(service, fd, id, peer, judged.get(), nonce);
}

// A connection's whole life on its own thread: the peer is judged here, not on the accept loop, so that a
// peer whose check takes long delays no one else.
void serve_connection(std::shared_ptr<Service> service, int fd, std::uint64_t id, xpc::PeerCredentials peer) {
    base::UniqueFd owned(fd);
    try {
        judge_and_serve(*service, fd, id, peer);
    } catch (const std::exception& e) {
        service->refusals.refuse(peer.uid, "连接中断", e.what());
    }
    // Out of the count before the descriptor closes: a connection ended to make room is shut down by its
    // number, which must not be another's by then.
    service->connections.remove(id);
    owned.reset();
    // The peer has gone: its lease, if it held one, ends here.
    const auto& s = service->s;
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
    auto service = std::make_shared<Service>(s);
    PeerPolicy& policy = service->policy;
    policy.trusted_keys = identity::signing_keys();
    if (const base::UniqueFd self_dir(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); self_dir)
        policy.namespaces = namespaces_of(self_dir.get());
    if (!policy.namespaces)
        say("读不到自己的命名空间，连接都会被拒绝");
    const auto self = own_executable();
    auto application = self ? application_program(*self, identity::installed().app_bundle_id)
                            : base::Result<fs::path, std::string>(base::err(std::string("读不到自己的程序")));
    if (application)
        policy.application = *application;
    else
        say(fmt::format("找不到应用的主程序，连接都会被拒绝：{}", application.error()));
    // The last counts of a flood are said even when nobody connects after it.
    std::thread([service] {
        while (true) {
            std::this_thread::sleep_for(kRefusalInterval / 6);
            service->refusals.flush();
        }
    }).detach();
    while (true) {
        // Until a connection being judged is done, the next ones wait in the socket's queue, where they cost
        // nobody anything.
        service->connections.wait_for_room_to_judge();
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
        base::UniqueFd connection(fd);
        const auto peer = xpc::peer_credentials(fd);
        if (!peer) {
            say("拒绝连接：读不到对端身份");
            continue;
        }
        // With its user's share of the connections being judged taken, it ends here, before it costs a
        // thread.
        const auto id = service->connections.admit(peer->uid, peer->pid, fd);
        if (!id) {
            service->refusals.refuse(
                peer->uid, "拒绝连接",
                fmt::format("uid {} 正在检查的连接已达它的份额（每个用户 {}，只剩留给别的用户的位置时 1 个）",
                            peer->uid, kLimits.judging_per_user));
            continue;
        }
        try {
            std::thread(serve_connection, service, fd, *id, *peer).detach();
            (void)connection.release();
        } catch (const std::exception& e) {
            service->connections.remove(*id);
            service->refusals.refuse(peer->uid, "拒绝连接", e.what());
        }
    }
}

}  // namespace tolm::tun::helper
