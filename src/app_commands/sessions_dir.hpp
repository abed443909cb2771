// The directory of the assistant engine's sessions: "sessions" under the application's data directory,
// private to the user (0700). A symbolic link standing in its place is refused, never followed.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tolm::app_commands {

// "sessions" under the data directory.
std::filesystem::path sessions_dir();
// Creates `dir` (and missing parents) and makes it 0700; the error's text when it is a symbolic link, not a
// directory, or cannot be made.
base::Result<void, std::string> ensure_sessions_dir(const std::filesystem::path& dir);

}  // namespace tolm::app_commands
