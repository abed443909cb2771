// Unicode character classes beyond what UTF-8 decoding tells, answered from ICU's character database.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::core {

// A letter or a number in the Unicode sense: the Alphabetic property, or the general category decimal digit
// (Nd), letter number (Nl) or other number (No), such as "é", "中", "٣", "Ⅻ" and "²".
[[nodiscard]] bool is_unicode_alphanumeric(char32_t c);

// Full Unicode lower-casing of UTF-8 text (language-independent rules): "MAIN.PY" -> "main.py",
// "ÉTÉ" -> "été". Invalid sequences come out as U+FFFD.
[[nodiscard]] std::string to_lowercase(std::string_view text);

}  // namespace ostrel::core
