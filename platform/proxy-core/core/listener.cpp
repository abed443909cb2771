#include "platform/proxy-core/core/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {

std::unique_ptr<asio::ip::tcp::acceptor> open_listener(asio::io_context& io,
                                                       const asio::ip::tcp::endpoint& endpoint,
                                                       asio::error_code& ec) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return acceptor;
}

// One accept per wake-up; the wait after it re-arms the listener, which fires at once while the backlog holds
// more.
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, const std::string& name,
                                         AcceptHandler on_accept) {
    while (acceptor.is_open()) {
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                break;
            log::warn("inbound/{}: accept: {}", name, ec.message());
            continue;
        }
        asio::ip::tcp::endpoint peer;
        socklen_t len = static_cast<socklen_t>(peer.capacity());
        int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED)
                continue;
            log::warn("inbound/{}: accept: {}", name, std::strerror(e));
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: the backlog stays ready, so waiting again would spin.
                asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        peer.resize(len);
        asio::ip::tcp::socket socket(acceptor.get_executor());
        socket.assign(peer.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            log::warn("inbound/{}: accept: {}", name, ec.message());
            continue;
        }
        on_accept(std::move(socket), peer);
    }
}

}  // namespace tolm::proxycore
