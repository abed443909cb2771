#include "tun/routes/routes.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/decimal.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun {

namespace {

namespace utf8 = base::utf8;

constexpr std::chrono::milliseconds kDevicePoll{150};

constexpr std::array<cidr::Ipv4Prefix, 8> kTakeover = {{
    {0x01000000u, 8},
    {0x02000000u, 7},
    {0x04000000u, 6},
    {0x08000000u, 5},
    {0x10000000u, 4},
    {0x20000000u, 3},
    {0x40000000u, 2},
    {0x80000000u, 1},
}};

Ipv4Range range_of(const cidr::Ipv4Prefix& p) {
    if (p.length == 0)
        return {0, 0xFFFFFFFFu};
    const std::uint32_t host = p.length >= 32 ? 0u : 0xFFFFFFFFu >> p.length;
    return {p.address & ~host, (p.address & ~host) | host};
}

std::optional<std::uint8_t> small_number(std::string_view text) {
    const auto value = base::parse_decimal(text, 255);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

// A netmask word: "0x" and hexadecimal digits (0 ones when they do not read), or a dotted mask (32 when it
// does not read); the length is the number of one bits either way.
std::uint8_t mask_length(std::string_view word) {
    if (word.starts_with("0x")) {
        const auto value = base::parse_hex(word.substr(2), 0xFFFFFFFFu);
        return value ? static_cast<std::uint8_t>(std::popcount(*value)) : 0;
    }
    const auto mask = cidr::parse_ipv4(word);
    return mask ? static_cast<std::uint8_t>(std::popcount(*mask)) : 32;
}

// The length set by the words after the address: "netmask M" (IPv4 only) and "prefixlen N"; the last one
// that reads wins.
std::uint8_t length_from(const std::vector<std::string_view>& words, std::uint8_t length, bool v4) {
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (v4 && words[i] == "netmask") {
            length = mask_length(words[i + 1]);
        } else if (words[i] == "prefixlen") {
            if (auto n = small_number(words[i + 1]))
                length = *n;
        }
    }
    return length;
}

// The range a netstat destination covers: "default", or up to four dotted octets (missing ones 0) with an
// optional "/n" (without it, 8 bits per octet given).
std::optional<Ipv4Range> destination_range(std::string_view destination) {
    if (destination == "default")
        return Ipv4Range{0, 0xFFFFFFFFu};
    const std::size_t slash = destination.find('/');
    std::optional<std::uint8_t> length;
    if (slash != std::string_view::npos) {
        length = small_number(utf8::trim(destination.substr(slash + 1)));
        if (!length)
            return std::nullopt;
    }
    std::string_view rest = destination.substr(0, slash);
    std::uint32_t address = 0;
    int octets = 0;
    while (true) {
        const std::size_t dot = rest.find('.');
        const auto octet = small_number(utf8::trim(rest.substr(0, dot)));
        if (!octet || octets == 4)
            return std::nullopt;
        address |= static_cast<std::uint32_t>(*octet) << (24 - 8 * octets);
        ++octets;
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    const std::uint8_t bits = length.value_or(static_cast<std::uint8_t>(8 * octets));
    if (bits > 32)
        return std::nullopt;
    return range_of(cidr::Ipv4Prefix{address, bits});
}

// Whether the line's fourth column is `tun`; its first column in `destination`.
bool on_interface(std::string_view line, std::string_view tun, std::string_view& destination) {
    const auto columns = utf8::split_whitespace(line);
    if (columns.size() < 4 || columns[3] != tun)
        return false;
    destination = columns[0];
    return true;
}

// `ranges` sorted and merged where they touch or overlap.
std::vector<Ipv4Range> merged(std::vector<Ipv4Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Ipv4Range& a, const Ipv4Range& b) {
        return a.first != b.first ? a.first < b.first : a.last < b.last;
    });
    std::vector<Ipv4Range> out;
    for (const Ipv4Range& r : ranges) {
        if (!out.empty()) {
            const std::uint32_t next = out.back().last == 0xFFFFFFFFu ? out.back().last : out.back().last + 1;
            if (r.first <= next) {
                out.back().last = std::max(out.back().last, r.last);
                continue;
            }
        }
        out.push_back(r);
    }
    return out;
}

bool is_v4_in(const IpAddress& a, std::uint32_t network, int bits) {
    const std::uint32_t value = (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
                                (std::uint32_t{a.bytes[2]} << 8) | a.bytes[3];
    const Ipv4Range r = range_of(cidr::Ipv4Prefix{network, static_cast<std::uint8_t>(bits)});
    return r.first <= value && value <= r.last;
}

// The address with the bits after `length` cleared.
IpAddress network_of(IpAddress a, unsigned length) {
    const unsigned total = a.v6 ? 128 : 32;
    if (length >= total)
        return a;
    for (unsigned bit = length; bit < total; ++bit)
        a.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return a;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string s(text);
    if (s.find('\0') != std::string::npos)
        return std::nullopt;
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1)
        return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1)
        return a;
    return std::nullopt;
}

std::string IpAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
    return out;
}

std::vector<LocalAddr> parse_addresses(std::string_view output) {
    std::vector<LocalAddr> out;
    std::string current;
    for (const std::string_view raw : base::lines_of(output)) {
        if (raw.empty() || utf8::whitespace_at(raw, 0) == 0) {
            current = std::string(utf8::trim(raw.substr(0, raw.find(':'))));
            continue;
        }
        const std::string_view line = utf8::trim(raw);
        const bool v4 = line.starts_with("inet ");
        if (!v4 && !line.starts_with("inet6 "))
            continue;
        const auto words = utf8::split_whitespace(line);
        if (words.size() < 2)
            continue;
        std::string_view word = words[1];
        if (!v4)
            word = word.substr(0, word.find('%'));
        auto address = IpAddress::parse(word);
        if (!address || address->v6 == v4)
            continue;
        out.push_back(LocalAddr{current, *address, length_from(words, v4 ? 32 : 128, v4)});
    }
    return out;
}

netcfg::Outcome<std::vector<LocalAddr>> try_collect() {
    auto out = netcfg::run(netcfg::kIfconfig, {"-a"});
    if (!out)
        return base::err(std::move(out).error());
    return parse_addresses(*out);
}

std::vector<LocalAddr> collect() {
    auto found = try_collect();
    return found ? std::move(*found) : std::vector<LocalAddr>{};
}

std::optional<std::string> device_name(const std::vector<LocalAddr>& addresses) {
    const std::string_view tun = identity::tun_address_macos();
    const std::string_view wanted = tun.substr(0, tun.find('/'));
    for (const LocalAddr& a : addresses) {
        if (a.address.text() == wanted)
            return a.interface;
    }
    return std::nullopt;
}

std::optional<std::string> wait_until_device_up(std::chrono::milliseconds limit,
                                                const base::CancellationToken& token) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto name = device_name(collect()))
            return name;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || token.is_cancelled())
            return std::nullopt;
        (void)base::sleep_for(
            token, std::min<std::chrono::milliseconds>(
                       kDevicePoll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
}

std::vector<std::string> subnets(const std::vector<LocalAddr>& addresses) {
    std::vector<std::string> out;
    for (const LocalAddr& a : addresses) {
        if (a.prefix_length == 0)
            continue;
        const IpAddress& ip = a.address;
        if (!ip.v6) {
            const bool any = ip.bytes[0] == 0 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 0;
            const bool broadcast =
                ip.bytes[0] == 255 && ip.bytes[1] == 255 && ip.bytes[2] == 255 && ip.bytes[3] == 255;
            if (any || broadcast || is_v4_in(ip, 0x7F000000u, 8) || is_v4_in(ip, 0xA9FE0000u, 16))
                continue;
        } else {
            const IpAddress unspecified{true, {}};
            IpAddress loopback{true, {}};
            loopback.bytes[15] = 1;
            const bool link_local = ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80;
            if (ip == unspecified || ip == loopback || link_local)
                continue;
        }
        const std::string text =
            fmt::format("{}/{}", network_of(ip, a.prefix_length).text(), a.prefix_length);
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
    return out;
}

std::vector<std::string> excludes(const std::vector<std::string>& first,
                                  const std::vector<std::string>& second) {
    std::vector<std::string> out;
    auto add = [&](std::string_view text) {
        text = utf8::trim(text);
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    };
    for (const char* text : kBuiltinExcludes)
        add(text);
    for (const auto& text : first)
        add(text);
    for (const auto& text : second)
        add(text);
    return out;
}

std::vector<Ipv4Range> expected_takeover_ranges(const std::vector<std::string>& exclude_texts) {
    std::vector<Ipv4Range> ranges;
    for (const auto& p : kTakeover)
        ranges.push_back(range_of(p));
    for (const auto& text : exclude_texts) {
        const auto prefix = cidr::parse(text);
        if (!prefix)
            continue;
        const Ipv4Range x = range_of(*prefix);
        std::vector<Ipv4Range> next;
        for (const Ipv4Range& r : ranges) {
            if (r.last < x.first || x.last < r.first) {
                next.push_back(r);
                continue;
            }
            if (r.first < x.first)
                next.push_back({r.first, x.first - 1});
            if (x.last < r.last)
                next.push_back({x.last + 1, r.last});
        }
        ranges = std::move(next);
    }
    if (ranges.size() >= 2) {
        std::sort(ranges.begin(), ranges.end(), [](const Ipv4Range& a, const Ipv4Range& b) {
            return a.first != b.first ? a.first < b.first : a.last < b.last;
        });
    }
    return ranges;
}

std::vector<std::string> missing_in_table(std::string_view netstat_output, const std::string& tun,
                                          const std::vector<std::string>& exclude_texts) {
    const std::vector<Ipv4Range> expected = expected_takeover_ranges(exclude_texts);
    std::vector<Ipv4Range> covered;
    for (const std::string_view line : base::lines_of(netstat_output)) {
        std::string_view destination;
        if (!on_interface(line, tun, destination))
            continue;
        if (auto r = destination_range(destination))
            covered.push_back(*r);
    }
    covered = merged(std::move(covered));
    std::vector<std::string> missing;
    for (const Ipv4Range& want : expected) {
        std::uint64_t cursor = want.first;
        for (const Ipv4Range& have : covered) {
            if (have.last < cursor || have.first > want.last)
                continue;
            if (have.first > cursor) {
                for (const auto& p : range_prefixes(static_cast<std::uint32_t>(cursor), have.first - 1))
                    missing.push_back(describe_prefix(p));
            }
            cursor = std::uint64_t{have.last} + 1;
            if (cursor > want.last)
                break;
        }
        if (cursor <= want.last) {
            for (const auto& p : range_prefixes(static_cast<std::uint32_t>(cursor), want.last))
                missing.push_back(describe_prefix(p));
        }
    }
    return missing;
}

netcfg::Outcome<std::vector<std::string>> missing_takeover(const std::string& tun,
                                                           const std::vector<std::string>& exclude_texts) {
    auto out = netcfg::run(netcfg::kNetstat, {"-rn", "-f", "inet"});
    if (!out)
        return base::err(std::move(out).error());
    return missing_in_table(*out, tun, exclude_texts);
}

bool routes_left_in(std::string_view netstat_output, const std::string& tun) {
    for (const std::string_view line : base::lines_of(netstat_output)) {
        std::string_view destination;
        if (on_interface(line, tun, destination))
            return true;
    }
    return false;
}

netcfg::Outcome<bool> routes_left(const std::string& tun) {
    auto out = netcfg::run(netcfg::kNetstat, {"-rn", "-f", "inet"});
    if (!out)
        return base::err(std::move(out).error());
    return routes_left_in(*out, tun);
}

std::vector<cidr::Ipv4Prefix> range_prefixes(std::uint32_t first, std::uint32_t last) {
    std::vector<cidr::Ipv4Prefix> out;
    std::uint64_t c = first;
    while (c <= last) {
        const int zeros = c == 0 ? 32 : std::countr_zero(static_cast<std::uint32_t>(c));
        const std::uint64_t size = std::uint64_t{last} - c + 1;
        const int fits = std::bit_width(size) - 1;
        const int k = std::min(zeros, fits);
        out.push_back(cidr::Ipv4Prefix{static_cast<std::uint32_t>(c), static_cast<std::uint8_t>(32 - k)});
        c += std::uint64_t{1} << k;
    }
    return out;
}

std::string describe_prefix(const cidr::Ipv4Prefix& prefix) {
    const std::uint32_t a = prefix.address;
    return fmt::format("{}.{}.{}.{}/{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, prefix.length);
}

}  // namespace tolm::tun
