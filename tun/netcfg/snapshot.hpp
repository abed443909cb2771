// A read-only snapshot of the machine's network setup: the proxy settings of every enabled network service,
// the DNS servers in use and whether the probe host resolves, the default route, the interfaces with their
// addresses, and the TCP ports listening on the loopback address with the process behind each. What the
// assistant reads, the diagnosis checks and the forced reset verifies. Plain values; read() blocks for
// several seconds (every command up to its 2-second limit, one after another).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tun/netcfg/netcfg.hpp"

namespace tolm::tun::netcfg {

struct ServiceProxies {
    std::string service;
    ProxyEntry http;
    ProxyEntry https;
    ProxyEntry socks;
    bool operator==(const ServiceProxies&) const = default;
};

struct DnsInfo {
    std::vector<std::string> servers;
    std::string probe_domain;
    bool resolvable = false;  // the probe host resolved within 2 seconds
    bool operator==(const DnsInfo&) const = default;
};

struct RouteInfo {
    std::optional<std::string> default_interface;
    std::optional<std::string> default_gateway;
    bool operator==(const RouteInfo&) const = default;
};

struct InterfaceInfo {
    std::string name;
    std::vector<std::string> addresses;  // as printed, IPv6 zones kept
    bool up = false;
    bool operator==(const InterfaceInfo&) const = default;
};

struct ListenerInfo {
    std::uint16_t port = 0;
    bool loopback_only = true;
    std::optional<std::string> process;  // the command name; unknown for another user's socket
    bool operator==(const ListenerInfo&) const = default;
};

inline constexpr std::size_t kMaxListeners = 50;

struct NetConfig {
    std::string platform = "linux";
    std::vector<ServiceProxies> proxies;
    DnsInfo dns;
    RouteInfo route;
    std::vector<InterfaceInfo> interfaces;
    std::vector<ListenerInfo> listeners;  // at most kMaxListeners, by port
};

// The snapshot, resolving `probe_host` for the DNS check; fails only when the network services cannot be
// listed (with the runner's message). Every other reading degrades on its own to an empty or absent value.
Outcome<NetConfig> read(const std::string& probe_host = kDnsProbeHost);

// Objects with the records' field names as keys (sorted, as nlohmann::json keeps them), absent values null.
nlohmann::json to_json(const NetConfig& config);

// Readers of the command outputs, for the snapshot and its tests.
RouteInfo parse_default_route(std::string_view route_get_output);
std::vector<InterfaceInfo> parse_interfaces(std::string_view ifconfig_output);
// lsof -Fcn lines: each loopback port once (first occurrence wins), in output order.
std::vector<ListenerInfo> parse_lsof_listeners(std::string_view lsof_output);
// The loopback ports in the listening state of a /proc/net/tcp (or tcp6) table, in table order.
std::vector<std::uint16_t> parse_proc_listeners(std::string_view table);
// `lsof` then the `others` ports lsof did not list (with no process), by port, at most kMaxListeners.
std::vector<ListenerInfo> merge_listeners(std::vector<ListenerInfo> lsof,
                                          const std::vector<std::uint16_t>& others);
// lsof's listeners, then the loopback listeners of /proc/net/tcp and tcp6 that lsof could not attribute
// (sockets of another user) with no process; by port, at most kMaxListeners.
std::vector<ListenerInfo> read_listeners();

}  // namespace tolm::tun::netcfg
