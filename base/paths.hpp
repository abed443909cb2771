// Path helpers: name and extension by component (not by raw text), the user's home and XDG directories,
// and fsync of files and directories for crash-safe writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace tolm::base {

// The last normal component, after dropping trailing "." components and separators: "/a/b.txt" -> "b.txt",
// "/a/." -> "a", "a/" -> "a". A path that ends in ".." or is the root or empty has no name.
std::optional<std::string> path_file_name(const std::filesystem::path& p);
// The name without its extension: "a.tar.gz" -> "a.tar", ".bashrc" -> ".bashrc".
std::optional<std::string> path_file_stem(const std::filesystem::path& p);
// The text after the last "." of the name, when that "." is not its first character: "a.tar.gz" -> "gz",
// "a." -> "", ".bashrc" -> nothing, "a" -> nothing.
std::optional<std::string> path_extension(const std::filesystem::path& p);

// $HOME when set and not empty, else the home directory of the user in the password database.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME / $XDG_CACHE_HOME / $XDG_DATA_HOME when set to an absolute path (relative ones are
// ignored, as the XDG rules say), else ~/.config, ~/.cache, ~/.local/share. Nothing without a home.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> cache_dir();
std::optional<std::filesystem::path> data_dir();

// Flushes a file's data and metadata to the disk.
Result<void, std::error_code> fsync_file(const std::filesystem::path& p);
// Flushes a directory, so that a rename or a new entry in it survives a crash.
Result<void, std::error_code> fsync_dir(const std::filesystem::path& dir);
// fsync of a file and then of the directory that holds it.
Result<void, std::error_code> fsync_file_and_dir(const std::filesystem::path& p);

// The whole content of a regular file (retrying interrupted reads); the error is the system's.
Result<std::string, std::error_code> read_file(const std::filesystem::path& p);

}  // namespace tolm::base
