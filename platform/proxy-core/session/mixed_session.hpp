// One client connection on the mixed inbound: tells SOCKS5 from HTTP by the first byte, reads the request,
// routes it, dials the chosen outbound, answers the client and relays until both sides are done.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore {

class Router;
class Tracker;
class Stream;

struct SessionEnv {
    const Router& router;
    Tracker& tracker;
    std::string inbound;            // "mixed/mixed-in"
    std::size_t live_sessions = 0;  // touched on the io thread only
    std::function<void()> on_idle;  // called on the io thread when the last session ends
};

class MixedSession : public std::enable_shared_from_this<MixedSession> {
  public:
    MixedSession(asio::ip::tcp::socket client, SessionEnv& env, std::string id);
    ~MixedSession();
    asio::awaitable<void> run();
    // Closes both sides; the relay then ends on its own. Call on the session's executor.
    void close();

  private:
    asio::awaitable<void> serve_socks(std::vector<std::uint8_t>& buf);
    asio::awaitable<void> serve_http(std::vector<std::uint8_t>& buf);
    asio::awaitable<bool> read_more(std::vector<std::uint8_t>& buf);
    // Routes and dials; null (after logging why) when the route rejects or the dial fails.
    asio::awaitable<std::unique_ptr<Stream>> open_remote(const proto::Target& target,
                                                         std::span<const std::uint8_t> early);
    asio::awaitable<void> relay_tracked();

    std::unique_ptr<Stream> client_;
    std::unique_ptr<Stream> remote_;
    SessionEnv& env_;
    std::string id_;
    std::string source_;
    std::shared_ptr<struct TrackedConnection> tracked_;
};

// Copies both directions until each side has ended, half-closing as they end. `up` and `down` count bytes.
asio::awaitable<void> relay(Stream& client, Stream& remote, std::function<void(std::size_t)> up,
                            std::function<void(std::size_t)> down);

}  // namespace tolm::proxycore
