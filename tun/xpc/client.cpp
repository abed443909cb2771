#include "tun/xpc/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "tun/xpc/socket.hpp"

namespace tolm::tun::xpc {
namespace {

constexpr std::string_view kTarget = "tolm_tun::xpc";

XpcError error_of(XpcErrorKind kind, std::string text) {
    XpcError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty())
        return std::nullopt;
    return s;
}

// The socket must be root's own, in a directory no one else may change; else whoever answers is not the
// helper root's service manager started.
base::Result<void, XpcError> check_socket_path(const std::filesystem::path& socket) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0)
        return base::err(
            error_of(XpcErrorKind::Connect, fmt::format("{}: {}", socket.string(), std::strerror(errno))));
    if (!S_ISSOCK(st.st_mode) || st.st_uid != 0)
        return base::err(
            error_of(XpcErrorKind::Connect, fmt::format("{} 不是 root 的服务套接字", socket.string())));
    struct stat dir {};
    const auto parent = socket.parent_path();
    if (::lstat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != 0 ||
        (dir.st_mode & 022) != 0)
        return base::err(
            error_of(XpcErrorKind::Connect, fmt::format("{} 不是只有 root 能改的目录", parent.string())));
    return {};
}

// One connect, waiting at most `wait` for room while the listener's queue is full; nothing when it stayed
// full (the kernel then leaves the socket unconnected) or a signal came. The connection does not block.
base::Result<std::optional<base::UniqueFd>, XpcError> try_connect(const sockaddr_un& addr,
                                                                  std::chrono::microseconds wait) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return base::err(error_of(XpcErrorKind::Connect, "无法创建到特权助手的连接"));
    const timeval limit{static_cast<time_t>(wait.count() / 1000000),
                        static_cast<suseconds_t>(wait.count() % 1000000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return base::err(error_of(XpcErrorKind::Connect, "无法创建到特权助手的连接"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        return std::optional<base::UniqueFd>(std::move(fd));
    }
    if (errno == EAGAIN || errno == EINTR)
        return std::optional<base::UniqueFd>();
    return base::err(
        error_of(XpcErrorKind::Connect, fmt::format("Connection invalid: {}", std::strerror(errno))));
}

// A connection to the socket, checked to reach a root process. While the listener's queue is full (someone
// floods the socket) the connect waits for room, which the kernel gives it as soon as the helper takes a
// connection, up to `deadline`: the caller then learns of a time-out, not of a stranger on the other end.
base::Result<base::UniqueFd, XpcError> connect_checked(const std::filesystem::path& socket,
                                                       Deadline deadline) {
    if (auto ok = check_socket_path(socket); !ok)
        return base::err(ok.error());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof addr.sun_path)
        return base::err(error_of(XpcErrorKind::Connect, "无法创建到特权助手的连接"));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (true) {
        // A wait of 0 would be one without end.
        const auto left = std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::microseconds(1));
        auto attempt = try_connect(addr, left);
        if (!attempt)
            return base::err(attempt.error());
        if (*attempt) {
            base::UniqueFd fd = std::move(**attempt);
            const auto peer = peer_credentials(fd.get());
            if (!peer || peer->uid != 0)
                return base::err(error_of(XpcErrorKind::Connect, "对端不是 root，拒绝连接"));
            return fd;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return base::err(error_of(XpcErrorKind::Timeout, {}));
    }
}

// The helper greets a connection once it has judged this process; a connection it ends before that was
// refused, as a peer that fails the requirement is.
base::Result<Bytes, XpcError> await_greeting(int fd, Deadline deadline) {
    ReadResult r = read_message(fd, deadline);
    if (r.status == ReadStatus::TimedOut)
        return base::err(error_of(XpcErrorKind::Timeout, {}));
    if (r.status != ReadStatus::Message)
        return base::err(error_of(XpcErrorKind::Connect, "Connection invalid"));
    auto nonce = greeting_nonce(r.message);
    if (!nonce)
        return base::err(error_of(XpcErrorKind::Protocol, "助手没有先发来问候"));
    return std::move(*nonce);
}

Received receive(int fd, Deadline deadline, bool& timed_out) {
    ReadResult r = read_message(fd, deadline);
    timed_out = r.status == ReadStatus::TimedOut;
    switch (r.status) {
        case ReadStatus::Message:
            return std::move(r.message);
        case ReadStatus::Malformed:
            return Unreadable{r.error};
        case ReadStatus::Failed:
            return ConnectionEvent{true, "Connection interrupted: " + r.error};
        default:
            return ConnectionEvent{true, "Connection interrupted"};
    }
}

// Sends one request on a fresh connection and waits for what comes back; `keep` receives the connection when
// the caller wants it open afterwards.
base::Result<Answer, XpcError> exchange(const std::filesystem::path& socket, std::string_view method,
                                        const std::optional<Bytes>& config, std::chrono::milliseconds timeout,
                                        base::UniqueFd* keep) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    auto fd = connect_checked(socket, deadline);
    if (!fd)
        return base::err(fd.error());
    auto nonce = await_greeting(fd->get(), deadline);
    if (!nonce)
        return base::err(nonce.error());
    Dictionary request;
    dict_set_string(request, "method", method);
    dict_set_data(request, kNonceKey, std::move(*nonce));
    if (config)
        dict_set_data(request, "config", *config);
    if (auto sent = write_message(fd->get(), request, deadline); !sent) {
        if (std::chrono::steady_clock::now() >= deadline)
            return base::err(error_of(XpcErrorKind::Timeout, {}));
        return base::err(error_of(XpcErrorKind::Interrupted, "Connection interrupted: " + sent.error()));
    }
    bool timed_out = false;
    Received received = receive(fd->get(), deadline, timed_out);
    if (timed_out)
        return base::err(error_of(XpcErrorKind::Timeout, {}));
    const auto peer = peer_credentials(fd->get());
    auto reply = parse_reply(method, received);
    if (!reply)
        return base::err(reply.error());
    if (keep != nullptr)
        *keep = std::move(*fd);
    return Answer{std::move(*reply), peer ? static_cast<std::uint32_t>(peer->pid) : 0};
}

}  // namespace

std::string XpcError::display() const {
    switch (kind) {
        case XpcErrorKind::Connect:
            return "连接特权助手失败：" + text;
        case XpcErrorKind::Remote:
            return fmt::format("{}: {}", code, message);
        case XpcErrorKind::Protocol:
            return "协议错误：" + text;
        case XpcErrorKind::Interrupted:
            return "连接中断：" + text;
        case XpcErrorKind::Timeout:
            return "等待回复超时";
    }
    return text;
}

base::Result<Reply, XpcError> parse_reply(std::string_view method, const Received& received) {
    if (const auto* event = std::get_if<ConnectionEvent>(&received))
        return base::err(error_of(event->interrupted ? XpcErrorKind::Interrupted : XpcErrorKind::Connect,
                                  event->description));
    if (const auto* bad = std::get_if<Unreadable>(&received))
        return base::err(error_of(XpcErrorKind::Protocol, bad->description));
    const Dictionary& d = std::get<Dictionary>(received);
    if (!get_bool(d, "ok").value_or(false)) {
        XpcError e;
        e.kind = XpcErrorKind::Remote;
        e.code = get_string(d, "code").value_or("unknown");
        e.message = get_string(d, "message").value_or("");
        return base::err(std::move(e));
    }
    Reply r;
    if (method == "stop") {
        r.kind = ReplyKind::Stop;
    } else if (method == "lease") {
        r.kind = ReplyKind::Leased;
    } else if (method == "restart") {
        r.kind = ReplyKind::Restart;
    } else if (method == "flush_dns" || method == "restore_dns") {
        r.kind = ReplyKind::Done;
    } else if (method == "start") {
        r.kind = ReplyKind::Start;
        r.start.pid = static_cast<std::uint32_t>(get_i64(d));
        r.start.clash_addr = get_string(d, "clash_addr").value_or("");
        r.start.clash_secret = get_string(d, "clash_secret").value_or("");
        r.start.since = get_string(d, "since").value_or("");
        r.start.dns_applied = get_bool(d, "dns_applied").value_or(false);
        r.start.dns_reason = non_empty(get_string(d, "dns_reason"));
    } else if (method == "status") {
        r.kind = ReplyKind::Status;
        StatusReply& s = r.status;
        s.running = get_bool(d, "running").value_or(false);
        if (s.running) {
            const std::int64_t pid = get_i64(d);
            if (pid > 0)
                s.pid = static_cast<std::uint32_t>(pid);
            s.clash_addr = non_empty(get_string(d, "clash_addr"));
            s.clash_secret = non_empty(get_string(d, "clash_secret"));
            s.since = non_empty(get_string(d, "since"));
        }
        s.dns_applied = get_bool(d, "dns_applied").value_or(false);
        s.dns_reason = non_empty(get_string(d, "dns_reason"));
        s.helper_build = non_empty(get_string(d, "helper_build"));
        s.helper_version = non_empty(get_string(d, "helper_version"));
    } else {
        return base::err(error_of(XpcErrorKind::Protocol, "未知方法 " + std::string(method)));
    }
    return r;
}

base::Result<Answer, XpcError> call_socket(const std::filesystem::path& socket, std::string_view method,
                                           const std::optional<Bytes>& config,
                                           std::chrono::milliseconds timeout) {
    if (method == "status")
        base::log::trace(kTarget, "xpc call method={} service={}", method, socket.filename().string());
    else
        base::log::debug(kTarget, "xpc call method={} service={}", method, socket.filename().string());
    return exchange(socket, method, config, timeout, nullptr);
}

base::Result<Answer, XpcError> call_with_timeout_peer(std::string_view mach_service, std::string_view method,
                                                      const std::optional<Bytes>& config,
                                                      std::chrono::milliseconds timeout) {
    return call_socket(service_socket(mach_service), method, config, timeout);
}

base::Result<Lease, XpcError> open_lease_socket(const std::filesystem::path& socket,
                                                std::chrono::milliseconds timeout) {
    base::UniqueFd connection;
    auto answer = exchange(socket, "lease", std::nullopt, timeout, &connection);
    if (!answer)
        return base::err(answer.error());
    return Lease(std::move(connection));
}

base::Result<Lease, XpcError> open_lease(std::string_view mach_service, std::chrono::milliseconds timeout) {
    return open_lease_socket(service_socket(mach_service), timeout);
}

}  // namespace tolm::tun::xpc
