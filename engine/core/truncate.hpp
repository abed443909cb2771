// Keeping the beginning and the end of long tool output: a byte budget split in halves (tool results,
// summaries, PowerShell output) and line-and-byte windows (terminal and background-task output). Pure
// functions over UTF-8 text; offsets are bytes and every cut falls on a character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::truncate {

// What bound_head_tail lets through unchanged, and the windows it keeps otherwise.
inline constexpr std::size_t kBoundMaxBytes = 102400;
inline constexpr std::size_t kBoundMaxLineFeeds = 3999;
inline constexpr std::size_t kWindowLines = 2000;
inline constexpr std::size_t kWindowBytes = 51200;

// The text when it has at most `max_bytes` bytes; otherwise its first and last max_bytes/2 bytes (cut back
// to character boundaries) around "\n\n[... N bytes omitted from the middle of this output ...]\n\n".
std::string truncate_tool_output(std::string_view text, std::size_t max_bytes);
// The same, for a text the caller gives away (returned as it is when it fits).
std::string truncate_middle(std::string text, std::size_t max_bytes);

// The longest prefix with at most `max_lines` lines and `max_bytes` bytes; when the line limit is what stops
// it, it ends before the line feed that closes the last whole line. A view into `text`.
std::string_view head_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes);
// The longest suffix with at most `max_lines` lines and `max_bytes` bytes, starting on a character boundary
// and, when lines are what limits it, at the start of a line. A line feed ending the text is not a
// separator. A view into `text`.
std::string_view tail_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes);

// head + "\n\n... (" + note + " omitted) ...\n\n" + tail.
std::string join_head_tail(std::string_view head, std::string_view note, std::string_view tail);

// Nothing when the text has at most kBoundMaxBytes bytes and kBoundMaxLineFeeds line feeds; otherwise its
// head window and the tail window of the rest (kWindowLines lines, kWindowBytes bytes each), joined with the
// note "N bytes" for the N bytes between them.
std::optional<std::string> bound_head_tail(std::string_view text);

}  // namespace ostrel::core::truncate
