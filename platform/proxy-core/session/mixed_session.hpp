// One client connection on the mixed inbound: tells SOCKS5 from HTTP by the first byte, reads the request
// within the handshake time-out, routes it, dials the chosen outbound, answers the client and relays until
// both sides are done.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <vector>

#include "platform/proxy-core/session/relay_session.hpp"

namespace tolm::proxycore {

class MixedSession final : public RelaySession {
  public:
    // `client` is non-blocking at the system level; `peer` is its remote address.
    MixedSession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& peer, SessionEnv& env,
                 std::uint64_t id);
    // Serves the connection on the io loop; `self` keeps the session alive meanwhile.
    static void start(std::shared_ptr<MixedSession> self);

  private:
    void expired() override;

    asio::awaitable<void> serve();
    // True once the remote side is open and the client has been told.
    asio::awaitable<bool> serve_socks(std::vector<std::uint8_t>& buf);
    asio::awaitable<bool> serve_http(std::vector<std::uint8_t>& buf);
    asio::awaitable<bool> read_more(std::vector<std::uint8_t>& buf);
};

}  // namespace tolm::proxycore
