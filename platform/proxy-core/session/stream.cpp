#include "platform/proxy-core/session/stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "platform/proxy-core/session/relay_buffer.hpp"

namespace tolm::proxycore {
namespace {

[[noreturn]] void throw_errno(int e) {
    throw asio::system_error(asio::error_code(e, asio::error::get_system_category()));
}

// Both relays between two plain sockets: a buffer is taken only once the source has something to read.
asio::awaitable<void> copy(TcpStream& from, TcpStream& to, std::uint64_t& count) {
    while (true) {
        if (from.drained())
            co_await from.wait_readable();
        RelayBuffer buf = RelayBuffer::take();
        std::ptrdiff_t n = from.read_now(buf.span());
        if (n < 0)
            continue;
        if (n == 0)
            co_return;
        std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
        if (!to.send_now(data))
            co_await to.send(data);
        count += static_cast<std::size_t>(n);
    }
}

// Asio keeps a few state bits per socket in its implementation record, reached here through a pointer to
// the protected member (well formed when named through a derived class).
struct SocketInternals : asio::ip::tcp::socket {
    static asio::detail::socket_ops::state_type& state(asio::ip::tcp::socket& s) {
        return (s.*(&SocketInternals::impl_)).get_implementation().state_;
    }
};

}  // namespace

void adopt_socket(asio::ip::tcp::socket& socket) {
    auto& state = SocketInternals::state(socket);
    state |= asio::detail::socket_ops::internal_non_blocking;
    state &= static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, bool drained)
    : socket_(std::move(socket)), drained_(drained) {}

asio::awaitable<void> TcpStream::wait_readable() {
    // Whatever the wait ends with, the next read finds out.
    drained_ = false;
    return socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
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

bool TcpStream::send_now(std::span<const std::uint8_t>& data) {
    while (!data.empty()) {
        ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw_errno(errno);
    }
    return true;
}

asio::awaitable<void> TcpStream::send(std::span<const std::uint8_t> data) {
    while (!send_now(data))
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf) {
    while (true) {
        if (drained_)
            co_await wait_readable();
        std::ptrdiff_t n = read_now(buf);
        if (n >= 0)
            co_return static_cast<std::size_t>(n);
    }
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> data) {
    if (!send_now(data))
        co_await send(data);
}

asio::awaitable<void> TcpStream::relay_from(TcpStream& client, std::uint64_t& sent) {
    return copy(client, *this, sent);
}

asio::awaitable<void> TcpStream::relay_to(TcpStream& client, std::uint64_t& received) {
    return copy(*this, client, received);
}

void TcpStream::shutdown_send() {
    ::shutdown(socket_.native_handle(), SHUT_WR);
}

void TcpStream::close() {
    asio::error_code ec;
    socket_.close(ec);
}

}  // namespace tolm::proxycore
