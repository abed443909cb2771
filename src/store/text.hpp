// Internal to the store: the few Unicode text rules its validation needs (trim by the Unicode White_Space
// property, counting and cutting by scalar value). Bytes that are not valid UTF-8 count one character each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::store::text {

bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::size_t char_count(std::string_view s);
// The first `n` characters of `s`.
std::string_view take_chars(std::string_view s, std::size_t n);

// Decodes the character at `i` and advances `i`; an invalid byte decodes as itself.
char32_t next_char(std::string_view s, std::size_t& i);

}  // namespace tolm::store::text
