// Text helpers shared by the rules and configuration code: Unicode white space (the White_Space property),
// ASCII case folding and UTF-8 checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::rules::text {

bool is_unicode_space(char32_t cp);
// Trims Unicode white space at both ends. Invalid UTF-8 is left in place.
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);
// Number of Unicode scalar values (of a valid UTF-8 text).
std::size_t char_count(std::string_view s);
// Decodes one code point at `i` and advances it; false at an invalid sequence (then `i` moves one byte).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp);

}  // namespace tolm::rules::text
