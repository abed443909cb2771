#include "engine/tools/grep_syntax.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"

namespace ostrel::tools::grep_syntax {

namespace utf8 = tolm::base::utf8;

void append_rune(std::string& out, char32_t c) {
    if (c >= 0x80 || std::isalnum(static_cast<int>(c)))
        utf8::append(out, c);
    else
        out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
}

std::optional<char32_t> escaped_rune(std::string_view p, std::size_t& at) {
    const auto peek = [&] { return at < p.size() ? p[at] : '\0'; };
    const char e = peek();
    constexpr std::string_view kNamed = "aftnrv";
    constexpr std::string_view kMeant = "\a\f\t\n\r\v";
    if (const std::size_t named = kNamed.find(e); e != '\0' && named != std::string_view::npos) {
        ++at;
        return static_cast<unsigned char>(kMeant[named]);
    }
    if (e >= '0' && e <= '7') {  // up to three octal digits
        char32_t v = 0;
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
        if (to > p.size() || to == from)
            return std::nullopt;
        std::uint32_t v = 0;
        const auto [end, ec] = std::from_chars(p.data() + from, p.data() + to, v, 16);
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

}  // namespace ostrel::tools::grep_syntax
