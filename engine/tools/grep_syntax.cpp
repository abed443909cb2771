/*
 * Free functions with no shared state that walk a pattern by byte position. The two escape readers
 * take the position by reference and move it past what they read, so a caller can go on from there
 * once a value comes back; on a refusal the position means nothing. settle_ripgrep_points makes
 * one pass over the whole pattern, uses class_items_start to step into bracket classes, and either
 * rewrites repetition braces or returns an error.
 */
#include "engine/tools/grep_syntax.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"

namespace ostrel::tools::grep_syntax {

namespace utf8 = tolm::base::utf8;

// The range test must come first: std::isalnum is defined only for values an unsigned char holds.
// ASCII punctuation goes out as a number so that it can't act as an operator: "-" becomes \x{2D}.
void append_rune(std::string& out, char32_t c) {
    if (c >= 0x80 || std::isalnum(static_cast<int>(c)))
        utf8::append(out, c);
    else
        out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
}

std::optional<char32_t> escaped_rune(std::string_view p, std::size_t& at) {
    // The end of the pattern reads as NUL, which no branch below accepts, so a lone backslash
    // gives none.
    const auto peek = [&] { return at < p.size() ? p[at] : '\0'; };
    const char e = peek();
    constexpr std::string_view kNamed = "aftnrv";
    // Same order as kNamed, since the index found there picks the character here.
    constexpr std::string_view kMeant = "\a\f\t\n\r\v";
    if (const std::size_t named = kNamed.find(e); e != '\0' && named != std::string_view::npos) {
        ++at;
        return static_cast<unsigned char>(kMeant[named]);
    }
    if (e >= '0' && e <= '7') {  // up to three octal digits
        char32_t v = 0;
        // \101 gives (1 * 8 + 0) * 8 + 1 = 65, "A"; a fourth digit is left for the caller.
        for (int n = 0; n < 3 && peek() >= '0' && peek() <= '7'; ++n)
            v = v * 8 + static_cast<char32_t>(peek() - '0'), ++at;
        return v;
    }
    if (e == 'x') {
        ++at;
        std::size_t from = at;
        std::size_t to = at + 2;
        if (peek() == '{') {
            from = at + 1;
            to = p.find('}', from);
            if (to == std::string_view::npos)
                return std::nullopt;
            at = to + 1;
        } else {
            at += 2;
        }
        // Keeps from_chars inside the pattern when fewer than two characters follow the x, and
        // refuses empty braces.
        if (to > p.size() || to == from)
            return std::nullopt;
        std::uint32_t v = 0;
        const auto [end, ec] = std::from_chars(p.data() + from, p.data() + to, v, 16);
        // The number must fill the whole range: "\x4g" stops after one digit and is refused.
        if (ec != std::errc() || end != p.data() + to || v > 0x10FFFF)
            return std::nullopt;
        return v;
    }
    const auto c = static_cast<unsigned char>(e);
    if (c != 0 && c < 0x80 && !std::isalnum(c)) {
        ++at;
        return c;
    }
    return std::nullopt;
}

std::optional<std::string_view> unicode_class_text(std::string_view p, std::size_t& at) {
    const std::size_t from = at;
    at += 2;
    if (at < p.size() && p[at] == '{') {
        const std::size_t close = p.find('}', at);
        if (close == std::string_view::npos)
            return std::nullopt;
        at = close + 1;
    } else {
        if (at >= p.size())
            return std::nullopt;
        const auto d = utf8::decode_at(p, at);
        if (!d.valid)
            return std::nullopt;
        at += d.length;
    }
    return p.substr(from, at - from);
}

// In "[^]a]" the items begin at 2, on the first "]", which is passed as an item, so the result is
// 3.
std::size_t class_items_start(std::string_view p, std::size_t at) {
    ++at;
    if (at < p.size() && p[at] == '^')
        ++at;
    if (at < p.size() && p[at] == ']')
        ++at;
    return at;
}

tolm::base::Result<std::string, std::string> settle_ripgrep_points(std::string_view p) {
    std::string out;
    // Everything before this position is already in `out`; the text from here on is still to be
    // copied.
    std::size_t copied = 0;
    std::size_t depth = 0;  // the bracket classes open here, nested as ripgrep nests them
    for (std::size_t at = 0; at < p.size();) {
        const char c = p[at];
        if (c == '\\') {
            const char e = at + 1 < p.size() ? p[at + 1] : '\0';
            if (e == 'Q') {
                const std::size_t end = p.find("\\E", at + 2);
                at = end == std::string_view::npos ? p.size() : end + 2;
                continue;
            }
            // The braces of these escapes are stepped over whole, so they are never tried as a
            // repetition.
            if ((e == 'x' || e == 'p' || e == 'P') && at + 2 < p.size() && p[at + 2] == '{') {
                const std::size_t close = p.find('}', at + 3);
                if (close == std::string_view::npos)
                    break;  // RE2's to judge
                std::uint32_t v = 0;
                const auto [end, ec] = std::from_chars(p.data() + at + 3, p.data() + close, v, 16);
                if (e == 'x' && ec == std::errc() && end == p.data() + close && v >= 0xD800 && v <= 0xDFFF)
                    return tolm::base::err(fmt::format(
                        "hexadecimal literal is not a Unicode scalar value: {} is a surrogate code point",
                        p.substr(at, close + 1 - at)));
                at = close + 1;
                continue;
            }
            at += 2;
            continue;
        }
        if (c == '[') {
            if (depth > 0 && p.substr(at).starts_with("[:")) {
                if (const std::size_t end = p.find(":]", at + 2); end != std::string_view::npos) {
                    at = end + 2;
                    continue;
                }
            }
            ++depth;
            at = class_items_start(p, at);
            continue;
        }
        // Inside a class a "{" is an ordinary item and stays as written.
        if (depth > 0) {
            depth -= c == ']' ? 1 : 0;
            ++at;
            continue;
        }
        if (c != '{') {
            ++at;
            continue;
        }
        // {n}, {n,} or {n,m} with white space anywhere between the braces.
        std::size_t i = at + 1;
        bool blanks = false;
        const auto skip_blanks = [&] {
            while (i < p.size()) {
                // Decoded by character, as white space beyond ASCII takes several bytes.
                const auto d = utf8::decode_at(p, i);
                if (!d.valid || !utf8::is_whitespace(d.scalar))
                    return;
                blanks = true;
                i += d.length;
            }
        };
        const auto digits = [&] {
            const std::size_t from = i;
            while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])))
                ++i;
            return p.substr(from, i - from);
        };
        skip_blanks();
        const std::string_view min = digits();
        skip_blanks();
        std::string_view max;
        const bool comma = i < p.size() && p[i] == ',';
        if (comma) {
            ++i;
            skip_blanks();
            max = digits();
            skip_blanks();
        }
        // Without blanks there is nothing to change, and without a minimum or a closing brace it
        // is no repetition; the scan resumes just after the "{".
        if (!blanks || min.empty() || i >= p.size() || p[i] != '}') {
            ++at;
            continue;
        }
        // For "a{2, 3}b" this adds "a", then "{2,3}", and moves both positions to 7, leaving "b"
        // for the final copy.
        out += p.substr(copied, at - copied);
        out += fmt::format("{{{}{}{}}}", min, comma ? "," : "", max);
        at = copied = i + 1;
    }
    // A rewrite always leaves `copied` above zero, so zero means the pattern goes back unchanged.
    if (copied == 0)
        return std::string(p);
    out += p.substr(copied);
    return out;
}

}  // namespace ostrel::tools::grep_syntax
