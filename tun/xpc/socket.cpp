/*
 * Moves whole messages over a connected Unix socket by waiting in poll and then doing one read or
 * write that may be partial, until all bytes are through. The deadline is a point in time, not a
 * duration, so the length, the body and every retry draw on the same allowance. read_message runs
 * fill twice, for the length and for the body, and turns an early end into a different status for
 * each.
 */
#include "tun/xpc/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/socket_sender.hpp"

namespace tolm::tun::xpc {
namespace {

int remaining_ms(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative timeout as no timeout at all; the cap of
    // 3,600,000 keeps the cast to int in range.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
}

// Waits until the socket is ready for `events`; false at the deadline.
bool wait_ready(int fd, short events, Deadline deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        // After a signal the loop polls again with the time still left, so signals do not lengthen
        // the wait.
        if (errno != EINTR)
            return true;  // the read or write that follows reports the error
    }
}

enum class Fill { Done, Closed, TimedOut, Failed };

// Reads exactly `size` bytes, noting who sent them.
Fill fill(int fd, std::uint8_t* into, std::size_t size, Deadline deadline, std::string& error,
          pid_t& sender) {
    std::size_t got = 0;
    while (got < size) {
        if (!wait_ready(fd, POLLIN, deadline))
            return Fill::TimedOut;
        const ssize_t n = base::receive_noting_sender(fd, into + got, size - got, sender);
        if (n == 0)
            return Fill::Closed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            // Linux reports a reset when the peer closed with data of ours still unread; for the
            // caller that is an end like any other.
            if (errno == ECONNRESET)
                return Fill::Closed;
            error = std::strerror(errno);
            return Fill::Failed;
        }
        got += static_cast<std::size_t>(n);
    }
    return Fill::Done;
}

}  // namespace

std::filesystem::path service_socket(std::string_view mach_service) {
    return std::filesystem::path(kSocketDirectory) / std::string(mach_service);
}

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// The read's result for a fill that did not complete; `closed` is what an early end means at this point.
static ReadResult unfinished(Fill f, ReadStatus closed, std::string error) {
    ReadResult r;
    r.status = f == Fill::Closed ? closed : f == Fill::TimedOut ? ReadStatus::TimedOut : ReadStatus::Failed;
    r.error = std::move(error);
    return r;
}

ReadResult read_message(int fd, Deadline deadline) {
    std::string error;
    std::uint8_t head[4];
    // Handed to both fills, so the sender is judged over the length and the body together.
    pid_t sender = base::kUnknownSender;
    if (Fill f = fill(fd, head, sizeof head, deadline, error, sender); f != Fill::Done)
        return unfinished(f, ReadStatus::Closed, error);
    const std::size_t length =
        (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
    ReadResult r;
    // Checked before the buffer is allocated. The body stays unread in the socket, so no further
    // message can be read from this connection.
    if (length > kMaxMessageBytes) {
        r.status = ReadStatus::Malformed;
        r.error = "消息超过 1 MiB：" + std::to_string(length) + " 字节";
        return r;
    }
    Bytes body(length);
    if (Fill f = fill(fd, body.data(), length, deadline, error, sender); f != Fill::Done)
        return unfinished(f, ReadStatus::Truncated, error);
    auto decoded = decode(body);
    if (!decoded) {
        r.status = ReadStatus::Malformed;
        r.error = decoded.error();
        return r;
    }
    r.status = ReadStatus::Message;
    r.message = std::move(*decoded);
    r.sender = sender;
    return r;
}

base::Result<void, std::string> write_message(int fd, const Dictionary& message, Deadline deadline) {
    auto bytes = frame(message);
    if (!bytes)
        return base::err(std::string("消息超过 1 MiB"));
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        if (!wait_ready(fd, POLLOUT, deadline))
            return base::err(std::string("发送超时"));
        // MSG_DONTWAIT leaves all waiting to poll and so to the deadline; MSG_NOSIGNAL turns a
        // vanished peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return base::err(std::string(std::strerror(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tolm::tun::xpc
