// Pieces of pattern syntax that Grep's readers share: ripgrep's meanings of \w and \s as the items of an RE2
// class, a character written so that RE2 reads it as itself, and the extents of the escapes that stand for
// one character or for a Unicode class.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::tools::grep_syntax {

// ripgrep's word characters: letters, marks, decimal digits, letter numbers, connector punctuation, the
// joiners, and the symbols Unicode counts as alphabetic (circled and squared Latin letters).
inline constexpr std::string_view kWordItems =
    "\\pL\\pM\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// Unicode White_Space.
inline constexpr std::string_view kSpaceItems =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

// A character as RE2 reads it in or out of brackets: letters, digits and what lies beyond ASCII as they are,
// the rest by its number.
void append_rune(std::string& out, char32_t c);

// The character of an escape that stands for one: `at` is on the character after the backslash and moves
// past the escape. None for other escapes (`at` then undefined).
std::optional<char32_t> escaped_rune(std::string_view pattern, std::size_t& at);

// The whole text of \pL, \p{Greek}, \PL or \P{^Greek}: `at` is on the backslash and moves past it. None when
// the name is missing or its brace does not close.
std::optional<std::string_view> unicode_class_text(std::string_view pattern, std::size_t& at);

// Where the items of the bracket class whose "[" is at `at` begin: past a "^" and a "]" that is an item.
std::size_t class_items_start(std::string_view pattern, std::size_t at);

// Two points where RE2 would read a pattern otherwise than ripgrep, settled before RE2 sees it: white space
// inside the braces of a counted repetition ("a{ 2 }", "a{2, 3}"), which ripgrep passes over and RE2 would
// take for literal text, is left out; an escape of a surrogate code point (\x{D800} to \x{DFFF}), which is no
// character and which RE2 would read as U+FFFD, is refused. The error is the text that follows "Invalid
// regex: ".
tolm::base::Result<std::string, std::string> settle_ripgrep_points(std::string_view pattern);

}  // namespace ostrel::tools::grep_syntax
