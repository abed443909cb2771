// Risk class of one shell command line, from rules tested in a fixed order on its text and on the words of
// its first command (options read letter by letter, paths as the shell hands them over): fork bombs,
// downloads piped into a shell, writes to block devices and the tools that wipe disks, removal of the root,
// the home folder or a tree right under the root (find's, unless its tests narrow what it removes), and
// world-writable system paths are Critical; privilege, transfer and key tools High; administration,
// removals, permission changes and writes into system directories Medium; known read-only programs Safe. Pure
// and total: every text gets a class, nothing is run or expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::core::bash_classifier {

enum class BashRiskLevel : std::uint8_t { Safe = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };

BashRiskLevel classify_bash_command(std::string_view command);

// The class of shell text as a shell would run it: the highest of the whole text read as one command, of the
// simple commands it splits into and of the pieces its loose split shows (see shell_scan; a piece's program
// word also read by its base name), with the shell text it hands to shells judged the same way; a fork bomb,
// a download a shell runs as its script and shell text nested more than 16 deep are Critical. Linear in the
// text.
BashRiskLevel classify_shell_text(std::string_view text);

// The longest text the tools' check reads. The check is linear in the text; a shell text longer than this
// is no command anyone types or pastes.
inline constexpr std::size_t kMaxCheckedBytes = std::size_t{1} << 20;

// The check every tool that runs shell text makes before running it: classify_shell_text of the text, or
// nothing for a text longer than kMaxCheckedBytes, which is not looked into: it is too long to check, and
// the tools refuse it saying so (too_long_to_check).
std::optional<BashRiskLevel> classify_shell_input(std::string_view text);

// Why a text of `bytes` bytes is refused unchecked, for the tools' answers: "it is too long for the bash
// security classifier to check (N bytes; it checks at most 1048576)".
std::string too_long_to_check(std::size_t bytes);

// The program word and the rest, after leading "sudo ", "su -c ", "env ", "nice ", "nohup " and "time "
// prefixes are dropped; both are views into `command`.
std::pair<std::string_view, std::string_view> split_command(std::string_view command);

}  // namespace ostrel::core::bash_classifier
