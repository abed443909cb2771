/*
 * Converts destinations between a Target, "host:port" text and the SOCKS5 address bytes.
 * encode_address picks the form by what the host text looks like, using the same inet_pton test as
 * host_is_ip, while parse_address goes by the type byte. An IP literal sent as a host name
 * therefore parses, but is written back in the IP form with different bytes.
 */
#include "platform/proxy-core/proto/wire.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolm::proxycore::proto {

bool Target::host_is_ip() const {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Target::to_string() const {
    // A colon is enough to tell IPv6, as host names and IPv4 have none: 2001:db8::1 with port 443
    // gives "[2001:db8::1]:443".
    if (host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::vector<std::uint8_t> encode_address(const Target& target) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + 1 + std::min<std::size_t>(target.host.size(), 255) + 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET, target.host.c_str(), buf) == 1) {
        out.push_back(0x01);
        out.insert(out.end(), buf, buf + 4);
    } else if (inet_pton(AF_INET6, target.host.c_str(), buf) == 1) {
        out.push_back(0x04);
        out.insert(out.end(), buf, buf + 16);
    } else {
        // Names longer than 255 bytes cannot be written; callers refuse them before dialing.
        std::size_t len = std::min<std::size_t>(target.host.size(), 255);
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), target.host.begin(), target.host.begin() + static_cast<std::ptrdiff_t>(len));
    }
    // High byte first: 443 becomes 01 bb.
    out.push_back(static_cast<std::uint8_t>(target.port >> 8));
    out.push_back(static_cast<std::uint8_t>(target.port));
    return out;
}

AddressParse parse_address(std::span<const std::uint8_t> b) {
    AddressParse r;
    if (b.empty())
        return r;
    // The size of the whole form, known from the type byte and, for names, the length byte after
    // it. A 3-byte name needs 2 + 3 + 2 = 7.
    std::size_t need = 0;
    switch (b[0]) {
        case 0x01:
            need = 1 + 4 + 2;
            break;
        case 0x04:
            need = 1 + 16 + 2;
            break;
        case 0x03:
            if (b.size() < 2)
                return r;
            if (b[1] == 0) {
                r.status = ParseStatus::Error;
                r.error = "empty host name";
                return r;
            }
            need = 2 + b[1] + 2;
            break;
        default:
            r.status = ParseStatus::Error;
            r.error = fmt::format("unknown address type {}", b[0]);
            return r;
    }
    // Past this check every index below `need` is in range, so the code that follows reads without
    // further tests.
    if (b.size() < need)
        return r;
    char text[INET6_ADDRSTRLEN] = {};
    if (b[0] == 0x01) {
        // Dotted decimal by hand: inet_ntop formats through the stdio machinery.
        char* end = text;
        for (std::size_t i = 1; i <= 4; ++i) {
            if (i > 1)
                *end++ = '.';
            end = std::to_chars(end, text + sizeof text, b[i]).ptr;
        }
        r.target.host.assign(text, end);
    } else if (b[0] == 0x04) {
        inet_ntop(AF_INET6, b.data() + 1, text, sizeof text);
        r.target.host = text;
    } else {
        r.target.host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
    }
    // The port is the last two bytes in all three forms.
    r.target.port = static_cast<std::uint16_t>((b[need - 2] << 8) | b[need - 1]);
    r.consumed = need;
    r.status = ParseStatus::Done;
    return r;
}

// `out` is written only on success, so a caller's value survives a refusal.
bool split_host_port(std::string_view text, Target& out) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits off the port; another one left in the host means an IPv6 literal
        // without brackets.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return false;  // a bare IPv6 literal is ambiguous
    }
    // Wider than 16 bits so that 65536 is seen as too large instead of wrapping to 0. The end
    // check refuses trailing text such as "80x".
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return false;
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace tolm::proxycore::proto
