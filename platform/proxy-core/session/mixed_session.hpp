// One client connection on the mixed inbound: tells SOCKS5 from HTTP by the first byte, reads the request
// within the handshake time-out, routes it, dials the chosen outbound, answers the client and relays until
// both sides are done.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy-core/core/tracker.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "platform/proxy-core/session/deadlines.hpp"

namespace tolm::proxycore {

class Router;
class Stream;
class TcpStream;

struct SessionEnv {
    const Router& router;
    Tracker& tracker;
    std::string inbound;            // "mixed/mixed-in"
    Deadlines& handshakes;          // from the first byte until the request has been read
    Deadlines& dials;               // outbound connections
    std::size_t live_sessions = 0;  // touched on the io thread only
    std::function<void()> on_idle;  // called on the io thread when the last session ends
};

class MixedSession : public std::enable_shared_from_this<MixedSession>,
                     private Deadlines::Entry,
                     private TrackedConnection {
  public:
    // `client` is non-blocking at the system level; `peer` is its remote address.
    MixedSession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& peer, SessionEnv& env,
                 std::uint64_t id);
    ~MixedSession();
    // Serves the connection; `self` keeps the session alive meanwhile.
    static asio::awaitable<void> run(std::shared_ptr<MixedSession> self);
    // Closes both sides; the coroutines then end on their own. Call on the io thread.
    void close();

  private:
    void expired() override;
    void close_connection() override;

    asio::awaitable<void> serve();
    // True once the remote side is open and the client has been told.
    asio::awaitable<bool> serve_socks(std::vector<std::uint8_t>& buf);
    asio::awaitable<bool> serve_http(std::vector<std::uint8_t>& buf);
    asio::awaitable<bool> read_more(std::vector<std::uint8_t>& buf);
    // Routes and dials; null (after logging why) when the route rejects or the dial fails.
    asio::awaitable<std::unique_ptr<Stream>> open_remote(const proto::Target& target,
                                                         std::span<const std::uint8_t> early);
    asio::awaitable<void> relay();
    static asio::awaitable<void> relay_down(std::shared_ptr<MixedSession> self);
    // One direction has ended: half-close the other side while the other direction still runs.
    void direction_done(bool upstream);

    std::unique_ptr<TcpStream> client_;
    std::unique_ptr<Stream> remote_;
    SessionEnv& env_;
    bool up_done_ = false;
    bool down_done_ = false;
};

}  // namespace tolm::proxycore
