// Path helpers: name and extension by component (not by raw text), the user's home and XDG directories.
// Reading, writing and syncing files is base/fs.hpp's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace tolm::base
