// Shared shapes of the pure wire parsers: where a connection wants to go, and the three-way outcome of
// parsing a buffer that may still be incomplete.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::proxycore::proto {

// A destination as a client names it: an IP literal (without brackets) or a host name, and a port.
struct Target {
    std::string host;
    std::uint16_t port = 0;

    bool host_is_ip() const;
    // "host:port", with brackets around an IPv6 literal.
    std::string to_string() const;
    friend bool operator==(const Target&, const Target&) = default;
};

enum class ParseStatus { NeedMore, Done, Error };

// The SOCKS5 address form (type byte, address, big-endian port), also the Shadowsocks request header.
std::vector<std::uint8_t> encode_address(const Target& target);

struct AddressParse {
    ParseStatus status = ParseStatus::NeedMore;
    Target target;
    std::size_t consumed = 0;
    std::string error;
};
AddressParse parse_address(std::span<const std::uint8_t> bytes);

// Splits "host:port" / "[v6]:port". Returns false on a missing or bad port.
bool split_host_port(std::string_view text, Target& out);

}  // namespace tolm::proxycore::proto
