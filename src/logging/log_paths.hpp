// Names of the application's log files and their retention. A day's file is "<prefix>-YYYY-MM-DD.log"; the
// files moved aside when it grew too large are "<prefix>-YYYY-MM-DD.1.log" (newer) and ".2.log" (older).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/time.hpp"

namespace tolm::logging {

std::filesystem::path dated_log_path(const std::filesystem::path& dir, std::string_view prefix,
                                     const base::CivilDate& date);
std::filesystem::path rotated_log_path(const std::filesystem::path& dir, std::string_view prefix,
                                       const base::CivilDate& date, std::uint32_t number);

// Deletes the files of `prefix` in `dir` dated before the last `days` local days (today included; a value
// below 2 keeps only today) and returns how many it deleted. Other names are left alone; an unreadable
// directory deletes nothing.
std::size_t cleanup_prefixed(const std::filesystem::path& dir, std::string_view prefix, std::uint32_t days,
                             const base::CivilDate& today);
std::size_t cleanup_prefixed(const std::filesystem::path& dir, std::string_view prefix, std::uint32_t days,
                             const base::Clock& clock = base::SystemClock::instance());

// The last two components of a path joined with "/", for log lines that should not show the whole home:
// "/Users/u/.tolm/logs/app-2026-01-10.log" -> "logs/app-2026-01-10.log".
std::string short_path(const std::filesystem::path& path);

}  // namespace tolm::logging
