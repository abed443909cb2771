// Text split into lines the way line-oriented readers of command output, documents and logs expect.
#pragma once

#include <string_view>
#include <vector>

namespace tolm::base {

// The lines of `text`, each without its line feed and without a carriage return that ends it; a line feed at
// the very end opens no empty line, and a last line without one still counts. Views into `text`.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace tolm::base
