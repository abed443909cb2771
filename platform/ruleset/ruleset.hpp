// Rule-set files in the proxy core's binary layout ("SRS", a zlib body of rules): the source lists a data set
// writes them from, a writer, and a reader whose result matches connections. No I/O; the reader refuses
// anything it would have to guess about and never reads past what it was given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// One rule as a data set's source lists give it: it matches a host name or an address that any entry
// matches.
struct RuleSet {
    std::vector<std::string> domain;          // exact host names
    std::vector<std::string> domain_suffix;   // "example.com": the name and every name below it;
                                              // ".example.com": names below it only
    std::vector<std::string> domain_keyword;  // a substring of the host name
    std::vector<Cidr> ip_cidr;

    friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

// An IPv4 address in the first four bytes, or an IPv6 address.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
};

// An address literal; an IPv4-mapped IPv6 address comes back as the IPv4 address it carries.
std::optional<Address> parse_address(std::string_view text);

// What a rule set is asked about. Fields left empty are unknown, and a condition on an unknown field does
// not hold. The views must outlive the call.
struct Connection {
    std::string_view domain;                // the host name in lower case; empty for an address
    std::span<const Address> destinations;  // the destination's addresses (literal or looked up)
    std::optional<std::uint16_t> port;      // destination port
    std::string_view network;               // "tcp" or "udp"
};

enum class ErrorCode {
    BadMagic,
    UnsupportedVersion,
    BadCompression,
    TooLarge,
    Truncated,
    TrailingBytes,
    BadRule,
    BadItem,
    UnsupportedItem,
    BadEntry,
    BadCidr,
};

struct Error {
    ErrorCode code;
    std::string detail;

    // "<display text>: <detail>", e.g. "truncated file: rule 0, domain: labels".
    std::string message() const;
};

std::string_view display_text(ErrorCode code);

namespace detail {
struct Rules;
}

// A rule set ready to match: any of its rules matching is a match. Cheap to copy (the rules are shared and
// never change); a default-constructed one matches nothing.
class Matcher {
  public:
    Matcher();
    explicit Matcher(std::shared_ptr<const detail::Rules> rules);

    bool matches(const Connection& connection) const;
    // The name of the first rule item whose condition this matcher cannot judge ("process_name"): such a
    // condition never holds. Empty when it judges every item it holds.
    std::string_view unsupported_item() const;
    bool empty() const;

  private:
    std::shared_ptr<const detail::Rules> rules_;
};

// The file's first bytes, the versions this build reads and the one it writes, and the largest body it
// inflates.
inline constexpr std::array<std::uint8_t, 3> kMagic = {'S', 'R', 'S'};
inline constexpr std::uint8_t kOldestVersion = 1;
inline constexpr std::uint8_t kNewestVersion = 3;
inline constexpr std::uint8_t kWriteVersion = 2;
inline constexpr std::size_t kMaxBody = 64u << 20;

// Reads a whole file. Every rule item of versions 1 to 3 is read (and checked) or refused by its name.
base::Result<Matcher, Error> decode(std::span<const std::uint8_t> file);

// Entries that would not mean what they say once written (an empty name, a byte outside printable ASCII,
// an upper-case letter, which a looked-up name never has, a CIDR with host bits set) are refused here.
base::Result<void, Error> validate(const RuleSet& set);

// One rule of `set` in the layout of `version` (1 or 2): version 1 writes a suffix without a leading dot as
// the name and its dotted form, version 2 as one entry. An empty set is written as no rule at all, which
// matches nothing. Call validate() first.
std::vector<std::uint8_t> encode(const RuleSet& set, std::uint8_t version = kWriteVersion);

// The same rule matched in memory, without a file: entries are taken as they are.
Matcher compile(const RuleSet& set);

// A source list: one "kind:value" a line, kinds "domain", "suffix", "keyword" and "cidr"; "#" starts a
// comment and blank lines are skipped. The result is validated.
base::Result<RuleSet, Error> parse_source(std::string_view text);

// "10.0.0.0/8", "fd00::/8"; a bare address means the single host. Host bits must be zero.
base::Result<Cidr, Error> parse_cidr(std::string_view text);
std::string to_string(const Cidr& cidr);

}  // namespace tolm::ruleset
