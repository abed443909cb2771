// One TCP connection that entered the TUN interface, as the kernel-side listener accepted it: its
// destination is known from the address translation; the session looks at the client's first bytes for the
// name it asks for (within the sniff time-out), routes by that name and the destination address, dials the
// destination address through the chosen outbound and relays.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "platform/proxy-core/session/relay_session.hpp"

namespace tolm::proxycore {

struct TunSniffing {
    bool http = false;
    bool tls = false;
    // Sessions wait on this list (of the sniff time-out's length) for the client's first bytes.
    Deadlines* first_bytes = nullptr;
    bool enabled() const { return (http || tls) && first_bytes != nullptr; }
};

class TunTcpSession final : public RelaySession {
  public:
    // `source` is the client as it sent its packets, `destination` where they went (an IP literal);
    // `on_end` runs on the io thread when the session is destroyed.
    TunTcpSession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& source,
                  proto::Target destination, SessionEnv& env, const std::string& inbound, std::uint64_t id,
                  TunSniffing sniffing, std::function<void()> on_end);
    ~TunTcpSession();
    static asio::awaitable<void> run(std::shared_ptr<TunTcpSession> self);

  private:
    void expired() override;
    asio::awaitable<void> serve();
    // The client's first bytes, read until they name a host, cannot, or the time-out ends the wait.
    asio::awaitable<std::vector<std::uint8_t>> first_bytes(std::string& domain);

    proto::Target destination_;
    TunSniffing sniffing_;
    std::function<void()> on_end_;
    bool sniff_expired_ = false;
};

}  // namespace tolm::proxycore
