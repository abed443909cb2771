/*
 * Turns text into percent-encoded or form-encoded bytes and back. The encoders walk the input byte
 * by byte, copy what their set allows and pass the rest to one escaping helper (the form encoder
 * writes a space as "+"), so a UTF-8 character becomes one escape per byte. No state is kept
 * between calls.
 */
#include "base/percent.hpp"

#include "base/ids.hpp"

namespace tolm::base {

namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The high four bits pick the first digit and the low four the second: 0xC3 gives indexes 12 and
// 3, so "%C3".
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

std::string encode_except(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // char may be signed; without the cast a byte from 0x80 up could shift to a negative index
        // into kHex.
        auto c = static_cast<unsigned char>(ch);
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'))
            out.push_back(ch);
        else
            append_escaped(out, c);
    }
    return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    return encode_except(text, false);
}

std::string percent_encode_path(std::string_view text) {
    return encode_except(text, true);
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(ch);
        else if (c == ' ')
            out.push_back('+');
        else
            append_escaped(out, c);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The result is not decoded again, so "%2525" gives "%25" and not "%". The bound leaves a
        // "%" too near the end, as in "%4", as text.
        const auto byte =
            text[i] == '%' && i + 2 < text.size() ? hex_decode(text.substr(i + 1, 2)) : std::nullopt;
        if (byte) {
            out.push_back(static_cast<char>(byte->front()));
            i += 2;
        } else if (plus_as_space && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string> encode_path_segment(std::string_view text) {
    // "." is an unreserved byte, so percent_encode would return "." and ".." unchanged.
    if (text.empty() || text == "." || text == "..")
        return std::nullopt;
    return percent_encode(text);
}

}  // namespace tolm::base
