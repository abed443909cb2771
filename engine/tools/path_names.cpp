/*
 * Splits a path's bytes into parent and last name by scanning back from the end. The extension
 * lookup goes through the file name, which comes from that same split, so the functions agree on
 * what a name is.
 */
#include "engine/tools/path_names.hpp"

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::tools {

PathNameSplit split_path_name(const fs::path& path) {
    const std::string_view s = path.native();
    const bool absolute = !s.empty() && s.front() == '/';
    std::size_t end = s.size();
    std::size_t start = 0;
    for (;;) {
        while (end > 0 && s[end - 1] == '/')
            --end;
        if (end == 0)
            return {};  // "", "/" or only separators
        const std::size_t slash = s.rfind('/', end - 1);
        start = slash == std::string_view::npos ? 0 : slash + 1;
        // A "." inside or at the end of a path is no component; a leading one is.
        if (s.substr(start, end - start) == "." && start > 0) {
            // Drops the "." and scans again: "a/b/." shrinks to "a/b", which gives parent "a" and
            // name "b".
            end = start;
            continue;
        }
        break;
    }
    const std::string_view last = s.substr(start, end - start);
    // Separators before the name are trimmed too, so "a//b" has parent "a". For "/b" nothing is
    // left, and `absolute` brings the "/" back.
    std::size_t parent_end = start;
    while (parent_end > 0 && s[parent_end - 1] == '/')
        --parent_end;
    PathNameSplit out;
    if (parent_end == 0 && absolute)
        out.parent = fs::path("/");
    else
        out.parent = fs::path(std::string(s.substr(0, parent_end)));
    // For "a/.." the parent is still set, to "a"; only the name stays empty.
    if (last != "." && last != "..")
        out.name = std::string(last);
    return out;
}

std::optional<std::string> path_file_name(const fs::path& path) {
    return split_path_name(path).name;
}

std::optional<std::string> name_extension(std::string_view name) {
    // The last dot of ".." is at index 1, so the test for a leading dot would let it through with
    // an empty extension.
    if (name == "..")
        return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::optional<std::string> path_extension(const fs::path& path) {
    auto name = path_file_name(path);
    if (!name)
        return std::nullopt;
    return name_extension(*name);
}

std::string display_path(const fs::path& path) {
    return tolm::base::utf8::lossy(path.native());
}

}  // namespace ostrel::tools
