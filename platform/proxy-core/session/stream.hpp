// A byte stream a connection relays: the client's socket, a direct socket or an encrypted tunnel. Internal to
// the core (it carries Asio types).
//
// Sockets are non-blocking and driven with plain system calls on their native handles; Asio only waits for
// readiness, through its public waits. A read that is known to find nothing (the last one drained the
// socket) waits first instead of failing with EAGAIN, a write is tried at once and waits only when the
// socket is full, and no relay buffer is held while waiting.
//
// Relaying runs on callbacks rather than coroutines: each direction moves what it can without waiting and
// then names the socket it waits for, and the session arms that wait. A connection that only waits thus
// keeps its streams and two pending waits, not a chain of suspended coroutine frames.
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

#include "platform/proxy-core/session/relay_buffer.hpp"

namespace tolm::proxycore {

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpStream;

// Where a relay direction stands once it has moved what it could without waiting.
enum class RelayStep {
    Ended,       // the source has ended its side; everything before the end has been written
    WaitSource,  // wait until the source socket is readable, then go on
    WaitSink,    // wait until the destination socket takes more, then go on
};

// Told when a wait armed for a relay direction ends; `keep` (held meanwhile) keeps the owner alive.
class RelayOwner {
  public:
    virtual void resume(bool upstream, const asio::error_code& ec) = 0;

  protected:
    ~RelayOwner() = default;
};

// Bytes a relay direction read and could not write yet (the destination was full), in the buffer that
// holds them, with the count they add once they are written and whether more was at hand behind them.
struct Unsent {
    RelayBuffer buf;
    std::span<const std::uint8_t> rest;
    std::size_t counted = 0;
    bool more = false;
};

class Stream {
  public:
    virtual ~Stream() = default;
    // For handshakes and probes. 0 at the end of the stream; throws asio::system_error on failure.
    virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
    // The two relay directions, each called again once the wait it asked for has ended. Upstream moves
    // the client's bytes out through this stream, `sent` counting them; downstream moves this stream's
    // bytes to the client, each arrival in one piece, `received` counting them. Throw asio::system_error
    // (or DialError for a broken tunnel) on failure.
    virtual RelayStep relay_up(TcpStream& client, std::uint64_t& sent) = 0;
    virtual RelayStep relay_down(TcpStream& client, std::uint64_t& received) = 0;
    // The socket this stream's own bytes come and go on: the other end of the relays' waits.
    virtual TcpStream& transport() = 0;
    virtual void shutdown_send() = 0;
    virtual void close() = 0;
};

class TcpStream {
  public:
    // `socket` must be open in non-blocking mode at the system level. `drained` says whether the first read
    // should wait before trying: true for a socket that was just connected.
    TcpStream(asio::ip::tcp::socket socket, bool drained);

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf);
    asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
    void shutdown_send();
    void close();

    // The building blocks of the relays.
    // True when the last read left nothing behind: wait for readability before the next read_now().
    bool drained() const { return drained_; }
    asio::awaitable<void> wait_readable();
    // The same for a relay direction of `owner`, which resume() is told of; `keep` is held until then.
    void wait_readable(RelayOwner& owner, bool upstream, std::shared_ptr<void> keep);
    void wait_writable(RelayOwner& owner, bool upstream, std::shared_ptr<void> keep);
    // Reads what has arrived into `into` unless the last read drained the socket: the byte count, 0 at the
    // end of the stream, or -1 when a wait must come first. A handshake reads with this and wait_readable()
    // itself rather than through read_some(), which would take a coroutine frame of its own for each read.
    std::ptrdiff_t try_read(std::span<std::uint8_t> into) { return drained_ ? -1 : read_now(into); }
    // Reads what has arrived into the buffers without waiting: the byte count, 0 at the end of the stream,
    // or -1 when nothing has arrived. Throws asio::system_error on failure.
    std::ptrdiff_t read_now(std::span<std::uint8_t> into);
    std::ptrdiff_t read_now(std::span<const std::span<std::uint8_t>> into);
    // Writes all of `data`, waiting only while the socket is full. A handshake's answers are tried with
    // send_now() first: one that goes at once (nearly all) takes no coroutine frame.
    asio::awaitable<void> send(std::span<const std::uint8_t> data);
    // Writes as much as goes without waiting and drops it from `data`; true when all of it went. With
    // `more` (the source has more at hand: its last read filled the buffer), a last piece shorter than a
    // segment is held for the bytes that follow (MSG_MORE), so that a bulk transfer does not go out with
    // a short segment after each write; push() sends it should nothing follow.
    bool send_now(std::span<const std::uint8_t>& data, bool more = false);
    // Bulk reads: while what one wake-up reads from this socket (`piece`) comes in large pieces, its ACKs
    // follow the kernel's delayed-ACK rules (one for every second full segment, or after a short timer)
    // instead of one at each read that empties the receive queue. The sender then gets one ACK for every
    // two of its segments rather than one for each, sends larger segments, and the CPU it shares with
    // others does that much less for the same bytes.
    void delay_acks_for(std::size_t piece);
    // Sends at once whatever a write with `more` left held. Call before a relay direction that wrote to
    // this socket waits for its source: no byte waits on the peer once the relay has nothing more to send.
    void push() {
        if (held_)
            push_held();
    }

    asio::ip::tcp::socket& socket() { return socket_; }

  private:
    void push_held();
    std::ptrdiff_t finish_read(ssize_t n, std::size_t wanted);

    asio::ip::tcp::socket socket_;
    bool drained_;
    bool held_ = false;          // a write with `more` may have left bytes held
    bool acks_delayed_ = false;  // TCP_QUICKACK turned off for a bulk transfer
};

// A direct connection: a plain socket, relayed as it is.
class DirectStream final : public Stream {
  public:
    explicit DirectStream(asio::ip::tcp::socket socket) : sock_(std::move(socket), true) {}

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
        return sock_.read_some(buf);
    }
    asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
        return sock_.write_all(data);
    }
    RelayStep relay_up(TcpStream& client, std::uint64_t& sent) override;
    RelayStep relay_down(TcpStream& client, std::uint64_t& received) override;
    TcpStream& transport() override { return sock_; }
    void shutdown_send() override { sock_.shutdown_send(); }
    void close() override { sock_.close(); }

  private:
    TcpStream sock_;
    Unsent up_, down_;
};

// Moves bytes from `from` to `to` until `from` would have to wait, `to` is full or `from` has ended; `unsent`
// keeps what `to` did not take. A buffer is taken only once `from` has something to read.
RelayStep copy_now(TcpStream& from, TcpStream& to, Unsent& unsent, std::uint64_t& count);
// Writes what `unsent` holds; true once nothing is left.
bool flush(TcpStream& to, Unsent& unsent, std::uint64_t& count);

// Why a dial failed, in the words the log and the Clash API show.
class DialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolm::proxycore
