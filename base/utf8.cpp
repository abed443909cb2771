/*
 * Decodes, validates, repairs, cuts and trims UTF-8 held in byte strings. decode_at is the base:
 * it judges one character and, for bad input, tells how many bytes to skip, at least one, so loops
 * built on it always move forward. Positions are byte offsets, while counts and indices are in
 * characters, with a bad part counted by the BadUtf8 rule. Functions that return a string_view
 * point into their input, which must outlive the result.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tolm::base::utf8 {

// `pos` must be below text.size(). On bad input the length covers the bytes that still formed a
// proper beginning: E2 82 41 gives an invalid part of 2, and 41 is then decoded on its own.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    unsigned b0 = s[pos];
    if (b0 < 0x80)
        return Decoded{b0, 1, true};
    std::size_t len;
    // Bounds for the second byte only; four lead bytes narrow them, and later bytes use the full
    // 80..BF.
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // no overlong forms
        if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // 80..BF are continuation bytes, C0 and C1 could only start overlong forms, and F5..FF lie
        // beyond U+10FFFF.
        return Decoded{kReplacement, 1, false};
    }
    for (std::size_t i = 1; i < len; ++i) {
        // Cut off by the end: the length is then all that is left, which is_cut_character relies
        // on.
        if (pos + i >= n)
            return Decoded{kReplacement, i, false};
        unsigned b = s[pos + i];
        unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return Decoded{kReplacement, i, false};
        // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return Decoded{cp, len, true};
}

// Answers the offset of the first bad byte, or the size when there is none. A character cut off by
// the end counts as bad, at its lead byte.
std::size_t valid_up_to(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Streamed text is mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy because the offset need not be aligned. The mask tests the top bit of every
            // byte, so byte order does not matter.
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= text.size())
            break;
        const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + i;
        if (s[0] < 0x80) {
            ++i;
            continue;
        }
        // The common two- and three-byte forms (Latin, Greek, Cyrillic, CJK) are checked here; the rest
        // (E0 and ED with their narrower second byte, four-byte forms, errors) by decode_at.
        auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
        // Checked before s[1] and s[2] are read, so a short tail falls through to decode_at.
        const std::size_t left = text.size() - i;
        if (s[0] >= 0xC2 && s[0] <= 0xDF && left >= 2 && continuation(s[1])) {
            i += 2;
            continue;
        }
        if (s[0] >= 0xE1 && s[0] <= 0xEF && s[0] != 0xED && left >= 3 && continuation(s[1]) &&
            continuation(s[2])) {
            i += 3;
            continue;
        }
        Decoded d = decode_at(text, i);
        if (!d.valid)
            return i;
        i += d.length;
    }
    return i;
}

namespace {

// Whether `tail` (shorter than four bytes) is the valid beginning of a character cut off by the end.
bool is_cut_character(std::string_view tail) {
    // `tail` must not be empty and must already have failed to decode as a whole. The lead check
    // is needed because a lone stray byte such as 80 also has a length equal to its tail.
    const auto lead = static_cast<unsigned char>(tail[0]);
    return lead >= 0xC2 && lead <= 0xF4 && decode_at(tail, 0).length == tail.size();
}

}  // namespace

// True means no error so far; the last character may still be incomplete and is kept for the next
// call. After one error each later call answers false. Feeding E2 82 and then AC 41 keeps two
// bytes, completes U+20AC with AC, and scans only 41.
bool StreamValidator::feed(std::string_view bytes) {
    if (!ok_)
        return false;
    if (pending_len_ > 0) {
        const std::size_t had = pending_len_;
        // Fills up to four bytes, the longest form, so bytes of the next character may be copied
        // too. They stay in `bytes` and are scanned again below.
        while (pending_len_ < 4 && pending_len_ - had < bytes.size()) {
            pending_[pending_len_] = bytes[pending_len_ - had];
            ++pending_len_;
        }
        const std::string_view joined(pending_, pending_len_);
        const Decoded d = decode_at(joined, 0);
        if (d.valid) {
            // d.length includes the bytes held from earlier calls; only the rest came from this
            // one.
            bytes.remove_prefix(d.length - had);
            pending_len_ = 0;
        } else if (d.length == joined.size() && joined.size() < 4 && is_cut_character(joined)) {
            return true;  // still cut: everything given went into the pending character
        } else {
            ok_ = false;
            return false;
        }
    }
    const std::size_t valid = valid_up_to(bytes);
    if (valid == bytes.size())
        return true;
    const std::string_view tail = bytes.substr(valid);
    // A cut character has at most three bytes, so a longer tail is an error.
    if (tail.size() < 4 && is_cut_character(tail)) {
        std::memcpy(pending_, tail.data(), tail.size());
        pending_len_ = tail.size();
        return true;
    }
    ok_ = false;
    return false;
}

bool is_valid(std::string_view text) {
    return valid_up_to(text) == text.size();
}

void append(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form. Otherwise the value picks the
    // length: U+00E9 gives C3 A9.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Bytes the character at `pos` takes: a whole valid sequence, else the invalid part the rule counts as one.
std::size_t char_length(std::string_view text, std::size_t pos, BadUtf8 bad) {
    if (static_cast<unsigned char>(text[pos]) < 0x80)
        return 1;
    const Decoded d = decode_at(text, pos);
    // For E2 82 41, PerSequence takes E2 82 as one character; PerByte takes E2 and then 82, so
    // two.
    return d.valid || bad == BadUtf8::PerSequence ? d.length : 1;
}

// Byte offset after `chars` characters from `pos` (or the end).
std::size_t advance(std::string_view text, std::size_t pos, std::size_t chars,
                    BadUtf8 bad = BadUtf8::PerSequence) {
    // Stops at the end of the text, so a count that is too large is clamped.
    while (chars > 0 && pos < text.size()) {
        pos += char_length(text, pos, bad);
        --chars;
    }
    return pos;
}

}  // namespace

std::string lossy(std::string_view bytes, BadUtf8 bad) {
    std::size_t good = valid_up_to(bytes);
    if (good == bytes.size())
        return std::string(bytes);
    std::string out(bytes.substr(0, good));
    std::size_t i = good;
    while (i < bytes.size()) {
        Decoded d = decode_at(bytes, i);
        if (d.valid) {
            out.append(bytes.data() + i, d.length);
        } else {
            // One U+FFFD for each bad part, or for each bad byte under PerByte, so count() with
            // the same rule on the input gives the number of characters here.
            out += "\xEF\xBF\xBD";
            if (bad == BadUtf8::PerByte)
                d.length = 1;
        }
        i += d.length;
    }
    return out;
}

std::size_t count(std::string_view text, BadUtf8 bad) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars)
        i += char_length(text, i, bad);
    return chars;
}

std::size_t byte_offset(std::string_view text, std::size_t index) {
    return advance(text, 0, index);
}

std::string_view truncate(std::string_view text, std::size_t max_chars, BadUtf8 bad) {
    return text.substr(0, advance(text, 0, max_chars, bad));
}

std::string_view slice(std::string_view text, std::size_t start, std::size_t chars) {
    // A start beyond the end gives an empty view. The second step goes on from `from`, so the text
    // is walked only once.
    std::size_t from = advance(text, 0, start);
    std::size_t to = advance(text, from, chars);
    return text.substr(from, to - from);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos == text.size())
        return true;
    if (pos > text.size())
        return false;
    // Looks at this one byte alone: anything but a continuation byte counts as a start, even in
    // invalid text.
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Moves left to a boundary, while ceil_char_boundary moves right. In 61 C3 A9, position 2 becomes
// 1 here and 3 there. Positions beyond the end become the size.
std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return text.size();
    while (pos > 0 && !is_char_boundary(text, pos))
        --pos;
    return pos;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return text.size();
    while (pos < text.size() && !is_char_boundary(text, pos))
        ++pos;
    return pos;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size())
        return text;
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// The ASCII members of White_Space: tab, line feed, vertical tab, form feed, carriage return and space.
bool is_ascii_whitespace(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {  // ASCII needs no decoding
            if (!is_ascii_whitespace(byte))
                break;
            ++i;
            continue;
        }
        Decoded d = decode_at(text, i);
        // Invalid bytes are not white space, so trimming stops at them.
        if (!d.valid || !is_whitespace(d.scalar))
            break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!is_ascii_whitespace(byte))
                break;
            --end;
            continue;
        }
        // Step back to the start of the last character; a stray continuation byte is not white space.
        std::size_t start = end - 1;
        // Goes back at most four bytes in all, the longest character. For 78 E3 80 80 it stops at
        // E3, finds U+3000 and leaves just 78.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        Decoded d = decode_at(text, start);
        // The length must reach `end` exactly: in C2 A0 80 the no-break space is followed by a
        // stray byte, so nothing is trimmed.
        if (!d.valid || start + d.length != end || !is_whitespace(d.scalar))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

// Zero means no white space here; otherwise the result is the number of bytes to skip. `pos` must
// be below text.size().
std::size_t whitespace_at(std::string_view text, std::size_t pos) {
    const Decoded d = decode_at(text, pos);
    return d.valid && is_whitespace(d.scalar) ? d.length : 0;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    // npos means that no word is open, so runs of white space and spaces at either end give no
    // empty words. Invalid bytes belong to words.
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t space = whitespace_at(text, i);
        if (space != 0) {
            if (start != std::string_view::npos)
                out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += space;
        } else {
            if (start == std::string_view::npos)
                start = i;
            i += decode_at(text, i).length;
        }
    }
    if (start != std::string_view::npos)
        out.push_back(text.substr(start));
    return out;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters are all 80 or above, so changing ASCII letters one byte at a
    // time leaves them intact.
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string to_ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Folding ASCII case keeps the length, so different sizes can never match.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Lowers ASCII letters and the two characters below whose lower case begins with an ASCII letter;
// others, such as U+00C9, stay as they are. The result can differ in length from `text`, so
// offsets in one do not fit the other: U+212A shrinks from three bytes to one, U+0130 grows from
// two to three.
std::string lower_for_match(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += ascii_lower(static_cast<char>(c));
            ++i;
            continue;
        }
        // Invalid bytes decode to kReplacement, which matches neither special case, so they are
        // copied unchanged.
        const auto d = decode_at(text, i);
        if (d.scalar == U'\u212A')
            out += 'k';
        else if (d.scalar == U'\u0130')
            out += "i\u0307";
        else
            out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out;
}

}  // namespace tolm::base::utf8
