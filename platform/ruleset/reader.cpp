// Reading a rule-set file: the header, the zlib body (inflated up to kMaxBody), then the rules. Every length
// is checked against the bytes left before anything is taken, what is kept is charged against a memory
// budget before it is allocated (a few body bytes can stand for a large record, and a compressed body of
// zeros is small), logical rules nest at most kMaxDepth deep, and the whole file must be used: a reader
// that stops early or reads on would take a damaged file for a smaller set.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/ruleset/layout.hpp"

namespace tolm::ruleset {
namespace {

using namespace detail;

// Top-level rules are at depth 0, so a rule at depth 32 is still read and one at 33 is refused.
// This bounds the recursion of Reader::rule() and, later, of the matcher over the same rules.
constexpr int kMaxDepth = 32;
// What the rules read from one file may take in memory, and what a compiled expression is counted as on top
// of its text.
constexpr std::size_t kMaxKept = kMaxBody;
// An expression of 100 bytes is charged 2048 + 8 * 100 = 2848 bytes, on top of the string it was
// read into.
constexpr std::size_t kExpressionCost = 2048;

// Carries an error from any depth of the parsing code straight to decode(), which turns it into a
// result; the readers in between need no checks after each call.
struct Failure {
    Error error;
};

[[noreturn]] void fail(ErrorCode code, std::string detail) {
    throw Failure{Error{code, std::move(detail)}};
}

// Doubles the output buffer and calls inflate() again until zlib reports the end of the stream,
// which it does only after the stream's checksum has fitted.
std::vector<std::uint8_t> inflate_body(std::span<const std::uint8_t> in) {
    // zlib counts input in a uInt, so a longer body would lose its high bits in the cast below.
    if (in.size() > std::numeric_limits<uInt>::max())
        fail(ErrorCode::TooLarge, fmt::format("{} compressed bytes", in.size()));
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        fail(ErrorCode::BadCompression, "zlib did not start");
    // Frees zlib's state on every way out, the exceptions of fail() included. It is set up only
    // after inflateInit() has succeeded.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    // One byte more than the cap: a body that fills it is too large.
    std::vector<std::uint8_t> out(std::clamp<std::size_t>(in.size() * 4, 4096, kMaxBody + 1));
    std::size_t produced = 0;
    for (;;) {
        // resize() may have moved the buffer, so the output pointer is worked out afresh in each
        // round.
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only says that no progress was possible, for lack of input or of room; the
        // next check tells the two apart. A stream that asks for a preset dictionary fails here.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            fail(ErrorCode::BadCompression, zs.msg != nullptr ? zs.msg : fmt::format("zlib error {}", rc));
        // Room left over without the end of the stream means that the input ran out.
        if (zs.avail_out != 0)
            fail(ErrorCode::Truncated, "the compressed body ends early");
        // The buffer is full here. Its size passes kMaxBody only at kMaxBody + 1, so a body of
        // exactly kMaxBody bytes never fills the largest buffer and is accepted.
        if (out.size() > kMaxBody)
            fail(ErrorCode::TooLarge, fmt::format("the body inflates to more than {} bytes", kMaxBody));
        out.resize(std::min(out.size() * 2, kMaxBody + 1));
    }
    // The stream can also end exactly on the extra byte, and the loop is then left before its own
    // size check.
    if (produced > kMaxBody)
        fail(ErrorCode::TooLarge, fmt::format("the body inflates to more than {} bytes", kMaxBody));
    if (zs.avail_in != 0)
        fail(ErrorCode::TrailingBytes, fmt::format("{} bytes after the compressed body", zs.avail_in));
    out.resize(produced);
    return out;
}

// Accepts "from:to", ":to" and "from:".
std::optional<PortRange> parse_port_range(std::string_view text) {
    // "80:" gives 80 to 65535, ":1024" gives 0 to 1024 and ":" every port. "80" without a colon is
    // refused, and so is "90:80".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto number = [](std::string_view digits, std::uint16_t empty) -> std::optional<std::uint16_t> {
        if (digits.empty())
            return empty;
        // At most five digits keeps std::stoul() from throwing on overflow, and the digit check
        // refuses signs, spaces and a second colon.
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const unsigned long v = std::stoul(std::string(digits));
        if (v > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(v);
    };
    auto from = number(text.substr(0, colon), 0);
    auto to = number(text.substr(colon + 1), 65535);
    if (!from || !to || *from > *to)
        return std::nullopt;
    return PortRange{*from, *to};
}

// A cursor over the inflated body. All reads go through take(), so none can pass the end, and a
// failure at any level leaves by exception. One object reads one body once: position and memory
// budget are not reset.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> body) : b_(body) {}

    std::vector<Rule> rules() {
        const std::size_t n = count("rule count", 1);
        charge(n, sizeof(Rule));
        std::vector<Rule> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            path_.push_back(i);
            out.push_back(rule(0));
            path_.pop_back();
        }
        if (left() != 0)
            fail(ErrorCode::TrailingBytes, fmt::format("{} bytes after the last rule", left()));
        return out;
    }

  private:
    std::size_t left() const { return b_.size() - pos_; }

    // Dividing the budget avoids the product n * each, which could wrap for a large n; after the
    // check the product is known to fit. Callers pass a nonzero `each`.
    void charge(std::size_t n, std::size_t each) {
        if (n > kept_left_ / each)
            fail(ErrorCode::TooLarge,
                 fmt::format("the rules would take more than {} bytes in memory", kMaxKept));
        kept_left_ -= n * each;
    }

    // Puts the place in front of the reason: a bad expression in the first sub-rule of the second
    // rule reads "rule 1.0, domain_regex: ...", counted from 0. Outside any rule there is no
    // prefix.
    [[noreturn]] void fail(ErrorCode code, std::string_view what) const {
        std::string where;
        if (!path_.empty())
            where = fmt::format("rule {}", fmt::join(path_, "."));
        if (item_ != kEndOfRule)
            where += fmt::format(", {}", item_name(item_));
        ruleset::fail(code, where.empty() ? std::string(what) : fmt::format("{}: {}", where, what));
    }

    std::span<const std::uint8_t> take(std::size_t n, std::string_view what) {
        if (left() < n)
            fail(ErrorCode::Truncated, what);
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::uint8_t u8(std::string_view what) { return take(1, what)[0]; }
    // Big-endian: the first byte ends up in the highest eight bits.
    std::uint64_t u64(std::string_view what) {
        std::uint64_t v = 0;
        for (std::uint8_t byte : take(8, what))
            v = (v << 8) | byte;
        return v;
    }
    // Seven bits per byte, lowest group first, the high bit meaning that more follow: 0xAC 0x02 is
    // 44 + (2 << 7) = 300.
    std::uint64_t uvarint(std::string_view what) {
        std::uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t byte = u8(what);
            // The tenth byte has room for bit 63 alone. Anything above 1, a continuation bit
            // included, is refused, so the loop also ends here at the latest.
            if (shift == 63 && byte > 1)
                fail(ErrorCode::BadRule, fmt::format("{}: a number longer than 64 bits", what));
            v |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0)
                return v;
        }
    }
    // A count of entries that take at least `each` bytes: more than the bytes left can hold is a lie, and
    // trusting it would size an allocation by it.
    std::size_t count(std::string_view what, std::size_t each) {
        const std::uint64_t n = uvarint(what);
        if (n > left() / each)
            fail(ErrorCode::Truncated, fmt::format("{}: {} entries", what, n));
        return static_cast<std::size_t>(n);
    }
    // Only 0 and 1 are taken; another value points to damage or a misread position, and must not
    // pass as true.
    bool flag(std::string_view what) {
        const std::uint8_t v = u8(what);
        if (v > 1)
            fail(ErrorCode::BadRule, fmt::format("{} byte {}", what, v));
        return v == 1;
    }
    std::string string(std::string_view what) {
        const std::size_t n = count(what, 1);
        auto s = take(n, what);
        return std::string(s.begin(), s.end());
    }
    // Kept strings; skip_strings() walks over a list that is not kept.
    std::vector<std::string> strings(std::string_view what) {
        const std::size_t n = count(what, 1);
        charge(n, sizeof(std::string));
        std::vector<std::string> out(n);
        for (auto& s : out) {
            s = string(what);
            charge(s.size(), 1);
        }
        return out;
    }
    // Moves past the strings without copying them, so nothing is charged to the budget.
    void skip_strings(std::string_view what) {
        for (std::size_t n = count(what, 1); n > 0; --n)
            (void)take(count(what, 1), what);
    }
    std::vector<std::uint16_t> u16s(std::string_view what) {
        const std::size_t n = count(what, 2);
        charge(n, sizeof(std::uint16_t));
        std::vector<std::uint16_t> out(n);
        for (auto& v : out) {
            auto b = take(2, what);
            v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
        }
        return out;
    }

    // Reads one rule and, for a logical one, its sub-rules by recursion. A default rule is a run
    // of items closed by kEndOfRule; both kinds end with the invert byte.
    Rule rule(int depth) {
        if (depth > kMaxDepth)
            fail(ErrorCode::BadRule, fmt::format("logical rules nested deeper than {}", kMaxDepth));
        Rule r;
        const std::uint8_t type = u8("rule type");
        if (type == 0) {
            for (std::uint8_t code = u8("item type"); code != kEndOfRule; code = u8("item type")) {
                // A second copy of an item would overwrite the values of the first. Codes from 32
                // up have no bit in `items`, and shifting by them would be undefined; item()
                // refuses them.
                if (code < 32 && r.has(code))
                    fail(ErrorCode::BadItem, fmt::format("{} appears twice", item_name(code)));
                // Set only while the item is being read, so that fail() names it. The duplicate
                // check comes before, as its message already holds the name.
                item_ = code;
                item(r, code);
                item_ = kEndOfRule;
            }
        } else if (type == 1) {
            r.logical = true;
            const std::uint8_t mode = u8("logical mode");
            if (mode > 1)
                fail(ErrorCode::BadRule, fmt::format("logical mode {}", mode));
            r.any_of = mode == 1;
            const std::size_t n = count("sub-rule count", 2);
            charge(n, sizeof(Rule));
            r.rules.resize(n);
            for (std::size_t i = 0; i < r.rules.size(); ++i) {
                // Keeps the path in step with the recursion. It is not unwound when rule() throws,
                // which is harmless as the reader is given up then.
                path_.push_back(i);
                r.rules[i] = rule(depth + 1);
                path_.pop_back();
            }
        } else {
            fail(ErrorCode::BadRule, fmt::format("rule type {}", type));
        }
        r.invert = flag("invert");
        return r;
    }

    // Reads the values of one item. Even an item that cannot be judged has to be walked over
    // exactly, as items carry no overall length to skip by; a wrong step would shift everything
    // after it.
    void item(Rule& r, std::uint8_t code) {
        bool judged = true;
        switch (code) {
            case kNetwork:
                r.networks = strings("networks");
                break;
            case kDomain:
                r.domain = std::make_unique<Trie>(trie());
                break;
            case kDomainKeyword:
                r.keywords = strings("keywords");
                break;
            case kDomainRegex:
                for (auto& text : strings("expressions")) {
                    // Charged before compiling, so a long list of expressions stops at the budget
                    // and not after the memory is taken.
                    charge(1, kExpressionCost + 8 * text.size());
                    RE2::Options options;
                    // RE2 would otherwise write a bad pattern to its log; the reason goes into the
                    // error instead.
                    options.set_log_errors(false);
                    auto re = std::make_unique<RE2>(text, options);
                    if (!re->ok())
                        fail(ErrorCode::BadItem, fmt::format("\"{}\": {}", text, re->error()));
                    r.regexes.push_back(std::move(re));
                }
                break;
            case kIpCidr:
                r.ip = ip_set();
                break;
            case kPort:
                r.ports = u16s("ports");
                break;
            case kPortRange:
                r.port_ranges = port_ranges();
                break;
            case kSourceIpCidr:
                (void)ip_set();
                judged = false;
                break;
            case kSourcePortRange:
                (void)port_ranges();
                judged = false;
                break;
            case kQueryType:
            case kSourcePort:
                (void)take(2 * count("values", 2), "values");
                judged = false;
                break;
            case kProcessName:
            case kProcessPath:
            case kPackageName:
            case kWifiSsid:
            case kWifiBssid:
            case kProcessPathRegex:
                skip_strings("values");
                judged = false;
                break;
            case kNetworkType:
                (void)take(count("values", 1), "values");
                judged = false;
                break;
            // These have no values: the code alone is the item, and nothing is consumed.
            case kNetworkIsExpensive:
            case kNetworkIsConstrained:
                judged = false;
                break;
            case kAdguardDomain:
                // fail() does not return, so no break is needed and no bit is set for the item.
                fail(ErrorCode::UnsupportedItem, "this build does not read it");
            case kInterfaceAddress:
            case kDefaultInterfaceAddress:
                fail(ErrorCode::UnsupportedItem, "an item of version 4");
            default:
                // An unknown code has no name to show, so the message gives its number.
                item_ = kEndOfRule;
                fail(ErrorCode::UnsupportedItem, fmt::format("unknown item type {}", code));
        }
        // Codes that get here are below 32, the others having failed in the switch. The first item
        // that cannot be judged is kept for Matcher::unsupported_item(); later ones do not replace
        // it.
        r.items |= std::uint32_t{1} << code;
        if (!judged && r.first_unsupported == kEndOfRule)
            r.first_unsupported = code;
    }

    std::vector<PortRange> port_ranges() {
        std::vector<PortRange> out;
        for (const auto& text : strings("ranges")) {
            auto range = parse_port_range(text);
            if (!range)
                fail(ErrorCode::BadItem, fmt::format("\"{}\" is not a port range", text));
            out.push_back(*range);
        }
        return out;
    }

    // The trie comes as its three arrays, each with its own count, and is not rebuilt from keys.
    // Trie::adopt() decides whether they fit together.
    Trie trie() {
        if (const std::uint8_t layout = u8("layout"); layout != 0)
            fail(ErrorCode::BadItem, fmt::format("layout {}", layout));
        // The words twice over: the rank and select samples built over them take up to half as much again.
        auto words = [&](std::string_view what) {
            const std::size_t n = count(what, 8);
            charge(n, 2 * sizeof(std::uint64_t));
            std::vector<std::uint64_t> out(n);
            for (auto& w : out)
                w = u64(what);
            return out;
        };
        auto leaves = words("leaves");
        auto bits = words("label bitmap");
        auto labels = string("labels");
        charge(labels.size(), 1);
        auto t = Trie::adopt(std::move(leaves), std::move(bits), std::move(labels));
        if (!t)
            fail(ErrorCode::BadItem, t.error());
        return std::move(t).value();
    }

    // Each range is two addresses, each with its length in front. IPv4 and IPv6 ranges may
    // alternate; order is checked within each family, as they go to separate lists.
    IpSet ip_set() {
        if (const std::uint8_t layout = u8("layout"); layout != 1)
            fail(ErrorCode::BadItem, fmt::format("layout {}", layout));
        // Unlike the other counts this one is eight fixed bytes, so count() does not serve and the
        // limit is checked by hand.
        const std::uint64_t n = u64("range count");
        // A range takes at least ten bytes: two lengths and two IPv4 addresses.
        if (n > left() / 10)
            fail(ErrorCode::Truncated, fmt::format("{} ranges", n));
        IpSet s;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::string what = fmt::format("range {}", i);
            const std::uint64_t width = uvarint(what);
            if (width != 4 && width != 16)
                fail(ErrorCode::BadItem, fmt::format("{}: an address of {} bytes", what, width));
            auto from = take(width, what);
            if (uvarint(what) != width)
                fail(ErrorCode::BadItem, fmt::format("{}: ends in another address family", what));
            auto to = take(width, what);
            if (width == 4)
                add(s.v4, from, to, what);
            else
                add(s.v6, from, to, what);
        }
        s.v4.shrink_to_fit();
        s.v6.shrink_to_fit();
        return s;
    }

    // Ranges must come in order and apart: a binary search over them must find every address.
    template <class T>
    void add(std::vector<std::pair<T, T>>& ranges, std::span<const std::uint8_t> from_bytes,
             std::span<const std::uint8_t> to_bytes, std::string_view what) {
        T from = 0, to = 0;
        for (std::size_t i = 0; i < from_bytes.size(); ++i) {
            from = (from << 8) | from_bytes[i];
            to = (to << 8) | to_bytes[i];
        }
        if (from > to)
            fail(ErrorCode::BadItem, fmt::format("{}: ends before it starts", what));
        if (!ranges.empty() && from <= ranges.back().second)
            fail(ErrorCode::BadItem, fmt::format("{}: out of order or overlapping", what));
        // Twice over for the vector's growth.
        charge(2, sizeof(std::pair<T, T>));
        ranges.emplace_back(from, to);
    }

    std::span<const std::uint8_t> b_;
    // Never beyond b_.size(), as only take() moves it, after its check; left() therefore cannot
    // wrap.
    std::size_t pos_ = 0;
    std::vector<std::size_t> path_;
    std::uint8_t item_ = kEndOfRule;
    // One budget for the whole body, shared by all rules at every depth.
    std::size_t kept_left_ = kMaxKept;
};

}  // namespace

// Failures of the format come back as an error; other exceptions, such as a failed allocation,
// pass through.
base::Result<Matcher, Error> decode(std::span<const std::uint8_t> file) {
    try {
        // A file shorter than the magic counts as a foreign file, not as a truncated one.
        if (file.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
            fail(ErrorCode::BadMagic, "");
        if (file.size() < kMagic.size() + 1)
            fail(ErrorCode::Truncated, "version");
        const std::uint8_t version = file[kMagic.size()];
        if (version < kOldestVersion || version > kNewestVersion)
            fail(ErrorCode::UnsupportedVersion,
                 fmt::format("{} (this build reads {} to {})", version, kOldestVersion, kNewestVersion));
        // The reader only looks into these bytes, so they must stay alive until rules() returns.
        // The rules own copies of what they keep.
        const auto body = inflate_body(file.subspan(kMagic.size() + 1));
        auto rules = std::make_shared<Rules>();
        rules->rules = Reader(body).rules();
        return Matcher(std::move(rules));
    } catch (const Failure& f) {
        return base::err(f.error);
    }
}

}  // namespace tolm::ruleset
