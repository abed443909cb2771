// Byte layout (all integers little-endian):
//
//   magic    4 bytes  "TRST"
//   version  u8       1
//   then four sections, in this order: domain, domain_suffix, domain_keyword, ip_cidr
//     count  u32      number of entries in the section
//     name entry      u16 length, then that many bytes (printable ASCII 0x21..0x7e, at least one)
//     cidr entry      u8 family (4 or 6), 4 or 16 address bytes, u8 prefix length (<= 32 or <= 128)
//
// Nothing may follow the last section. The decoder refuses anything it would have to guess about: a wrong
// magic or version, a short read, an empty or non-printable name, a prefix out of range, host bits set.
#include "platform/ruleset/ruleset.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace tolm::ruleset {
namespace {

constexpr std::size_t kMaxName = 0xffff;

bool printable_name(std::string_view s) {
    if (s.empty() || s.size() > kMaxName)
        return false;
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

bool host_bits_zero(const Cidr& c) {
    std::size_t len = c.v6 ? 16 : 4;
    for (std::size_t i = 0; i < len; ++i) {
        int bit_start = static_cast<int>(i) * 8;
        int keep = std::clamp(static_cast<int>(c.prefix) - bit_start, 0, 8);
        std::uint8_t mask = keep == 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
        if ((c.addr[i] & ~mask) != 0)
            return false;
    }
    for (std::size_t i = len; i < 16; ++i) {
        if (c.addr[i] != 0)
            return false;
    }
    return true;
}

base::Result<void, Error> check_cidr(const Cidr& c, std::string_view where) {
    if (c.prefix > (c.v6 ? 128 : 32))
        return base::err(Error{ErrorCode::BadCidr, fmt::format("{}: prefix /{} too long", where, c.prefix)});
    if (!host_bits_zero(c))
        return base::err(
            Error{ErrorCode::BadCidr, fmt::format("{}: host bits set in {}", where, to_string(c))});
    return {};
}

constexpr const char* kSectionNames[] = {"domain", "domain_suffix", "domain_keyword", "ip_cidr"};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t left() const { return b_.size() - pos_; }
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (left() < n)
            return false;
        out = b_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool u8(std::uint8_t& v) {
        std::span<const std::uint8_t> s;
        if (!take(1, s))
            return false;
        v = s[0];
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::span<const std::uint8_t> s;
        if (!take(2, s))
            return false;
        v = static_cast<std::uint16_t>(s[0] | (s[1] << 8));
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::span<const std::uint8_t> s;
        if (!take(4, s))
            return false;
        v = std::uint32_t{s[0]} | (std::uint32_t{s[1]} << 8) | (std::uint32_t{s[2]} << 16) |
            (std::uint32_t{s[3]} << 24);
        return true;
    }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_names(std::vector<std::uint8_t>& out, const std::vector<std::string>& names) {
    put_u32(out, static_cast<std::uint32_t>(names.size()));
    for (const auto& n : names) {
        put_u16(out, static_cast<std::uint16_t>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
}

Error truncated(std::string_view what) {
    return Error{ErrorCode::Truncated, std::string(what)};
}

base::Result<std::vector<std::string>, Error> read_names(Reader& r, const char* section) {
    std::uint32_t count = 0;
    if (!r.u32(count))
        return base::err(truncated(fmt::format("{} count", section)));
    // Each name takes at least three bytes; a count beyond that is a lie, and trusting it would let a
    // corrupt file ask for gigabytes up front.
    if (count > r.left() / 3)
        return base::err(truncated(fmt::format("{} holds {} entries", section, count)));
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t len = 0;
        std::span<const std::uint8_t> bytes;
        if (!r.u16(len) || !r.take(len, bytes))
            return base::err(truncated(fmt::format("{} entry {}", section, i)));
        std::string name(bytes.begin(), bytes.end());
        if (!printable_name(name))
            return base::err(Error{ErrorCode::BadEntry,
                                   fmt::format("{} entry {} is empty or not printable ASCII", section, i)});
        names.push_back(std::move(name));
    }
    return names;
}

base::Result<std::vector<Cidr>, Error> read_cidrs(Reader& r) {
    std::uint32_t count = 0;
    if (!r.u32(count))
        return base::err(truncated("ip_cidr count"));
    if (count > r.left() / 6)
        return base::err(truncated(fmt::format("ip_cidr holds {} entries", count)));
    std::vector<Cidr> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string where = fmt::format("ip_cidr entry {}", i);
        std::uint8_t family = 0;
        if (!r.u8(family))
            return base::err(truncated(where));
        if (family != 4 && family != 6)
            return base::err(Error{ErrorCode::BadCidr, fmt::format("{}: address family {}", where, family)});
        Cidr c;
        c.v6 = family == 6;
        std::span<const std::uint8_t> bytes;
        if (!r.take(c.v6 ? 16 : 4, bytes) || !r.u8(c.prefix))
            return base::err(truncated(where));
        std::copy(bytes.begin(), bytes.end(), c.addr.begin());
        if (auto ok = check_cidr(c, where); !ok)
            return base::err(std::move(ok).error());
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string_view display_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::BadMagic:
            return "not a rule-set file";
        case ErrorCode::UnsupportedVersion:
            return "unsupported rule-set version";
        case ErrorCode::Truncated:
            return "truncated file";
        case ErrorCode::TrailingBytes:
            return "unexpected bytes after the last section";
        case ErrorCode::BadEntry:
            return "bad entry";
        case ErrorCode::BadCidr:
            return "bad address block";
    }
    return "unknown error";
}

std::string Error::message() const {
    if (detail.empty())
        return std::string(display_text(code));
    return fmt::format("{}: {}", display_text(code), detail);
}

base::Result<void, Error> validate(const RuleSet& set) {
    const std::vector<std::string>* lists[] = {&set.domain, &set.domain_suffix, &set.domain_keyword};
    for (int s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < lists[s]->size(); ++i) {
            if (!printable_name((*lists[s])[i]))
                return base::err(Error{ErrorCode::BadEntry,
                                       fmt::format("{} entry {} is empty, too long or not printable ASCII",
                                                   kSectionNames[s], i)});
        }
    }
    for (std::size_t i = 0; i < set.ip_cidr.size(); ++i) {
        if (auto ok = check_cidr(set.ip_cidr[i], fmt::format("ip_cidr entry {}", i)); !ok)
            return ok;
    }
    return {};
}

std::vector<std::uint8_t> encode(const RuleSet& set) {
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    put_names(out, set.domain);
    put_names(out, set.domain_suffix);
    put_names(out, set.domain_keyword);
    put_u32(out, static_cast<std::uint32_t>(set.ip_cidr.size()));
    for (const auto& c : set.ip_cidr) {
        out.push_back(c.v6 ? 6 : 4);
        out.insert(out.end(), c.addr.begin(), c.addr.begin() + (c.v6 ? 16 : 4));
        out.push_back(c.prefix);
    }
    return out;
}

base::Result<RuleSet, Error> decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    std::span<const std::uint8_t> magic;
    if (!r.take(kMagic.size(), magic) || !std::equal(magic.begin(), magic.end(), kMagic.begin()))
        return base::err(Error{ErrorCode::BadMagic, ""});
    std::uint8_t version = 0;
    if (!r.u8(version))
        return base::err(truncated("version"));
    if (version != kVersion)
        return base::err(Error{ErrorCode::UnsupportedVersion,
                               fmt::format("{} (this build reads {})", version, static_cast<int>(kVersion))});
    RuleSet set;
    std::vector<std::string>* lists[] = {&set.domain, &set.domain_suffix, &set.domain_keyword};
    for (int s = 0; s < 3; ++s) {
        auto names = read_names(r, kSectionNames[s]);
        if (!names)
            return base::err(std::move(names).error());
        *lists[s] = std::move(names).value();
    }
    auto cidrs = read_cidrs(r);
    if (!cidrs)
        return base::err(std::move(cidrs).error());
    set.ip_cidr = std::move(cidrs).value();
    if (r.left() != 0)
        return base::err(Error{ErrorCode::TrailingBytes, fmt::format("{} bytes", r.left())});
    return set;
}

base::Result<Cidr, Error> parse_cidr(std::string_view text) {
    std::string addr_text(text);
    std::optional<int> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addr_text = std::string(text.substr(0, slash));
        std::string_view p = text.substr(slash + 1);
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
    if (p > max)
        return base::err(Error{ErrorCode::BadCidr, fmt::format("\"{}\": prefix too long", text)});
    c.prefix = static_cast<std::uint8_t>(p);
    if (!host_bits_zero(c))
        return base::err(Error{ErrorCode::BadCidr, fmt::format("\"{}\": host bits set", text)});
    return c;
}

std::string to_string(const Cidr& cidr) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(cidr.v6 ? AF_INET6 : AF_INET, cidr.addr.data(), buf, sizeof buf);
    return fmt::format("{}/{}", buf, cidr.prefix);
}

}  // namespace tolm::ruleset
