// The one reading of a path's last name and extension that the file tools share (lock keys, temporary
// names, Grep's filters, the extension checks of Read, NotebookEdit and the formatter): trailing separators
// and "." components are ignored, a path ending in ".." has no name, and a name that starts with its only
// dot (".bashrc") has no extension. Pure text work on the path's bytes; nothing touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::tools {

struct PathNameSplit {
    std::optional<std::filesystem::path> parent;  // empty path for a bare name; none for "/" or ""
    std::optional<std::string> name;              // the last component's bytes
};
PathNameSplit split_path_name(const std::filesystem::path& path);

// The last component's bytes, or none (root, "..", ".", empty).
std::optional<std::string> path_file_name(const std::filesystem::path& path);
// The bytes after the last dot of the name; none without a dot or when the only dot starts the name.
// "a." has the empty extension.
std::optional<std::string> name_extension(std::string_view name);
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The path as the model is shown it: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace ostrel::tools
