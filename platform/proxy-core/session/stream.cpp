#include "platform/proxy-core/session/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/proxy-core/session/relay_buffer.hpp"

namespace tolm::proxycore {
namespace {

[[noreturn]] void throw_errno(int e) {
    throw asio::system_error(asio::error_code(e, asio::error::get_system_category()));
}

// The completion of a relay direction's wait.
struct Resume {
    RelayOwner* owner;
    bool upstream;
    std::shared_ptr<void> keep;

    void operator()(const asio::error_code& ec) { owner->resume(upstream, ec); }
};

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket, bool drained)
    : socket_(std::move(socket)), drained_(drained) {}

// Whatever a wait ends with (bytes, the end of the stream, an error), the next read finds out.
asio::awaitable<void> TcpStream::wait_readable() {
    drained_ = false;
    return socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

void TcpStream::wait_readable(RelayOwner& owner, bool upstream, std::shared_ptr<void> keep) {
    drained_ = false;
    socket_.async_wait(asio::socket_base::wait_read, Resume{&owner, upstream, std::move(keep)});
}

void TcpStream::wait_writable(RelayOwner& owner, bool upstream, std::shared_ptr<void> keep) {
    socket_.async_wait(asio::socket_base::wait_write, Resume{&owner, upstream, std::move(keep)});
}

std::ptrdiff_t TcpStream::finish_read(ssize_t n, std::size_t wanted) {
    if (n >= 0) {
        // A short read almost always means the socket is empty now; a full one may have left more behind.
        drained_ = static_cast<std::size_t>(n) < wanted;
        return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        return -1;
    }
    if (errno == EINTR)
        return -1;
    throw_errno(errno);
}

std::ptrdiff_t TcpStream::read_now(std::span<std::uint8_t> into) {
    ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
    return finish_read(n, into.size());
}

std::ptrdiff_t TcpStream::read_now(std::span<const std::span<std::uint8_t>> into) {
    std::array<iovec, 8> iov{};
    std::size_t count = std::min(into.size(), iov.size()), wanted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {into[i].data(), into[i].size()};
        wanted += into[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
    return finish_read(n, wanted);
}

bool TcpStream::send_now(std::span<const std::uint8_t>& data, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!data.empty()) {
        ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), flags);
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            // A write without `more` sends whatever earlier ones held.
            held_ = more;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw_errno(errno);
    }
    return true;
}

// The socket keeps Nagle's algorithm off (TCP_NODELAY) throughout; setting the option again makes the
// kernel send the segment a write with MSG_MORE held.
void TcpStream::push_held() {
    held_ = false;
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A Shadowsocks chunk's worth or more at one wake-up makes a bulk transfer, a few KiB or less a request or an
// answer; in between the mode stands. Only the way in needs a call: the kernel leaves it by itself whenever
// its delayed-ACK timer fires, so it is asked again after each small read.
void TcpStream::delay_acks_for(std::size_t piece) {
    constexpr std::size_t kBulk = proto::shadowsocks::kMaxPayload;
    constexpr std::size_t kSmall = 4096;
    const bool delay = piece >= kBulk ? true : piece < kSmall ? false : acks_delayed_;
    if (delay == acks_delayed_)
        return;
    acks_delayed_ = delay;
    if (!delay)
        return;
    int quick = 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

asio::awaitable<void> TcpStream::send(std::span<const std::uint8_t> data) {
    while (!send_now(data))
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf) {
    std::ptrdiff_t n;
    while ((n = try_read(buf)) < 0)
        co_await wait_readable();
    co_return static_cast<std::size_t>(n);
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> data) {
    if (!send_now(data))
        co_await send(data);
}

bool flush(TcpStream& to, Unsent& unsent, std::uint64_t& count) {
    if (unsent.rest.empty())
        return true;
    if (!to.send_now(unsent.rest, unsent.more))
        return false;
    count += unsent.counted;
    unsent = {};
    return true;
}

RelayStep copy_now(TcpStream& from, TcpStream& to, Unsent& unsent, std::uint64_t& count) {
    if (!flush(to, unsent, count))
        return RelayStep::WaitSink;
    while (true) {
        if (from.drained())
            return RelayStep::WaitSource;
        RelayBuffer buf = RelayBuffer::take();
        std::ptrdiff_t n = from.read_now(buf.span());
        if (n < 0)
            continue;
        if (n == 0)
            return RelayStep::Ended;
        from.delay_acks_for(static_cast<std::size_t>(n));
        std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
        const bool more = !from.drained();
        if (!to.send_now(data, more)) {
            unsent = {std::move(buf), data, static_cast<std::size_t>(n), more};
            return RelayStep::WaitSink;
        }
        count += static_cast<std::size_t>(n);
    }
}

RelayStep DirectStream::relay_up(TcpStream& client, std::uint64_t& sent) {
    return copy_now(client, sock_, up_, sent);
}

RelayStep DirectStream::relay_down(TcpStream& client, std::uint64_t& received) {
    return copy_now(sock_, client, down_, received);
}

void TcpStream::shutdown_send() {
    ::shutdown(socket_.native_handle(), SHUT_WR);
}

void TcpStream::close() {
    asio::error_code ec;
    socket_.close(ec);
}

}  // namespace tolm::proxycore
