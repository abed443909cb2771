/*
 * Reads a zstd-compressed tar through libarchive and recreates its entries one by one below a
 * destination directory. For each header the loop has the name split and checked, missing parents
 * made, and the entry then handled as a hard link, directory, symbolic link or regular file, in
 * that order. These checks look at the disk as earlier entries left it, so the order of entries
 * matters. Symbolic links made on the way are collected in one vector, which is checked against
 * the disk after the loop, on success and failure alike. The first refusal or error ends the loop
 * and becomes the returned text.
 */
#include "base/archive/tar_zst.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/archive/links.hpp"

namespace tolm::base::archive {

namespace fs = std::filesystem;

namespace {

// Takes the number as an argument so that a caller can save errno before a later call, such as
// close, overwrites it.
std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// The parts are owned copies, so they outlive the text they were split from. After a successful
// split none of them is empty, "." or "..", which lets them be joined below the destination as
// they are.
struct EntryPath {
    std::vector<std::string> parts;
};

// Splits an archive member path into plain components. "." components are dropped (they name the same place);
// an absolute path, a ".." step or an empty path is refused rather than rewritten.
std::optional<std::string> split_member(std::string_view raw, EntryPath& out) {
    // Tested apart from the split: an empty text also yields no parts, and would otherwise pass as
    // the root entry "./" does.
    if (raw.empty())
        return "empty path";
    const PathParts split = split_components(raw);
    if (split.rooted)
        return "absolute path";
    for (std::string_view part : split.parts) {
        if (part == ".")
            continue;
        if (part == "..")
            return "parent-directory step";
        out.parts.emplace_back(part);
    }
    return std::nullopt;  // no parts at all: "./" itself, the root, nothing to make
}

// Walks the parent components below `root`, creating missing directories. Refuses to pass through a symbolic
// link or a non-directory, so nothing is ever written through a link made earlier in the same archive.
std::optional<std::string> prepare_parents(const fs::path& root, const EntryPath& entry, fs::path& parent) {
    parent = root;
    // Stops before the last component, which the caller handles: for a/b/c it visits a and a/b.
    // Writing i + 1 < size, not i < size - 1, keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 1 < entry.parts.size(); ++i) {
        parent /= entry.parts[i];
        struct stat st {};
        // lstat reports the link itself; stat would follow it, and a link to a directory would
        // pass as a directory.
        if (::lstat(parent.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                return "path passes through a symbolic link";
            if (!S_ISDIR(st.st_mode))
                return "path passes through a file";
        } else if (errno == ENOENT) {
            if (::mkdir(parent.c_str(), 0755) != 0)
                return errno_text(errno);
        } else {
            return errno_text(errno);
        }
    }
    return std::nullopt;
}

// Shared by the check of the link text and the final check on disk, so both refusals read the
// same.
constexpr std::string_view kLinkOutside = "symbolic link pointing outside";

std::string unsafe(std::string_view entry, std::string_view reason) {
    return fmt::format("展开规则归档失败：不安全的归档条目 {}：{}", entry, reason);
}

struct ArchiveCloser {
    void operator()(::archive* a) const { archive_read_free(a); }
};

// The cleaned path of an entry, relative to the destination.
fs::path relative_path(const EntryPath& entry) {
    fs::path rel;
    for (const auto& part : entry.parts)
        rel /= part;
    return rel;
}

// Unpacks one member; a symbolic link made is added to `links` for the check at the end.
Result<void, std::string> extract_entry(::archive* a, archive_entry* entry, const fs::path& dest,
                                        std::vector<fs::path>& links) {
    // A missing name becomes an empty one, which split_member refuses.
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    EntryPath path;
    if (auto why = split_member(name, path))
        return err(unsafe(name, *why));
    if (path.parts.empty())
        return {};

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // The type counts only for an entry without a hard link name; a hard link is judged by the
    // file it names on disk.
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return err(unsafe(name, "device, FIFO or socket"));
    }

    fs::path parent;
    if (auto why = prepare_parents(dest, path, parent))
        return err(unsafe(name, *why));
    const fs::path target = parent / path.parts.back();

    struct stat existing {};
    // Any lstat failure counts as not existing; the call that creates the entry then reports its
    // own error.
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && S_ISLNK(existing.st_mode))
        return err(unsafe(name, "replaces a symbolic link"));

    if (hardlink != nullptr) {
        EntryPath source;
        // The source name is relative to the destination, not to the entry's directory, and obeys
        // the same rules as a member name. Unlike prepare_parents, the walk below creates nothing,
        // because the source must already be unpacked.
        if (auto why = split_member(hardlink, source); why || source.parts.empty()) {
            return err(unsafe(name, "hard link outside the archive"));
        }
        fs::path source_parent = dest;
        for (std::size_t i = 0; i + 1 < source.parts.size(); ++i) {
            source_parent /= source.parts[i];
            struct stat st {};
            if (::lstat(source_parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return err(unsafe(name, "hard link through a link or to a missing file"));
            }
        }
        const fs::path source_path = source_parent / source.parts.back();
        struct stat st {};
        // A source that is itself a symbolic link fails here, so no second name for a link can
        // arise that `links` does not list.
        if (::lstat(source_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return err(unsafe(name, "hard link to a missing or special file"));
        }
        // link() does not replace an existing name, so the old file has to go first.
        if (exists)
            ::unlink(target.c_str());
        if (::link(source_path.c_str(), target.c_str()) != 0) {
            return err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
        }
        return {};
    }

    if (type == AE_IFDIR) {
        if (exists && !S_ISDIR(existing.st_mode))
            return err(unsafe(name, "directory over a file"));
        // A directory that already exists is accepted, since an earlier entry may have created it
        // as a parent.
        if (!exists && ::mkdir(target.c_str(), 0755) != 0) {
            return err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
        }
        return {};
    }

    if (type == AE_IFLNK) {
        const char* link_to = archive_entry_symlink(entry);
        const fs::path rel = relative_path(path);
        // For entry a/b the depth starts at 1: target ../c goes 0, 1 and is accepted, while
        // ../../c reaches -1 and is refused.
        if (link_to == nullptr || *link_to == '\0' || link_target_escape(rel, link_to)) {
            return err(unsafe(name, kLinkOutside));
        }
        if (exists)
            return err(unsafe(name, "symbolic link over an existing entry"));
        if (::symlink(link_to, target.c_str()) != 0) {
            return err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
        }
        // Stored relative to the destination, because remove_links_outside joins each path to its
        // root itself.
        links.push_back(rel);
        return {};
    }

    if (exists && S_ISDIR(existing.st_mode))
        return err(unsafe(name, "file over a directory"));
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, independently of
    // the lstat above.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        // libarchive's codes fall with severity, so only results worse than a warning stop the
        // copying.
        if (r < ARCHIVE_WARN) {
            std::string msg = archive_error_string(a) ? archive_error_string(a) : "read error";
            ::close(fd);
            return err(fmt::format("展开规则归档失败：{}", msg));
        }
        // Each block carries its own offset, so gaps in a sparse file are skipped rather than
        // written. A short write counts as a failure.
        if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
            int e = errno;
            ::close(fd);
            return err(fmt::format("展开规则归档失败：{}", errno_text(e)));
        }
    }
    // Done after the last write, which would otherwise set a new modification time. The access
    // time gets the same value.
    if (archive_entry_mtime_is_set(entry)) {
        struct timespec times[2];
        times[0].tv_sec = archive_entry_mtime(entry);
        times[0].tv_nsec = archive_entry_mtime_nsec(entry);
        times[1] = times[0];
        ::futimens(fd, times);
    }
    if (::close(fd) != 0)
        return err(fmt::format("展开规则归档失败：{}", errno_text(errno)));
    return {};
}

}  // namespace

Result<void, std::string> unpack_tar_zst(const fs::path& archive_path, const fs::path& dest) {
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return err(fmt::format("打开规则归档失败：{}", errno_text(errno)));
    std::unique_ptr<::archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    // libarchive does not close a descriptor passed this way, so every path from here on closes it
    // by hand.
    if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) {
        std::string msg = archive_error_string(a.get()) ? archive_error_string(a.get()) : "open failed";
        ::close(fd);
        return err(fmt::format("解压规则归档失败：{}", msg));
    }
    Result<void, std::string> result;
    std::vector<fs::path> links;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            // Copied into a string because the library's text belongs to the handle, which is
            // freed before the result is returned.
            std::string msg = archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error";
            result = err(fmt::format("展开规则归档失败：{}", msg));
            break;
        }
        result = extract_entry(a.get(), entry, dest, links);
        if (!result)
            break;
    }
    a.reset();
    ::close(fd);
    // Also after a failure: a link that leads out of the staging directory is not left behind.
    auto outside = remove_links_outside(dest, links);
    // The unpacking error comes first, then a failure of the link check itself, then a link it
    // removed.
    if (!result)
        return result;
    if (!outside)
        return err(fmt::format("展开规则归档失败：{}", outside.error().message()));
    if (*outside)
        return err(unsafe((*outside)->native(), kLinkOutside));
    return result;
}

}  // namespace tolm::base::archive
