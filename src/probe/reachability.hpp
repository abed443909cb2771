// Whether a server, given by its IP address, answers from this computer without any proxy: three ICMP echo
// requests through the system's ping tool, and one TCP connect to a port. Both never fail: each half of the
// report says what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::probe {

struct IcmpReachability {
    bool ok = false;
    std::optional<std::uint32_t> rtt_ms;
    float loss = 100.0f;
    std::optional<std::string> error;  // "spawn_failed", "io_error", "timeout"
};

struct TcpReachability {
    bool ok = false;
    std::optional<std::uint32_t> ms;
    std::optional<std::string> error;  // "timeout", "refused", "unreachable"
};

// Where the ping tool is; tests point it elsewhere.
struct PingTool {
    std::string program = "ping";
    std::vector<std::string> search_path = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
};

// The round-trip times of the reply lines (lines holding "ttl") of the tool's output.
std::vector<double> parse_rtt_samples(std::string_view output);
std::optional<double> parse_rtt_ms(std::string_view line);

// `ip` is an IPv4 or IPv6 literal.
IcmpReachability probe_icmp(const std::string& ip, const PingTool& tool = {});
TcpReachability probe_tcp(const std::string& ip, std::uint16_t port,
                          std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));

// The report as compact JSON: {"icmp":{"ok","rtt_ms","loss","error"},"tcp":{"ok","ms","error"}}.
std::string report_json(const IcmpReachability& icmp, const TcpReachability& tcp);

}  // namespace tolm::probe
