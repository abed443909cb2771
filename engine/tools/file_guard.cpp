/*
 * Works out where paths and open descriptors really lead, decides from that whether a path is one
 * the tools must not write, and serialises edits with per-key locks. Path questions go through
 * anchor_of, which canonicalises the longest existing prefix and hands back the components below
 * it for its callers to treat. Questions about an open file start from its descriptor, since a
 * name can change after the open. The locks live in one table shared by the process, and
 * hold_file_for_edit strings the parts together: lock, open, confirm, read.
 */
#include "engine/tools/file_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace {

fs::path absolute_of(const fs::path& path) {
    if (path.is_absolute())
        return path;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? path : cwd / path;
}

// Where an open descriptor leads, by its name under /proc/self/fd; nothing when that cannot be read or the
// file was removed meanwhile (named with " (deleted)" appended).
std::optional<fs::path> descriptor_path(int fd) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(name, link.data(), link.size());
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer is taken as cut off. Names without a leading slash, such as "pipe:[123]", belong to
    // objects that have no path.
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size() || link[0] != '/')
        return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    if (link.ends_with(" (deleted)"))
        return std::nullopt;
    return fs::path(std::move(link));
}

// fs::canonical with one walk of the path: glibc's realpath asks readlink of every component, while the
// kernel resolves the whole path in one open and names the result under /proc/self/fd. Falls back to
// fs::canonical where that name cannot be read.
std::optional<fs::path> canonical_of(const fs::path& path) {
    const tolm::base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    // These errors mean the path itself does not resolve, so fs::canonical would only walk it
    // again and fail too. Others, such as running out of descriptors, say nothing about the path
    // and go on to the fallback.
    if (!fd && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES))
        return std::nullopt;
    if (fd) {
        if (auto named = descriptor_path(fd.get()))
            return named;
    }
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? std::nullopt : std::optional<fs::path>(std::move(canonical));
}

// The canonical form of the deepest ancestor of `path` that can be canonicalised, and the components below
// it; nothing when no ancestor can be (then the caller keeps the path as it is).
struct Anchor {
    fs::path base;
    std::vector<fs::path> rest;
};
// Tries ever shorter prefixes until canonical_of accepts one. For "/a/b/c" with only "/a"
// existing, end goes 6, 4, 2 and the result is the canonical form of "/a" with rest {"b", "c"}.
// The rest is kept as written, "." and ".." included, so callers must deal with those.
std::optional<Anchor> anchor_of(const fs::path& absolute) {
    const std::string& s = absolute.native();
    // Prefixes end before a separator, longest first ("/" last); a path that exists is done in one step.
    std::size_t end = s.size();
    for (;;) {
        while (end > 1 && s[end - 1] == '/')
            --end;
        if (end == 0)
            return std::nullopt;
        if (auto canonical = canonical_of(fs::path(s.substr(0, end)))) {
            Anchor a{std::move(*canonical), {}};
            for (std::size_t at = end; at < s.size();) {
                const std::size_t slash = std::min(s.find('/', at), s.size());
                if (slash > at)
                    a.rest.emplace_back(s.substr(at, slash - at));
                at = slash + 1;
            }
            return a;
        }
        if (end == 1)
            return std::nullopt;
        const std::size_t slash = s.rfind('/', end - 1);
        if (slash == std::string::npos)
            return std::nullopt;
        end = slash == 0 ? 1 : slash;
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// These names sit directly under the engine's home; covers_real also matches what lies below them,
// which is what makes the directory entries work. permissions.json is absent because covers_real
// looks for it at any depth.
constexpr std::array<const char*, 8> kProtectedNames = {
    "settings.json",     "mcp_trust.json",    "auth.json", "accounts.json",
    "oauth_tokens.json", "codex_tokens.json", "accounts",  "mcp-tokens"};

}  // namespace

// Works on the text alone, so ".." after a link drops the link's name and not the last part of its
// target. For "/a/../../b" the first ".." removes "a", the second finds only the root and is
// dropped, and the result is "/b".
fs::path lexically_normalised(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (out.has_relative_path())
                out = out.parent_path();
            else if (!out.has_root_path())
                out /= part;
            continue;
        }
        if (part.empty())
            continue;
        out /= part;
    }
    return out;
}

// For "/a/new/../x" with only "/a" existing, the remainder is new, .., x and the answer is
// nothing, where resolved would give "/a/x". A ".." inside the existing prefix is no obstacle, as
// canonicalising has already followed it.
std::optional<fs::path> anchored(const fs::path& path) {
    const fs::path absolute = absolute_of(path);
    auto a = anchor_of(absolute);
    if (!a)
        return absolute;
    fs::path out = a->base;
    for (const auto& part : a->rest) {
        if (part == "..")
            return std::nullopt;
        if (part != ".")
            out /= part;
    }
    return out;
}

fs::path resolved(const fs::path& path) {
    const fs::path absolute = absolute_of(path);
    auto a = anchor_of(absolute);
    if (!a)
        return lexically_normalised(absolute);
    if (a->rest.empty())
        return std::move(a->base);  // canonical already
    fs::path out = a->base;
    for (const auto& part : a->rest)
        out /= part;
    // Done only after canonicalising, so a ".." that climbs into the base removes a real directory
    // name and not the name of a link.
    return lexically_normalised(out);
}

// Walks both paths component by component, so "/a/bc" is not inside "/a/b". Nothing is normalised
// here: "/a/b/../c" would count as inside "/a/b", so pass resolved paths. An empty root contains
// any path.
bool is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty())
            continue;  // a trailing separator
        while (p != path.end() && p->empty())
            ++p;
        if (p == path.end() || *p != *r)
            return false;
        ++p;
    }
    return true;
}

bool is_protected(const fs::path& path, const fs::path& engine_home,
                  const std::optional<fs::path>& extra_dir) {
    return ProtectedPaths(engine_home, extra_dir).covers(path);
}

ProtectedPaths::ProtectedPaths(const fs::path& engine_home, const std::optional<fs::path>& extra_dir) {
    // Below the resolved home a name leads elsewhere only when it is a link itself (and none is there when
    // the home is not).
    const tolm::base::UniqueFd home_fd(::open(engine_home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<fs::path> opened_home;
    if (home_fd)
        opened_home = descriptor_path(home_fd.get());
    home_ = opened_home ? std::move(*opened_home) : resolved(engine_home);
    names_.reserve(kProtectedNames.size());
    for (const char* name : kProtectedNames) {
        fs::path protected_path = home_ / name;
        struct stat st {};
        if (home_fd && ::fstatat(home_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            protected_path = resolved(protected_path);
        names_.push_back(std::move(protected_path));
    }
    if (extra_dir)
        extra_ = resolved(*extra_dir);
}

bool ProtectedPaths::covers(const fs::path& path) const {
    return covers_real(resolved(path));
}

// Expects a path free of links, since it only compares components. With home "/h",
// "/h/accounts/x.json" matches through the name "accounts", and "/h/p/permissions.json" through
// its file name.
bool ProtectedPaths::covers_real(const fs::path& target) const {
    for (const auto& name : names_) {
        if (is_within(target, name))
            return true;
    }
    if (is_within(target, home_) && target.filename() == "permissions.json")
        return true;
    return extra_ && is_within(target, *extra_);
}

tolm::base::Result<tolm::base::UniqueFd, std::string> open_regular_file(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is
    // then checked on the descriptor, so it describes the very file that was opened.
    tolm::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return err(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return err(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return err(std::string("not a regular file"));
    return fd;
}

tolm::base::Result<fs::path, std::string> opened_file_location(int fd, const fs::path& path) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        return err(std::string(std::strerror(errno)));
    const auto link = descriptor_path(fd);
    struct stat at {};
    // The name was read a moment ago and another file may stand there by now, so it counts only if
    // device and inode still match.
    if (link && ::stat(link->c_str(), &at) == 0 && same_file(at, opened))
        return *link;
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return err(ec.message());
    if (::stat(canonical.c_str(), &at) != 0 || !same_file(at, opened))
        return err(std::string("the path was replaced after it was opened"));
    return canonical;
}

bool still_at(int fd, const fs::path& location) {
    const auto link = descriptor_path(fd);
    return link && link->native() == location.native();
}

fs::path DirectoryStart::destination() const {
    fs::path out = location;
    for (const auto& name : missing)
        out /= name;
    return missing.empty() ? out : lexically_normalised(out);
}

// Shrinks the prefix as anchor_of does, but keeps the directory open. For "x/y" with no "x", it
// tries "x/y", "x" and then ".", which leaves missing = {"x", "y"}. An empty `dir` opens "." at
// once.
tolm::base::Result<DirectoryStart, std::string> open_directory_start(const fs::path& dir) {
    const std::string& s = dir.native();
    // Prefixes ending before a separator, longest first; a directory that exists is opened at once.
    std::size_t end = s.size();
    for (;;) {
        while (end > 1 && s[end - 1] == '/')
            --end;
        const fs::path prefix = end == 0 ? fs::path(".") : fs::path(s.substr(0, end));
        auto opened = tolm::base::file_calls().open(prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (opened) {
            DirectoryStart start;
            start.fd = tolm::base::UniqueFd(*opened);
            auto location = opened_file_location(start.fd.get(), prefix);
            if (!location)
                return err("could not verify the opened directory: " + location.error());
            start.location = std::move(*location);
            for (std::size_t at = end; at < s.size();) {
                const std::size_t slash = std::min(s.find('/', at), s.size());
                const std::string_view name = std::string_view(s).substr(at, slash - at);
                if (!name.empty() && name != ".")
                    start.missing.emplace_back(name);
                at = slash + 1;
            }
            return start;
        }
        // Only a missing name leads on to a shorter prefix; a file in the way or a denied
        // directory ends the search. A dangling link also reports missing, and
        // make_missing_directories refuses it later.
        if (opened.error() != std::errc::no_such_file_or_directory || end == 0)
            return err(opened.error().message());
        const std::size_t slash = s.rfind('/', end - 1);
        end = slash == std::string::npos ? 0 : slash == 0 ? 1 : slash;
    }
}

tolm::base::Result<tolm::base::UniqueFd, std::string> make_missing_directories(DirectoryStart start) {
    tolm::base::UniqueFd dir = std::move(start.fd);
    for (const auto& name : start.missing) {
        // An existing name is accepted because another process may have made it first, and because
        // a kept ".." already exists; the open below decides whether it will do.
        if (auto made = tolm::base::file_calls().mkdirat(dir.get(), name, 0777);
            made && made != std::errc::file_exists)
            return err(made.message());
        // What stands there now must be a directory and no link: one raced in is refused, not followed.
        auto next = tolm::base::file_calls().openat(dir.get(), name,
                                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (!next)
            return err(next.error().message());
        dir = tolm::base::UniqueFd(*next);
    }
    return dir;
}

tolm::base::Result<std::string, std::string> read_text_file(int fd, std::optional<std::uint64_t> max_bytes) {
    auto too_large = [&](std::uint64_t size, std::string_view at_least) {
        return err(
            fmt::format("the file is {}{} bytes, larger than the {} MiB that Edit, BatchEdit and "
                        "NotebookEdit change; change it with a shell command instead",
                        at_least, size, *max_bytes >> 20));
    };
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (max_bytes && size > *max_bytes)
            return too_large(size, "");
        out.reserve(static_cast<std::size_t>(size));
    }
    char buf[65536];
    for (;;) {
        auto n = tolm::base::file_calls().read(fd, buf, sizeof buf);
        if (!n)
            return err(n.error().message());
        if (*n == 0)
            break;
        out.append(buf, *n);
        // Checked after each chunk, so a growing file overshoots the limit by one buffer at most.
        // A file of exactly max_bytes passes.
        if (max_bytes && out.size() > *max_bytes)
            return too_large(out.size(), "at least ");
    }
    if (!tolm::base::utf8::is_valid(out))
        return err(std::string("stream did not contain valid UTF-8"));
    return out;
}

// ---------------------------------------------------------------------------------------------------------

fs::path LockKeys::key_of(const fs::path& path) {
    std::optional<bool> name_is_link;
    return key_of(path, name_is_link);
}

// Canonicalises a parent once per LockKeys, so "/w/a" and "/w/b" walk "/w" a single time. A
// missing parent is remembered as well, so an object kept while directories are being made would
// go on giving the old answer.
fs::path LockKeys::key_of(const fs::path& path, std::optional<bool>& name_is_link) {
    const auto split = split_path_name(path);
    if (!split.parent || split.parent->empty() || !split.name) {
        if (auto canonical = canonical_of(path))
            return std::move(*canonical);
        if (split.parent && split.name) {
            if (auto parent = canonical_of(*split.parent))
                return *parent / *split.name;
        }
        return path;
    }
    auto [at, fresh] = directories_.try_emplace(*split.parent);
    if (fresh)
        at->second = canonical_of(*split.parent);
    if (!at->second)
        return path;  // no parent, so no file either
    fs::path key = *at->second / *split.name;
    // Only a link leads elsewhere from a canonical directory.
    struct stat st {};
    name_is_link = ::lstat(key.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // A link takes its target's key, so that locking through the link and through the target
    // exclude each other. A dangling link falls back to the key of its own place.
    if (*name_is_link) {
        if (auto canonical = canonical_of(path))
            return std::move(*canonical);
    }
    return key;
}

fs::path file_lock_key(const fs::path& path) {
    return LockKeys().key_of(path);
}

struct FileLock::Entry {
    tolm::base::FifoMutex mutex;
};

namespace {

struct LockTable {
    std::mutex mu;
    std::map<fs::path, std::shared_ptr<FileLock::Entry>> entries;
};

LockTable& lock_table() {
    static LockTable t;
    return t;
}

}  // namespace

FileLock::FileLock(fs::path key, std::shared_ptr<Entry> entry, tolm::base::FifoMutex::Guard guard)
    : key_(std::move(key)), entry_(std::move(entry)), guard_(std::move(guard)) {}

// Releases first, while key_ still names the lock being dropped; plain member assignment would
// lose that key and leave its entry in the table.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        entry_ = std::move(other.entry_);
        guard_ = std::move(other.guard_);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

// Does nothing on a moved-from object, whose entry_ is empty. The mutex is unlocked before the
// reference goes, as it lives inside the entry, and the reference goes before the count is taken,
// or the count could not fall to 1.
void FileLock::release() {
    if (!entry_)
        return;
    guard_.unlock();
    entry_.reset();
    auto& table = lock_table();
    std::lock_guard lock(table.mu);
    auto it = table.entries.find(key_);
    // Only the table's own reference left: nobody holds or waits for this key.
    if (it != table.entries.end() && it->second.use_count() == 1)
        table.entries.erase(it);
}

std::optional<std::vector<FileLock>> lock_files(const std::vector<fs::path>& paths,
                                                const tolm::base::CancellationToken& token) {
    LockKeys cache;
    std::vector<fs::path> keys;
    keys.reserve(paths.size());
    for (const auto& p : paths)
        keys.push_back(cache.key_of(p));
    return lock_keys(std::move(keys), token);
}

std::optional<std::vector<FileLock>> lock_keys(std::vector<fs::path> keys,
                                               const tolm::base::CancellationToken& token) {
    // Sorting makes callers asking for {b, a} and {a, b} both start with a. Duplicates have to go,
    // as a second lock on one key would wait for the first, held by this very call. The order does
    // not cover locks a caller already holds.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::vector<FileLock> held;
    auto& table = lock_table();
    for (auto& key : keys) {
        std::shared_ptr<FileLock::Entry> entry;
        {
            std::lock_guard lock(table.mu);
            auto& slot = table.entries[key];
            if (!slot)
                slot = std::make_shared<FileLock::Entry>();
            entry = slot;
        }
        // Waits with table.mu released, since the holder needs that mutex in release() to finish.
        // The copied pointer keeps the entry alive meanwhile.
        auto guard = entry->mutex.lock_for(tolm::base::kForever, token);
        if (!guard) {
            // Give the reference back through a lock that holds nothing, so the table entry is cleaned up.
            held.push_back(FileLock(std::move(key), std::move(entry), {}));
            return std::nullopt;
        }
        held.push_back(FileLock(std::move(key), std::move(entry), std::move(*guard)));
    }
    return held;
}

std::size_t file_lock_table_size() {
    auto& table = lock_table();
    std::lock_guard lock(table.mu);
    return table.entries.size();
}

tolm::base::Result<HeldFile, HoldFailure> hold_file_for_edit(const ToolContext& ctx,
                                                             const std::string& tool_name,
                                                             const std::string& verb, const fs::path& path,
                                                             const PermissionGrant& grant) {
    using Step = HoldFailure::Step;
    HeldFile held;
    auto locks = lock_files({path}, ctx.cancel_token);
    if (!locks)
        return err(HoldFailure{Step::Cancelled, "Cancelled"});
    held.locks = std::move(*locks);
    // Opened only once the lock is held: a descriptor taken earlier could still show the old file
    // if the previous holder replaced it.
    auto opened = open_regular_file(path);
    if (!opened)
        return err(HoldFailure{Step::Open, std::move(opened).error()});
    held.file = std::move(*opened);
    // The confirmation is given the open descriptor, and the text is read from that same
    // descriptor only afterwards. A refusal returns early, and dropping `held` closes the file and
    // frees the lock.
    auto location = ctx.confirm_opened_path(tool_name, verb, path, held.file.get(), grant.interactive, false);
    if (!location)
        return err(HoldFailure{Step::Confirm, std::move(location).error()});
    held.location = std::move(*location);
    auto text = read_text_file(held.file.get(), kEditableFileBytes);
    if (!text)
        return err(HoldFailure{Step::Read, std::move(text).error()});
    held.text = std::move(*text);
    return held;
}

}  // namespace ostrel::tools
