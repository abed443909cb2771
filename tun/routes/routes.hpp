// What the application learns of a tunnel it does not control, from the routing table and the interface
// list: the machine's interface addresses (ifconfig), the interface that carries the TUN address and a wait
// for it, the machine's own networks and the route-exclusion list for TUN mode, which part of the address
// space TUN mode must capture is not yet routed through the interface (netstat), and whether any route
// through it is left; with the small IPv4 range arithmetic behind them.
//
// Every reading runs one command through the netcfg runner (2-second limit) and blocks; nothing keeps
// state. device_name and wait_until_device_up read the installed identity's TUN address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "tun/netcfg/netcfg.hpp"

namespace tolm::tun {

// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    // An IP literal (IPv6 without a zone); nothing for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    // Dotted decimal, or the usual compressed IPv6 form.
    std::string text() const;
    bool operator==(const IpAddress&) const = default;
};

// One address of one interface, in ifconfig's order.
struct LocalAddr {
    std::string interface;
    IpAddress address;
    std::uint8_t prefix_length = 32;
    bool operator==(const LocalAddr&) const = default;
};

// An IPv4 range, both ends inclusive, addresses as numbers.
struct Ipv4Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool operator==(const Ipv4Range&) const = default;
};

// The private and special ranges TUN mode never captures, in this order.
inline constexpr std::array<const char*, 15> kBuiltinExcludes = {
    "10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",        "169.254.0.0/16",
    "100.64.0.0/10", "198.18.0.0/15", "224.0.0.0/4",    "255.255.255.255/32", "fc00::/7",
    "fe80::/10",     "ff00::/8",      "::1/128",        "64:ff9b::/96",       "2002::/16",
};

// The addresses of `ifconfig -a`, or the runner's failure message.
netcfg::Outcome<std::vector<LocalAddr>> try_collect();
// try_collect, empty when reading failed.
std::vector<LocalAddr> collect();
std::vector<LocalAddr> parse_addresses(std::string_view ifconfig_output);

// The interface whose address is the identity's TUN address (whatever its name).
std::optional<std::string> device_name(const std::vector<LocalAddr>& addresses);
// Polls collect() and device_name every 150 ms until a name turns up, the limit passes (one attempt may run
// past it) or the token fires.
std::optional<std::string> wait_until_device_up(
    std::chrono::milliseconds limit, const base::CancellationToken& token = base::CancellationToken::none());

// The machine's own networks as CIDR texts, each once: no unspecified, loopback or link-local ones.
std::vector<std::string> subnets(const std::vector<LocalAddr>& addresses);
// The built-in list, then `first`, then `second`, trimmed, without empty texts and repeats.
std::vector<std::string> excludes(const std::vector<std::string>& first,
                                  const std::vector<std::string>& second);

// The IPv4 addresses TUN mode must route through its interface (1.0.0.0 to 255.255.255.255 in eight
// prefixes) less the IPv4 exclusions, by first address.
std::vector<Ipv4Range> expected_takeover_ranges(const std::vector<std::string>& exclude_texts);
// The expected takeover addresses the IPv4 routing table (netstat -rn -f inet) does not send through
// `tun`, as CIDR texts (empty: complete), or the runner's failure message.
netcfg::Outcome<std::vector<std::string>> missing_takeover(const std::string& tun,
                                                           const std::vector<std::string>& exclude_texts);
// The same over a table's text.
std::vector<std::string> missing_in_table(std::string_view netstat_output, const std::string& tun,
                                          const std::vector<std::string>& exclude_texts);
// Whether some route of the table still goes through `tun`, or the runner's failure message.
netcfg::Outcome<bool> routes_left(const std::string& tun);
bool routes_left_in(std::string_view netstat_output, const std::string& tun);

// The shortest list of prefixes that covers [first, last] (nothing when first > last).
std::vector<cidr::Ipv4Prefix> range_prefixes(std::uint32_t first, std::uint32_t last);
// "a.b.c.d/n".
std::string describe_prefix(const cidr::Ipv4Prefix& prefix);

}  // namespace tolm::tun
