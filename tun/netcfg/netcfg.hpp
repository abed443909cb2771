// The layer through which the application reads and changes the machine's network state with the system's
// command-line tools: one runner (a hard time limit, standard output as text or one failure message), the
// networksetup readers, the switch-off of proxy entries that point at a local port, the DNS cache flush, the
// DNS servers in use, the name-resolution probe and the IPv4 CIDR parser the route checks share.
//
// Programs are named by their macOS paths; the runner looks their file name up in the system-command path,
// where the platform stand-ins come first. Everything here blocks (some calls for seconds) and keeps no
// state; callers on the task runtime use its blocking pool. The local-DNS test reads the installed identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::tun::netcfg {

inline constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
inline constexpr const char* kScutil = "/usr/sbin/scutil";
inline constexpr const char* kRoute = "/sbin/route";
inline constexpr const char* kIfconfig = "/sbin/ifconfig";
inline constexpr const char* kNetstat = "/usr/sbin/netstat";
inline constexpr const char* kLsof = "/usr/sbin/lsof";
inline constexpr const char* kPs = "/bin/ps";
inline constexpr const char* kDscacheutil = "/usr/bin/dscacheutil";
inline constexpr const char* kKillall = "/usr/bin/killall";

// Every command of this layer gets this long.
inline constexpr std::chrono::milliseconds kCommandLimit{2000};

// The host the resolution probe resolves (with port 443) unless the caller names another.
inline constexpr const char* kDnsProbeHost = "www.apple.com";

template <class T>
using Outcome = base::Result<T, std::string>;

// Runs `program` (its file name found in the system-command path) with `args`, no shell, standard error
// discarded, for at most `limit`: standard output (invalid UTF-8 replaced), or "执行 {program}
// 失败：{error}", "等待 {program} 失败：{error}", "{program} 返回 {status}", "{program}
// 超时（{limit}）已终止". A child still running at the limit is killed with its process group and reaped.
Outcome<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit);
// run_with_timeout with kCommandLimit.
Outcome<std::string> run(const std::string& program, const std::vector<std::string>& args);

// One proxy setting (web, secure web or SOCKS) of one network service.
struct ProxyEntry {
    bool enabled = false;
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;  // absent when not given, not a number, or 0
    bool operator==(const ProxyEntry&) const = default;
};
// {"enabled", "port", "server"}, absent values as null.
nlohmann::json to_json(const ProxyEntry& entry);

namespace macos {

// The getter options of the three settings.
inline constexpr const char* kWebGetter = "-getwebproxy";
inline constexpr const char* kSecureWebGetter = "-getsecurewebproxy";
inline constexpr const char* kSocksGetter = "-getsocksfirewallproxy";

// The enabled network services in listing order; the runner's message when networksetup fails.
Outcome<std::vector<std::string>> list_services();
std::vector<std::string> parse_service_list(std::string_view output);
// One setting of a service; a failed run reads as switched off, with no server and no port.
ProxyEntry read_setting(const std::string& service, const std::string& getter);
ProxyEntry parse_setting(std::string_view output);
// Switches off every enabled entry that points at 127.0.0.1 or localhost on `port`; the services changed,
// each once, in listing order. Stops at the first setter that fails (earlier changes stay).
Outcome<std::vector<std::string>> disable_proxy_for_port(std::uint16_t port);

}  // namespace macos

Outcome<std::vector<std::string>> disable_proxy_for_port(std::uint16_t port);
// dscacheutil's flush (its failure is the answer), then a hang-up to mDNSResponder (its outcome ignored).
Outcome<void> flush_dns();
// The name servers scutil --dns prints, each once, in order of first appearance, as printed.
Outcome<std::vector<std::string>> dns_servers();
std::vector<std::string> parse_dns_servers(std::string_view output);
// ::1, 127.0.0.0/8, or inside the identity's TUN address range or TUN route range.
bool is_local_dns(std::string_view server);
// The servers in use for which is_local_dns holds.
Outcome<std::vector<std::string>> suspicious_dns_servers();
// Resolves `host` with `port` through the system resolver within `limit`: the number of addresses, or the
// resolver's error text; nothing when the limit passed first. The resolution runs on a detached thread of its
// own, which a hanging resolver keeps until it returns; its late answer is dropped.
std::optional<Outcome<std::size_t>> resolve_within(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit);
// Whether `host` (with port 443) resolves to at least one address within `limit`.
bool dns_resolvable_within(std::chrono::milliseconds limit, const std::string& host = kDnsProbeHost);

}  // namespace tolm::tun::netcfg

namespace tolm::tun::cidr {

// An IPv4 prefix: the address as a number (a.b.c.d is a·2^24 + b·2^16 + c·2^8 + d), not masked, and its
// length.
struct Ipv4Prefix {
    std::uint32_t address = 0;
    std::uint8_t length = 32;
    bool operator==(const Ipv4Prefix&) const = default;
};

// "a.b.c.d" (length 32) or "a.b.c.d/n" with n at most 32 (a leading "+" allowed), white space around either
// part ignored; nothing for anything else, IPv6 included.
std::optional<Ipv4Prefix> parse(std::string_view text);
// A dotted IPv4 address as a number; nothing for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Whether `address` lies inside `prefix` (length 0 takes in every address).
bool contains(const Ipv4Prefix& prefix, std::uint32_t address);

}  // namespace tolm::tun::cidr
