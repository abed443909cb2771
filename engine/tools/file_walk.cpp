/*
 * Lists directories and walks trees depth first, handing each entry to a visitor that decides
 * whether to go on. `walk_tree` reads the root's status and visits it, then `walk_below` lists one
 * directory at a time and calls itself for the subdirectories. Both share one stack of device and
 * inode pairs, which must match the path from the root to the directory being listed, since
 * `list_directory` uses it to break link loops.
 */
#include "engine/tools/file_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/path_names.hpp"

namespace ostrel::tools {

namespace {

// Leaves `is_link` to the caller, because a status read through a link describes the target.
// Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
void fill_status(WalkedEntry& e, const struct stat& st) {
    e.exists = true;
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_regular = S_ISREG(st.st_mode);
    e.has_time = true;
    e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.dev = static_cast<std::uint64_t>(st.st_dev);
    e.ino = static_cast<std::uint64_t>(st.st_ino);
}

// Inode numbers are unique only within one file system, so the device is compared too.
bool is_ancestor(const WalkAncestors& ancestors, const WalkedEntry& e) {
    return std::find(ancestors.begin(), ancestors.end(), std::make_pair(e.dev, e.ino)) != ancestors.end();
}

// Returns false when the walk was stopped.
bool walk_below(const WalkedEntry& dir, WalkAncestors& ancestors,
                const std::function<WalkStep(const WalkedEntry&)>& visit) {
    // The listing is complete and its directory closed before any descent, so deep trees hold no
    // open handles. The vector lives for the whole loop, which keeps the `parent` pointers of
    // deeper entries valid.
    for (auto& entry : list_directory(dir.path, ancestors)) {
        entry.path = join_path(dir.path, entry.name);
        entry.parent = &dir;
        const WalkStep step = visit(entry);
        if (step == WalkStep::Stop)
            return false;
        if (step == WalkStep::SkipChildren || !entry.is_dir)
            continue;
        // Only the current branch is on the stack, so a directory reached by two separate links is
        // walked twice. The pop comes before the stop check to keep pushes and pops paired.
        ancestors.emplace_back(entry.dev, entry.ino);
        const bool go_on = walk_below(entry, ancestors, visit);
        ancestors.pop_back();
        if (!go_on)
            return false;
    }
    return true;
}

}  // namespace

// "/" and "a" give "/a", "/x" and "a" give "/x/a", and an empty `dir` gives the bare name.
std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out.append(name);
    return out;
}

WalkedEntry walked_entry_for(std::string path, std::string name) {
    WalkedEntry e;
    e.path = std::move(path);
    e.name = std::move(name);
    struct stat st {};
    if (::stat(e.path.c_str(), &st) == 0)
        fill_status(e, st);
    return e;
}

std::vector<WalkedEntry> list_directory(const std::string& dir, const WalkAncestors& ancestors,
                                        const WantsTime& wants_time) {
    std::vector<WalkedEntry> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    // The descriptor belongs to `d` and is closed with it. Status calls relative to it need no
    // joined path.
    const int dir_fd = ::dirfd(d);
    while (const struct dirent* ent = ::readdir(d)) {
        const std::string_view name(ent->d_name);
        if (name == "." || name == "..")
            continue;
        WalkedEntry e;
        e.name = std::string(name);
        struct stat st {};
        // Such an entry keeps `dev` at 0 and `has_time` false, so its inode alone does not
        // identify the file.
        if (ent->d_type == DT_REG && !(wants_time && wants_time(name))) {
            // A plain file needs no status call: most entries of a large tree are such files.
            e.exists = true;
            e.is_regular = true;
            e.ino = static_cast<std::uint64_t>(ent->d_ino);
        } else if (ent->d_type == DT_UNKNOWN) {
            // The file system does not tell the kind: one call without following tells whether it is a link.
            if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                e.is_link = S_ISLNK(st.st_mode);
                // For a link the second call replaces the link's status with the target's. If it
                // fails, the entry is still listed, with `exists` false.
                if (!e.is_link || ::fstatat(dir_fd, ent->d_name, &st, 0) == 0)
                    fill_status(e, st);
            }
        } else {
            e.is_link = ent->d_type == DT_LNK;
            if (::fstatat(dir_fd, ent->d_name, &st, 0) == 0)
                fill_status(e, st);
        }
        // With /a on the stack, a link /a/b/up leading to /a is dropped here and never reaches the
        // visitor.
        if (e.is_dir && is_ancestor(ancestors, e))
            continue;
        out.push_back(std::move(e));
    }
    ::closedir(d);
    return out;
}

void walk_tree(const fs::path& root, const std::function<WalkStep(const WalkedEntry&)>& visit) {
    auto name = path_file_name(root);
    // A root such as "/" has no last component, so its whole path serves as the name.
    WalkedEntry top = walked_entry_for(root.native(), name ? *name : root.native());
    if (!top.exists)
        return;
    const WalkStep step = visit(top);
    if (step != WalkStep::Continue || !top.is_dir)
        return;
    // The root's pair goes in first, so that a link back to the root is caught from the first
    // listing on.
    WalkAncestors ancestors{{top.dev, top.ino}};
    walk_below(top, ancestors, visit);
}

}  // namespace ostrel::tools
