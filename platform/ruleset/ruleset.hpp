// The compact rule-set file that the rules data set ships and the proxy core reads: a pure encoder and a
// strict decoder, no I/O. One file holds four lists; matching them against a connection is the reader's
// business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::ruleset {

// An address block. `addr` holds 4 (IPv4) or 16 (IPv6) significant bytes, host bits already zero.
struct Cidr {
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{};
    std::uint8_t prefix = 0;

    friend bool operator==(const Cidr&, const Cidr&) = default;
};

struct RuleSet {
    std::vector<std::string> domain;          // exact host names
    std::vector<std::string> domain_suffix;   // the name itself or any name below it
    std::vector<std::string> domain_keyword;  // a substring of the host name
    std::vector<Cidr> ip_cidr;

    friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

enum class ErrorCode {
    BadMagic,
    UnsupportedVersion,
    Truncated,
    TrailingBytes,
    BadEntry,
    BadCidr,
};

struct Error {
    ErrorCode code;
    std::string detail;

    // "<display text>: <detail>", e.g. "truncated file: domain_suffix entry 3".
    std::string message() const;
};

std::string_view display_text(ErrorCode code);

// The file's first bytes, and the only layout version this build reads.
inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'R', 'S', 'T'};
inline constexpr std::uint8_t kVersion = 1;

// Entries that decode() would refuse (an empty name, a byte outside printable ASCII, a name longer than
// 65535 bytes, a CIDR with host bits set) are refused here too, so that a tool never writes a file the core
// cannot read.
base::Result<void, Error> validate(const RuleSet& set);

// Writes `set` as given (order kept, duplicates kept). Call validate() first: an invalid set encodes into
// bytes that decode() refuses.
std::vector<std::uint8_t> encode(const RuleSet& set);

base::Result<RuleSet, Error> decode(std::span<const std::uint8_t> bytes);

// "10.0.0.0/8", "fd00::/8"; a bare address means the single host. Host bits must be zero.
base::Result<Cidr, Error> parse_cidr(std::string_view text);
std::string to_string(const Cidr& cidr);

}  // namespace tolm::ruleset
