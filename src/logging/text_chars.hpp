// The ASCII character classes the maskers of this folder read texts by, and the mask they write. Other
// scripts go through base/utf8.hpp.
#pragma once

#include <string_view>

namespace tolm::logging::text_chars {

inline constexpr std::string_view kMask = "***";

inline bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
inline bool is_alpha(char c) {
    return is_upper(c) || is_lower(c);
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
inline bool is_lower_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}
// What an ASCII key is made of: "api_key", "X-Api-Key", "x.token".
inline bool is_key_char(char c) {
    return is_alnum(c) || c == '_' || c == '-' || c == '.';
}
inline bool is_space(char c) {
    return c == ' ' || c == '\t';
}
inline bool is_quote(char c) {
    return c == '"' || c == '\'';
}

}  // namespace tolm::logging::text_chars
