// The one UTF-8 toolkit: validate, decode, lossy repair, count and cut by character, Unicode white space and
// letters-or-numbers, ASCII case. Positions are byte offsets; "characters" are Unicode scalar values. Where a
// text may be invalid, each maximal invalid subpart (the longest prefix of a well-formed sequence, or one bad
// byte) counts as one character and decodes to U+FFFD, as Unicode recommends; callers whose stored data was
// counted one invalid byte at a time say so with BadUtf8::PerByte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::base {

// How bytes that are not valid UTF-8 count as characters and are replaced by U+FFFD.
enum class BadUtf8 : std::uint8_t {
    PerSequence,  // one per maximal invalid subpart
    PerByte,      // one per byte that does not start a well-formed sequence
};

}  // namespace tolm::base

namespace tolm::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

bool is_valid(std::string_view text);
// Length of the longest valid prefix (text.size() when all is valid).
std::size_t valid_up_to(std::string_view text);

// One step of decoding at byte `pos` (< text.size()). Invalid: `scalar` is U+FFFD and `length` is the
// length of the maximal invalid subpart (at least 1).
struct Decoded {
    char32_t scalar = 0;
    std::size_t length = 0;
    bool valid = false;
};
Decoded decode_at(std::string_view text, std::size_t pos);

// Checks UTF-8 that arrives in pieces (a character may straddle two of them), without keeping the pieces.
class StreamValidator {
  public:
    // False once the bytes fed so far cannot be the start of valid UTF-8 (and from then on).
    bool feed(std::string_view bytes);
    // Whether everything fed is valid UTF-8 that ends on a character boundary.
    bool finish() const { return ok_ && pending_len_ == 0; }
    void reset() {
        ok_ = true;
        pending_len_ = 0;
    }

  private:
    char pending_[4] = {};
    std::size_t pending_len_ = 0;
    bool ok_ = true;
};

// Appends the UTF-8 bytes of `scalar`; surrogates and values above U+10FFFF append U+FFFD.
void append(std::string& out, char32_t scalar);
// Valid text unchanged; each maximal invalid subpart (or each invalid byte) replaced by U+FFFD.
std::string lossy(std::string_view bytes, BadUtf8 bad = BadUtf8::PerSequence);

// Number of characters.
std::size_t count(std::string_view text, BadUtf8 bad = BadUtf8::PerSequence);
// The first `max_chars` characters (the whole text when shorter); never cuts inside a character.
std::string_view truncate(std::string_view text, std::size_t max_chars, BadUtf8 bad = BadUtf8::PerSequence);
// `count` characters from character `start` on (clamped to the text).
std::string_view slice(std::string_view text, std::size_t start, std::size_t count);
// Byte offset of character `index` (text.size() when past the end).
std::size_t byte_offset(std::string_view text, std::size_t index);
// Whether `pos` is 0, text.size() or the first byte of a character (not a continuation byte).
bool is_char_boundary(std::string_view text, std::size_t pos);
// The nearest character boundary at or below / at or above `pos` (clamped to the text).
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos);
// The longest prefix of at most `max_bytes` bytes that does not cut a character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_whitespace(char32_t scalar);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The byte length of the white-space character at `pos`, 0 when there is none there.
std::size_t whitespace_at(std::string_view text, std::size_t pos);
// The words of `text`: the pieces between runs of white space, none of them empty.
std::vector<std::string_view> split_whitespace(std::string_view text);

// A letter or a number in the Unicode sense (ICU's character database): the Alphabetic property, or the
// general category decimal digit (Nd), letter number (Nl) or other number (No), such as "é", "中", "٣", "Ⅻ"
// and "²".
bool is_unicode_alphanumeric(char32_t scalar);

// The characters that are one with `scalar` under Unicode's simple case folding ("σ": "σ", "Σ" and "ς"; "k":
// "k", "K" and the Kelvin sign), `scalar` among them; `scalar` alone where it has no other case.
std::vector<char32_t> simple_case_forms(char32_t scalar);

// ASCII-only case helpers: other bytes are left alone.
char ascii_lower(char c);
char ascii_upper(char c);
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// The text lower-cased as far as matching it against ASCII patterns can tell: A-Z, the Kelvin sign (whose
// lower case is "k") and the dotted capital I ("i" and a combining dot) are lowered; every other byte stays.
// Any match of an ASCII pattern agrees with full Unicode lower-casing.
std::string lower_for_match(std::string_view text);

}  // namespace tolm::base::utf8
