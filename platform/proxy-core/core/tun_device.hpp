// A TUN interface of the kernel for the core's tun inbound: /dev/net/tun opened under a chosen name (or the
// first free "utunN"), given its IPv4 address, MTU and the routes that send traffic into it. The interface
// lives as long as the open device: closing it removes the interface and every route through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace tolm::proxycore {

struct Ipv4Prefix {
    std::uint32_t address = 0;  // a.b.c.d read as a·2^24 + ...
    std::uint8_t length = 0;
    friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// "a.b.c.d/n" (host bits may be set: "172.19.0.1/30" names an interface address and its network); nothing
// for IPv6 or anything else.
std::optional<Ipv4Prefix> parse_ipv4_prefix(std::string_view text);

// The IPv4 prefixes to route into the interface: `wanted` (the eight ranges from 1.0.0.0/8 to 128.0.0.0/1,
// every address but 0.0.0.0/8, when empty) without the ranges of `excluded`, in ascending order as the
// fewest prefixes that cover them.
std::vector<Ipv4Prefix> takeover_prefixes(const std::vector<Ipv4Prefix>& wanted,
                                          const std::vector<Ipv4Prefix>& excluded);

struct TunDeviceConfig {
    std::string name;  // empty: the first free "utun0", "utun1", ...
    std::uint32_t address = 0;
    std::uint8_t prefix_length = 30;
    std::uint32_t mtu = 9000;
    std::vector<Ipv4Prefix> routes;
};

class TunDevice {
  public:
    // Errors read "configure tun interface: ..." (a missing permission among them).
    static base::Result<TunDevice, std::string> open(const TunDeviceConfig& config);

    // Non-blocking, close-on-exec; one IPv4 packet per read and per write, each behind its offload header
    // (proto::ip::kOffloadHeaderSize bytes): TCP packets may be up to 64 KiB, whatever the MTU, with their
    // checksum partial.
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // Gives the descriptor up to the caller, who closes it (and so removes the interface).
    int release();

  private:
    TunDevice(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
    base::UniqueFd fd_;
    std::string name_;
};

}  // namespace tolm::proxycore
