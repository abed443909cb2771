// Quoting of outside text inside error and log messages.
#pragma once

#include <string>
#include <string_view>

namespace tolm::base {

// The text in double quotes with quotes, backslashes and control characters escaped (\n, \t, \u{1b}...), and
// invalid UTF-8 replaced, so that a file name or value with odd characters cannot forge the rest of a line.
std::string debug_quote(std::string_view text);

}  // namespace tolm::base
