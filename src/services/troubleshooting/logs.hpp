// Reading the proxy core's log (<data dir>/logs/runtime-{version}.log) for the services: the last lines for
// the log operation, the tail attached to launch errors, and the text one launch appended. Nothing here
// fails: an unreadable log reads as empty. Text that leaves the services is masked first (mask_core_text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::services::logs {

inline constexpr std::size_t kTailWindow = 32'768;
inline constexpr std::size_t kTailLines = 20;
inline constexpr std::size_t kTailMaxChars = 2'000;
inline constexpr std::size_t kAppendedWindow = 65'536;

// Lines end at "\n"; a "\r" before it goes too. A final line without a break counts; an empty text has none.
std::vector<std::string> split_lines(std::string_view text);

// The last `count` lines of the file, blank ones included, masked; empty when the file cannot be read as
// UTF-8.
std::vector<std::string> last_lines(const std::filesystem::path& path, std::size_t count);

// The last 20 non-blank lines of the last 32 KiB (the first, cut line dropped when the file is larger),
// joined with "\n", masked and cut to 2,000 characters plus "…"; nothing when no line is left.
std::optional<std::string> read_log_tail(const std::filesystem::path& path);

// The file's size, 0 when it cannot be read.
std::uint64_t log_size(const std::filesystem::path& path);

// At most 64 KiB written after `offset`, invalid UTF-8 replaced; nothing when there is none.
std::optional<std::string> log_appended(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace tolm::services::logs
