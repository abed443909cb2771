// A byte stream a connection relays: the client's socket, a direct socket or an encrypted tunnel. Internal to
// the core (it carries Asio types).
//
// Sockets are non-blocking and driven with plain system calls; Asio only waits for readiness. A read that is
// known to find nothing (the last one drained the socket) waits first instead of failing with EAGAIN, a
// write is tried at once and waits only when the socket is full, and no relay buffer is held while waiting.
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

class TcpStream;

class Stream {
  public:
    virtual ~Stream() = default;
    // For handshakes and probes. 0 at the end of the stream; throws asio::system_error on failure.
    virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
    // Relays the client's bytes out through this stream until the client ends its side; `sent` counts
    // them as they go. Throws asio::system_error (or DialError for a broken tunnel) on failure.
    virtual asio::awaitable<void> relay_from(TcpStream& client, std::uint64_t& sent) = 0;
    // Relays this stream's bytes to the client, each arrival in one piece, until this stream ends;
    // `received` counts them.
    virtual asio::awaitable<void> relay_to(TcpStream& client, std::uint64_t& received) = 0;
    virtual void shutdown_send() = 0;
    virtual void close() = 0;
};

class TcpStream : public Stream {
  public:
    // `socket` must be open in non-blocking mode at the system level (SOCK_NONBLOCK). `drained` says
    // whether the first read should wait before trying: true for a socket that was just connected and
    // marked empty with note_empty() before it was.
    TcpStream(asio::ip::tcp::socket socket, bool drained);

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
    asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
    asio::awaitable<void> relay_from(TcpStream& client, std::uint64_t& sent) override;
    asio::awaitable<void> relay_to(TcpStream& client, std::uint64_t& received) override;
    void shutdown_send() override;
    void close() override;

    // The building blocks of the relays.
    // True when the last read left nothing behind: wait_readable() before the next read_now().
    bool drained() const { return drained_; }
    asio::awaitable<void> wait_readable();
    // Reads what has arrived into the buffers without waiting: the byte count, 0 at the end of the stream,
    // or -1 when nothing has arrived. Throws asio::system_error on failure.
    std::ptrdiff_t read_now(std::span<std::uint8_t> into);
    std::ptrdiff_t read_now(std::span<const std::span<std::uint8_t>> into);
    // Writes all of `data`, waiting only while the socket is full.
    asio::awaitable<void> send(std::span<const std::uint8_t> data);
    // Writes as much as goes without waiting and drops it from `data`; true when all of it went.
    bool send_now(std::span<const std::uint8_t>& data);

    asio::ip::tcp::socket& socket() { return socket_; }

  private:
    std::ptrdiff_t finish_read(ssize_t n, std::size_t wanted);

    asio::ip::tcp::socket socket_;
    bool drained_;
    // Known to be empty (marked with note_empty() since its last data): the next wait needs no re-arming.
    bool empty_;
};

// Tells Asio about a socket the core opened itself with SOCK_NONBLOCK | SOCK_CLOEXEC and never duplicates:
// that it is non-blocking already (no ioctl before its first wait) and that closing it is enough to take it
// out of the epoll set (no EPOLL_CTL_DEL). Call right after assign().
void adopt_socket(asio::ip::tcp::socket& socket);
// Tells the io loop that `socket` has nothing to read and no end of stream or error pending (it is not
// connected yet), so that a wait for data needs no re-arming.
void note_empty(asio::ip::tcp::socket& socket);

// Why a dial failed, in the words the log and the Clash API show.
class DialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolm::proxycore
