// The TCP listeners of the core's inbounds (the mixed port, the TUN inbound's kernel-side listener): opening
// one and accepting on it. Internal to the core; runs on the io loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tolm::proxycore {

// A listener on `endpoint` with address reuse and without Nagle's delay (which accepted sockets take over).
std::unique_ptr<asio::ip::tcp::acceptor> open_listener(asio::io_context& io,
                                                       const asio::ip::tcp::endpoint& endpoint,
                                                       asio::error_code& ec);

using AcceptHandler = std::function<void(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)>;

// Accepts until the listener closes; each socket comes out non-blocking.
// `name` is the inbound's, for the log.
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, const std::string& name,
                                         AcceptHandler on_accept);

}  // namespace tolm::proxycore
