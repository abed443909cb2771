// A byte stream a connection relays: the client's socket, a direct socket or an encrypted tunnel. Internal to
// the core (it carries Asio types).
//
// Sockets are non-blocking and driven with plain system calls; Asio only waits for readiness. A read that is
// known to find nothing (the last one drained the socket) waits first instead of failing with EAGAIN, a
// write is tried at once and waits only when the socket is full, and no relay buffer is held while waiting.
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
#include <tuple>

#include "platform/proxy-core/session/deadlines.hpp"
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
// holds them, with the count they add once they are written.
struct Unsent {
    RelayBuffer buf;
    std::span<const std::uint8_t> rest;
    std::size_t counted = 0;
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

// How long a relay read that gathers a bulk transfer's bytes (TcpStream::delay_acks_for) waits for them at
// most before it takes what has come: between one and two of these.
inline constexpr std::chrono::milliseconds kGatherWait{2};

class TcpStream final : private Deadlines::Entry {
  public:
    // `socket` must be open in non-blocking mode at the system level (SOCK_NONBLOCK). `drained` says
    // whether the first read should wait before trying: true for a socket that was just connected and
    // marked empty with note_empty() before it was.
    TcpStream(asio::ip::tcp::socket socket, bool drained);

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf);
    // The same for a peer whose bytes a deadline bounds (a client's handshake): a wait after a short read
    // does not re-arm the socket in the epoll set (a system call) to learn whether an end of stream came
    // with those bytes, since the deadline closes such a connection anyway.
    asio::awaitable<std::size_t> read_bounded(std::span<std::uint8_t> buf);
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
    // Reads what has arrived into the buffers without waiting: the byte count, 0 at the end of the stream,
    // or -1 when nothing has arrived. Throws asio::system_error on failure.
    std::ptrdiff_t read_now(std::span<std::uint8_t> into);
    std::ptrdiff_t read_now(std::span<const std::span<std::uint8_t>> into);
    // Writes all of `data`, waiting only while the socket is full.
    asio::awaitable<void> send(std::span<const std::uint8_t> data);
    // Writes as much as goes without waiting and drops it from `data`; true when all of it went.
    bool send_now(std::span<const std::uint8_t>& data);

    // Bulk downloads: while the bytes written to this socket come in large pieces (`piece`: what one
    // wake-up read of their source), Nagle's algorithm is on, so that what is written while earlier bytes
    // are unacknowledged goes out joined, in as few segments as the peer's window allows, and a reader on a
    // busy CPU is woken that much less often. Off again (TCP_NODELAY) once pieces are small, for requests,
    // answers and key presses; the socket option is set only when the choice changes.
    void coalesce_for(std::size_t piece);
    // The same for reading: while what one wake-up reads from this socket (`piece`) comes in large pieces,
    // its ACKs follow the kernel's delayed-ACK rules (one for every second full segment, or after a short
    // timer) instead of one at each read that empties the receive queue. The sender then gets one ACK for
    // every two of its segments rather than one for each, sends larger segments, and the CPU it shares
    // with others does that much less for the same bytes. The kernel leaves that mode whenever its
    // delayed-ACK timer fires, so it is asked again after each small read.
    void delay_acks_for(std::size_t piece);
    // Bulk transfers, once more: once relaying has named its list here, a read wait after a wake-up that
    // read two chunks' worth or more gathers. The kernel then wakes the loop only once several segments'
    // worth has come (SO_RCVLOWAT), so the sender, which otherwise wakes this process for each segment it
    // sends, does that far less often. A wait that has gathered less than that after kGatherWait takes
    // what has come, so the tail of a transfer that pauses without ending is late by that much at most.
    void gather_with(Deadlines& list) { gathers_ = &list; }

    asio::ip::tcp::socket& socket() { return socket_; }

  private:
    void expired() override;
    void set_gathering(bool on);
    std::ptrdiff_t finish_read(ssize_t n, std::size_t wanted);
    // Clears the read state for a wait; true when the wait needs no re-arming.
    bool start_wait();

    asio::ip::tcp::socket socket_;
    bool drained_;
    // Known to be empty (marked with note_empty() since its last data): the next wait needs no re-arming.
    bool empty_;
    bool coalescing_ = false;
    bool acks_delayed_ = false;
    bool gathering_ = false;
    Deadlines* gathers_ = nullptr;
    std::size_t read_since_wait_ = 0;  // since the last read wait of a relay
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

// Tells Asio about a socket the core opened itself with SOCK_NONBLOCK | SOCK_CLOEXEC and never duplicates:
// that it is non-blocking already (no ioctl before its first wait) and that closing it is enough to take it
// out of the epoll set (no EPOLL_CTL_DEL). Call right after assign().
void adopt_socket(asio::ip::tcp::socket& socket);
// Tells the io loop that `socket` has nothing to read and no end of stream or error pending (it is not
// connected yet), so that a wait for data needs no re-arming.
void note_empty(asio::ip::tcp::socket& socket);

// A listener level-triggered in the io loop's epoll set (`level`), or edge-triggered again, as Asio
// registers it; false when the set was not changed. Level-triggered, a listener needs no re-arming after
// each accept: epoll reports it again at the next wait for as long as its backlog holds connections. Turn
// it back while nothing waits on it for long, or a ready backlog keeps the io loop from sleeping.
bool set_level_triggered(asio::ip::tcp::acceptor& acceptor, bool level);
// Waits until a level-triggered listener has a connection to accept, without touching the epoll set.
asio::awaitable<std::tuple<asio::error_code>> wait_acceptable(asio::ip::tcp::acceptor& acceptor);

// Why a dial failed, in the words the log and the Clash API show.
class DialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolm::proxycore
