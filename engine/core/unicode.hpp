// Unicode character classes and case mapping beyond what UTF-8 decoding tells, answered from ICU's character
// database.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::core {

// A letter or a number in the Unicode sense: the Alphabetic property, or the general category decimal digit
// (Nd), letter number (Nl) or other number (No), such as "é", "中", "٣", "Ⅻ" and "²".
[[nodiscard]] bool is_unicode_alphanumeric(char32_t c);

// The text lower-cased by the full Unicode mapping of the root locale ("İ" becomes "i̇", a final capital
// sigma "ς"). Invalid UTF-8 is replaced by U+FFFD first.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

}  // namespace ostrel::core
