#include "base/archive/links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace tolm::base::archive {

namespace fs = std::filesystem;

namespace {

// Whether the link at `link` (already on disk) resolves, following every link on the way, to a place inside
// `root` (canonical). A dangling target is resolved as far as it exists and the rest compared by its text.
bool link_resolves_inside(const fs::path& root, const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec)
        return false;
    fs::path parent = fs::canonical(link.parent_path(), ec);
    if (ec)
        return false;
    fs::path resolved = fs::weakly_canonical(parent / target, ec);
    if (ec)
        return false;
    fs::path rel = resolved.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

bool is_symlink_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

PathParts split_components(std::string_view text) {
    PathParts out;
    out.rooted = !text.empty() && text.front() == '/';
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/') {
            if (i > start)
                out.parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::optional<LinkEscape> link_target_escape(const fs::path& entry, std::string_view target) {
    PathParts split = split_components(target);
    if (split.rooted)
        return LinkEscape::Absolute;
    std::int64_t depth = 0;
    const fs::path parent = entry.parent_path();  // the parts below are views into it
    for (std::string_view part : split_components(parent.native()).parts) {
        if (part != "." && part != "..")
            ++depth;
    }
    for (std::string_view part : split.parts) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (--depth < 0)
                return LinkEscape::Climbs;
        } else {
            ++depth;
        }
    }
    return std::nullopt;
}

Result<std::optional<fs::path>, std::error_code> remove_links_outside(const fs::path& root,
                                                                      const std::vector<fs::path>& links) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec)
        return err(ec);
    // All are judged before any is removed: removing one changes where the links through it lead.
    std::vector<fs::path> outside;
    for (const fs::path& rel : links) {
        const fs::path at = root / rel;
        if (is_symlink_at(at) && !link_resolves_inside(canonical_root, at))
            outside.push_back(rel);
    }
    for (const fs::path& rel : outside)
        ::unlink((root / rel).c_str());
    if (outside.empty())
        return std::optional<fs::path>();
    return std::optional<fs::path>(outside.front());
}

}  // namespace tolm::base::archive
