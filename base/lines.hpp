// Text split into lines the way line-oriented readers of command output, documents and logs expect, and the
// search for a piece of such text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::base {

// The lines of `text`, each without its line feed and without a carriage return that ends it; a line feed at
// the very end opens no empty line, and a last line without one still counts. Views into `text`.
std::vector<std::string_view> lines_of(std::string_view text);

// The same, except that only a carriage return right before a line feed is dropped: a last line without a
// line feed is kept as it stands. The reading of text files and patches, where a lone "\r" is content.
std::vector<std::string_view> lines_at_feeds(std::string_view text);
// The first line of `text` as lines_at_feeds has it, taken off `text` with its line feed: for reading a
// large text line by line without a list of its lines.
std::string_view take_line_at_feed(std::string_view& text);

// The lines with a line feed between each two (none after the last).
std::string join_lines(std::span<const std::string> lines);

// The first place of `needle` in `text` from `from` on (npos when none). memmem's search stays fast where the
// needle's first character is common (indentation), where string_view::find slows down.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0);

}  // namespace tolm::base
