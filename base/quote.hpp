// Quoting of outside text inside error and log messages, and keeping it to the one line it is shown on.
#pragma once

#include <string>
#include <string_view>

namespace tolm::base {

// The text with control characters and the Unicode line and paragraph separators escaped (\n, \r, \t, \0,
// \u{1b}, \u{85}, \u{2028}...) and invalid UTF-8 replaced, so that a name cannot add lines of its own to a
// list that gives each entry one line.
std::string escape_controls(std::string_view text);

// The text in double quotes, escaped as escape_controls does and with quotes and backslashes escaped too, so
// that a file name or value with odd characters cannot forge the rest of a line.
std::string debug_quote(std::string_view text);

}  // namespace tolm::base
