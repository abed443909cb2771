/*
 * Walks text as UTF-8 through next_char, which moves a byte index on by one character, so that
 * trim, char_count and take_chars agree on what a character is; the views returned point into the
 * caller's bytes.
 */
#include "src/store/text.hpp"

namespace tolm::store::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Needs i < s.size(). The lead byte gives the length and the first bits, and each continuation
// byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC.
char32_t next_char(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return b0;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        // Moving on by one byte, not len, lets the bytes after a broken lead be decoded on their
        // own.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return b0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_char(s, next)))
            break;
        begin = next;
    }
    // end moves only past characters that are not white space, so inner gaps survive and all-white
    // input gives an empty view.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (!is_white_space(c))
            end = i;
    }
    return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n)
        next_char(s, i);
    return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        next_char(s, i);
    return s.substr(0, i);
}

}  // namespace tolm::store::text
