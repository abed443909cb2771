// Where the application keeps its state, and the two calls every start-up makes before logging exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tolm::runtime {

// $HOME/.tolm; when HOME is unset or not valid UTF-8, the temporary directory followed by "tolm". Only
// computes the path.
std::filesystem::path default_app_data_dir();

// Creates `dir` (mode 0700) and its "helper-logs" folder (mode 0755), resetting both modes on every call.
// Returns the system error of the first step that failed.
std::error_code prepare_app_data_dir(const std::filesystem::path& dir);

// "sha256:" and the 64 lower-case hex digits of the file's bytes; nothing when it cannot be read. For
// configuration-sized files (it reads the whole file at once).
std::optional<std::string> hash_file(const std::filesystem::path& path);

}  // namespace tolm::runtime
