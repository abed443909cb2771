/*
 * Provides the text helpers on top of next_code_point, a strict UTF-8 decoder with which trim,
 * is_valid_utf8 and lossy_utf8 step through a string. The decoder moves its index forward even
 * when it fails, which is what ends the loops of the latter two. The case functions change ASCII
 * letters only, and char_count looks at single bytes without decoding.
 */
#include "src/rules/text.hpp"

namespace tolm::rules::text {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `s[i]` is read unchecked, so `i` must be below the size. After false, `cp` may hold a partial
// value and must not be used.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the last code point: C0 80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

std::string_view trim(std::string_view s) {
    // Leading.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        char32_t cp = 0;
        if (!next_code_point(s, j, cp) || !is_unicode_space(cp))
            break;
        start = j;
    }
    // Trailing: walk back to the start of the last code point.
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        // Steps back over at most three continuation bytes, since a code point has at most four
        // bytes.
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4)
            --k;
        std::size_t j = k;
        char32_t cp = 0;
        // The decoded code point must reach exactly to `end`. With the bytes 20 80 the space ends
        // one byte early, so the loop stops and both bytes stay.
        if (!next_code_point(s, j, cp) || j != end || !is_unicode_space(cp))
            break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < s.size()) {
        if (!next_code_point(s, i, cp))
            return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t cp = 0;
        if (next_code_point(s, i, cp)) {
            out.append(s.substr(start, i - start));
        } else {
            // One replacement per rejected byte: a cut-off E3 80 gives two.
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        // Continuation bytes are skipped, so each code point counts once, by its first byte.
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

}  // namespace tolm::rules::text
