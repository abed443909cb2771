/*
 * Turns text into checked addresses, blocks and rule sets, and codes into the words shown for
 * them. parse_source() splits its input into lines, hands address blocks to parse_cidr() and
 * passes the finished set through validate(), so a set it returns has met the same checks as one
 * built by hand and given to validate(). Both ways to a block share one test that no bit beyond
 * the prefix is set. Problems in the input are returned as an Error with a code and a detail, and
 * the first one found ends the work.
 */
#include "platform/ruleset/ruleset.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "platform/ruleset/layout.hpp"

namespace tolm::ruleset {
namespace {

bool host_bits_zero(const Cidr& c) {
    std::size_t len = c.v6 ? 16 : 4;
    for (std::size_t i = 0; i < len; ++i) {
        int bit_start = static_cast<int>(i) * 8;
        int keep = std::clamp(static_cast<int>(c.prefix) - bit_start, 0, 8);
        std::uint8_t mask = keep == 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
        if ((c.addr[i] & ~mask) != 0)
            return false;
    }
    // An IPv4 address uses the first four bytes. The other twelve must be zero, so that one block
    // has one stored form.
    for (std::size_t i = len; i < 16; ++i) {
        if (c.addr[i] != 0)
            return false;
    }
    return true;
}

base::Result<void, Error> check_cidr(const Cidr& c, std::string_view where) {
    // Must come before the host bits: with an IPv4 prefix of 40 every byte would count as fully
    // kept, and any address would pass.
    if (c.prefix > (c.v6 ? 128 : 32))
        return base::err(Error{ErrorCode::BadCidr, fmt::format("{}: prefix /{} too long", where, c.prefix)});
    if (!host_bits_zero(c))
        return base::err(
            Error{ErrorCode::BadCidr, fmt::format("{}: host bits set in {}", where, to_string(c))});
    return {};
}

// Looked-up names are in lower case, so an entry with an upper-case letter would never match.
bool usable_name(std::string_view s) {
    // Leaving out control characters also keeps '\r' and '\n' out of entries, which mark suffixes
    // in the stored keys.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return c >= 0x21 && c <= 0x7e && !(c >= 'A' && c <= 'Z');
    });
}

// Returns a view into its argument. Stripping '\r' makes lines ending in "\r\n" read like those
// ending in "\n".
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

namespace detail {

std::string_view item_name(std::uint8_t code) {
    // Indexed by the code, so the order must follow the values of Item. The array is static, and
    // the views handed out stay valid.
    static constexpr std::string_view kNames[] = {
        "query_type",
        "network",
        "domain",
        "domain_keyword",
        "domain_regex",
        "source_ip_cidr",
        "ip_cidr",
        "source_port",
        "source_port_range",
        "port",
        "port_range",
        "process_name",
        "process_path",
        "package_name",
        "wifi_ssid",
        "wifi_bssid",
        "adguard_domain",
        "process_path_regex",
        "network_type",
        "network_is_expensive",
        "network_is_constrained",
        "interface_address",
        "default_interface_address",
    };
    return code < std::size(kNames) ? kNames[code] : std::string_view();
}

}  // namespace detail

std::string_view display_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::BadMagic:
            return "not a rule-set file";
        case ErrorCode::UnsupportedVersion:
            return "unsupported rule-set version";
        case ErrorCode::BadCompression:
            return "bad compressed body";
        case ErrorCode::TooLarge:
            return "rule set too large";
        case ErrorCode::Truncated:
            return "truncated file";
        case ErrorCode::TrailingBytes:
            return "unexpected bytes at the end";
        case ErrorCode::BadRule:
            return "bad rule";
        case ErrorCode::BadItem:
            return "bad rule item";
        case ErrorCode::UnsupportedItem:
            return "unsupported rule item";
        case ErrorCode::BadEntry:
            return "bad entry";
        case ErrorCode::BadCidr:
            return "bad address block";
    }
    return "unknown error";
}

// With a detail: "bad address block: ..."; without one, the text of the code alone and no dangling
// colon.
std::string Error::message() const {
    if (detail.empty())
        return std::string(display_text(code));
    return fmt::format("{}: {}", display_text(code), detail);
}

std::optional<Address> parse_address(std::string_view text) {
    // inet_pton() needs a terminated string, which a view does not promise.
    const std::string s(text);
    Address a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1)
        return a;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1)
        return std::nullopt;
    a.v6 = true;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, a.bytes.begin())) {
        std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        a.v6 = false;
    }
    return a;
}

// Stops at the first bad entry and names its list and its index, counted from 0. An empty keyword
// has to be refused here, as it would be found in every name.
base::Result<void, Error> validate(const RuleSet& set) {
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"domain", &set.domain},
        {"domain_suffix", &set.domain_suffix},
        {"domain_keyword", &set.domain_keyword}};
    for (const auto& [name, list] : lists) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (!usable_name((*list)[i]))
                return base::err(Error{ErrorCode::BadEntry,
                                       fmt::format("{} entry {} (\"{}\") is empty, not printable ASCII or "
                                                   "has an upper-case letter",
                                                   name, i, (*list)[i])});
        }
    }
    for (std::size_t i = 0; i < set.ip_cidr.size(); ++i) {
        if (auto ok = check_cidr(set.ip_cidr[i], fmt::format("ip_cidr entry {}", i)); !ok)
            return ok;
    }
    return {};
}

base::Result<RuleSet, Error> parse_source(std::string_view text) {
    RuleSet set;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline the rest of the text was the last line, and emptying `text` ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before blank and comment lines are skipped, so messages give the line's place in
        // the text.
        ++number;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        // The first colon splits the line, so an IPv6 value keeps its own: "cidr: 2001:db8::/32"
        // has the value "2001:db8::/32".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return base::err(Error{ErrorCode::BadEntry, fmt::format("line {}: no kind", number)});
        const std::string_view kind = line.substr(0, colon);
        const std::string value(trim(line.substr(colon + 1)));
        if (kind == "domain") {
            set.domain.push_back(value);
        } else if (kind == "suffix") {
            set.domain_suffix.push_back(value);
        } else if (kind == "keyword") {
            set.domain_keyword.push_back(value);
        } else if (kind == "cidr") {
            auto cidr = parse_cidr(value);
            if (!cidr)
                return base::err(
                    Error{cidr.error().code, fmt::format("line {}: {}", number, cidr.error().detail)});
            set.ip_cidr.push_back(*cidr);
        } else {
            return base::err(
                Error{ErrorCode::BadEntry, fmt::format("line {}: unknown kind {}", number, kind)});
        }
    }
    // Names are checked only here, so "domain:" with nothing after it passes the loop and is
    // refused now, reported by entry and not by line.
    if (auto ok = validate(set); !ok)
        return base::err(std::move(ok).error());
    return set;
}

base::Result<Cidr, Error> parse_cidr(std::string_view text) {
    std::string addr_text(text);
    std::optional<int> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addr_text = std::string(text.substr(0, slash));
        std::string_view p = text.substr(slash + 1);
        // At most three digits, so std::stoi() cannot overflow; "/", "/-1" and "/+8" are refused.
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos)
            return base::err(Error{ErrorCode::BadCidr, fmt::format("\"{}\": bad prefix length", text)});
        prefix = std::stoi(std::string(p));
    }
    Cidr c;
    if (inet_pton(AF_INET, addr_text.c_str(), c.addr.data()) == 1) {
        c.v6 = false;
    } else if (inet_pton(AF_INET6, addr_text.c_str(), c.addr.data()) == 1) {
        c.v6 = true;
    } else {
        return base::err(Error{ErrorCode::BadCidr, fmt::format("\"{}\": not an IP address", text)});
    }
    int max = c.v6 ? 128 : 32;
    int p = prefix.value_or(max);
    // Compared as an int before narrowing: 300 cut to eight bits would be 44 and could pass for an
    // IPv6 prefix.
    if (p > max)
        return base::err(Error{ErrorCode::BadCidr, fmt::format("\"{}\": prefix too long", text)});
    c.prefix = static_cast<std::uint8_t>(p);
    if (!host_bits_zero(c))
        return base::err(Error{ErrorCode::BadCidr, fmt::format("\"{}\": host bits set", text)});
    return c;
}

// Prints the address as stored, host bits included, which is what lets check_cidr() show the
// offending block.
std::string to_string(const Cidr& cidr) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(cidr.v6 ? AF_INET6 : AF_INET, cidr.addr.data(), buf, sizeof buf);
    return fmt::format("{}/{}", buf, cidr.prefix);
}

}  // namespace tolm::ruleset
