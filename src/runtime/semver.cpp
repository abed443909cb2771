/*
 * Parses, prints and orders semantic versions. parse_semver() cuts the text into core, pre-release
 * and build parts and hands each to a strict helper; one refusal anywhere discards the whole
 * version. Numbers of the core become 64-bit integers, whereas the dotted identifiers stay
 * strings, which is what lets to_string() give back the same text. Ordering goes through
 * compare_precedence() first, and operator<=> adds the build metadata only when that ends in a
 * tie.
 */
#include "src/runtime/semver.hpp"

#include <algorithm>

namespace tolm::runtime {
namespace {

// An empty text is not a number, which is how "1..0" and similar gaps are refused in
// parse_number().
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // For 18446744073709551616 the last step has v = 1844674407370955161 and d = 6; the limit
        // is (UINT64_MAX - 6) / 10 = 1844674407370955160, so the number is refused. With d = 5 the
        // limit equals v and UINT64_MAX itself is accepted.
        if (v > (UINT64_MAX - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Splits at "." into non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers may not have
// leading zeros, build identifiers may.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // A trailing dot sets start to the length of the text. substr() then yields an empty part,
        // which the next check refuses.
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char))
            return std::nullopt;
        if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0')
            return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers rank below alphanumeric ones and compare by value; a longer list wins a tie of its
// prefix. Leading zeros (only possible in build metadata) break a tie of equal values, fewer first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a[i];
        const std::string& y = b[i];
        const bool xn = is_digits(x);
        const bool yn = is_digits(y);
        if (xn != yn)
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        if (xn) {
            // For a text of zeros find_first_not_of() returns npos, and min() turns that into the
            // length, leaving an empty view. Zero therefore has no digits and ranks below every
            // other number.
            const std::string_view xs =
                std::string_view(x).substr(std::min(x.find_first_not_of('0'), x.size()));
            const std::string_view ys =
                std::string_view(y).substr(std::min(y.find_first_not_of('0'), y.size()));
            // Without leading zeros, the longer number is the greater one, and equal lengths
            // compare as text. Nothing is converted to an integer, so identifiers of any length
            // work: "2" is below "11" because 1 digit is fewer than 2.
            if (auto c = xs.size() <=> ys.size(); c != 0)
                return c;
            if (auto c = xs.compare(ys) <=> 0; c != 0)
                return c;
            // Reached for equal values such as "7" and "007", which would otherwise compare equal
            // although their texts differ.
            if (auto c = x.size() <=> y.size(); c != 0)
                return c;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '.';
        out += parts[i];
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    // The plus must be cut off before the dash is searched, because build metadata may contain
    // dashes: "1.0.0+a-b" has no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-x-y-z",
    // whose pre-release is "x-y-z".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        const auto n = parse_number(core.substr(0, dot));
        if (!n)
            return std::nullopt;
        *fields[i] = *n;
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    // The flag, not the emptiness of `pre`, decides: "1.0.0-" has an empty pre-release text and
    // has to reach parse_identifiers() to be refused.
    if (has_pre) {
        auto ids = parse_identifiers(pre, true);
        if (!ids)
            return std::nullopt;
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false);
        if (!ids)
            return std::nullopt;
        v.build = std::move(*ids);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre.empty()) {
        out += '-';
        append_joined(out, pre);
    }
    if (!build.empty()) {
        out += '+';
        append_joined(out, build);
    }
    return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // Handled apart because the list comparison would put an empty list first, which would rank
    // 1.0.0 below 1.0.0-alpha.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = compare_precedence(a, b); c != 0)
        return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace tolm::runtime
