// The directory walk Glob and Grep share: entries in the order the file system lists them (no sorting),
// symbolic links followed (a link to a directory is walked into, one to a file counts as that file), and a
// directory that is one of its own ancestors (a link back up the tree) left out entirely, so a loop ends the
// walk of that branch instead of the walk. Whatever cannot be read is skipped without a word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::tools {

struct WalkedEntry {
    std::string path;     // the parent's path joined with the name (a path's bytes); list_directory leaves
                          // it empty, so a large listing builds no path for the entries nobody wants
    std::string name;     // the name's bytes
    bool exists = false;  // its status could be read with links followed (false: a dangling link)
    bool is_dir = false;  // with links followed
    bool is_regular = false;    // with links followed
    bool is_link = false;       // the entry itself is a symbolic link
    bool has_time = false;      // its status was read, so `mtime_ns` holds
    std::int64_t mtime_ns = 0;  // modification time (links followed), nanoseconds since the epoch
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    const WalkedEntry* parent = nullptr;  // walk_tree: the directory listed (null for the root); valid
                                          // during the visit only
};

// The (device, inode) pairs of the directories from the walk's start down to the one being listed.
using WalkAncestors = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// `dir` and `name` joined with one separator.
std::string join_path(std::string_view dir, std::string_view name);

// `path` with its status (links followed); nothing is read when it does not exist.
WalkedEntry walked_entry_for(std::string path, std::string name);

// Whether an entry of a listing needs its full status (its time) even when the listing tells it is a plain
// file; a listing reads it anyway for every other kind of entry.
using WantsTime = std::function<bool(std::string_view name)>;

// The entries of `dir` in listing order, without "." and "..", each with its kind (a plain file's status is
// read only when `wants_time` asks for it); a directory among them that is in `ancestors` (or is `dir`
// itself) is left out. An unreadable directory gives no entries.
std::vector<WalkedEntry> list_directory(const std::string& dir, const WalkAncestors& ancestors,
                                        const WantsTime& wants_time = {});

enum class WalkStep : std::uint8_t {
    Continue,      // go on (into the entry when it is a directory)
    SkipChildren,  // do not enter this directory
    Stop,          // end the walk
};

// Depth first from `root` (itself the first entry, named by its last path component), each directory's
// entries in listing order. A root that does not exist yields nothing.
void walk_tree(const std::filesystem::path& root, const std::function<WalkStep(const WalkedEntry&)>& visit);

}  // namespace ostrel::tools
