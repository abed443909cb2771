// A byte stream a connection relays: the client's socket, a direct socket or an encrypted tunnel. Internal to
// the core (it carries Asio types).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace tolm::proxycore {

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class Stream {
  public:
    virtual ~Stream() = default;
    // 0 at the end of the stream; throws asio::system_error on failure.
    virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
    virtual void shutdown_send() = 0;
    virtual void close() = 0;
};

class TcpStream : public Stream {
  public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
    asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
    void shutdown_send() override;
    void close() override;
    asio::ip::tcp::socket& socket() { return socket_; }

  private:
    asio::ip::tcp::socket socket_;
};

// Why a dial failed, in the words the log and the Clash API show.
class DialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolm::proxycore
