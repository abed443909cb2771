// The core's tun inbound: a TUN interface whose routes take the traffic over, and one TCP stack for the
// "system", "gvisor" and "mixed" stacks alike. TCP packets are translated (see TunNat) into connections to a
// listener of the kernel on the interface's own address, each served by a TunTcpSession; UDP queries to port
// 53 are answered through the DNS servers when the route hijacks DNS; other packets are dropped. Internal to
// the core; runs on the io loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/proxy-core/core/config.hpp"

namespace tolm::proxycore {

class DnsHijack;
struct SessionEnv;

struct TunInboundSettings {
    InboundConfig inbound;
    bool sniff_http = false;
    bool sniff_tls = false;
    std::chrono::milliseconds sniff_timeout{300};
    bool hijack_dns = false;
};

// What the route rules ask of a tun inbound: sniffing (from a "sniff" rule) and DNS hijacking (from a
// "hijack-dns" rule).
TunInboundSettings tun_settings(const InboundConfig& inbound, const RouteConfig& route);

class TunInbound {
  public:
    // `env` and `dns` (null when DNS is not hijacked) outlive the inbound.
    TunInbound(asio::io_context& io, SessionEnv& env, DnsHijack* dns, TunInboundSettings settings);
    ~TunInbound();
    TunInbound(const TunInbound&) = delete;
    TunInbound& operator=(const TunInbound&) = delete;

    // Creates the interface, its routes and the listener. The error is the one-line reason.
    base::Result<void, std::string> start();
    // Starts reading packets and accepting connections on the io loop.
    void run();
    // Closes the listener and the interface (which takes its routes with it).
    void stop();
    // Lets go of the inbound's I/O objects, before the io context goes. The inbound itself must stay until
    // the io context is gone: the sessions still on it report to it as they are destroyed.
    void release_io();
    const std::string& interface_name() const;
    const std::string& name() const;  // "tun[tag]"

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::proxycore
