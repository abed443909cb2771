// Safeguards shared by the tools that touch files: where a path really leads (the deepest existing ancestor
// canonicalised, the rest appended), the engine's own files that tools must never modify, opening a file
// only when it is a regular file and finding out where the open file really is, and the process-wide
// per-path write locks (taken in one global order, so that tools locking several files cannot deadlock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/guard.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace ostrel::tools {

class ToolContext;
struct PermissionGrant;

// ---- where a path leads ----

// `path` made absolute against the process's directory, its deepest existing ancestor canonicalised (links
// resolved) with the rest of the path appended, then "." and ".." removed lexically.
std::filesystem::path resolved(const std::filesystem::path& path);

// The same without the lexical step: nothing when the part below the deepest existing ancestor holds a
// ".." (which could climb out of where the canonical ancestor leads).
std::optional<std::filesystem::path> anchored(const std::filesystem::path& path);

// "." dropped, ".." removing the component before it (never the root).
std::filesystem::path lexically_normalised(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The engine's settings, permission rules and credentials under `engine_home` (and everything under
// `extra_dir` when given): paths the file tools must not write.
bool is_protected(const std::filesystem::path& path, const std::filesystem::path& engine_home,
                  const std::optional<std::filesystem::path>& extra_dir);

// Those paths resolved once, as they are when this is made, for checking many files against (a patch
// resolves the home once instead of for every file it writes).
class ProtectedPaths {
  public:
    ProtectedPaths(const std::filesystem::path& engine_home,
                   const std::optional<std::filesystem::path>& extra_dir);
    // Whether `path`, resolved now, is one of them or below one.
    bool covers(const std::filesystem::path& path) const;
    // The same for a path already known to be where the file really is (read from an open descriptor), so
    // not resolved again.
    bool covers_real(const std::filesystem::path& real) const;

  private:
    std::filesystem::path home_;
    std::vector<std::filesystem::path> names_;
    std::optional<std::filesystem::path> extra_;
};

// ---- opened files ----

// Opens for reading (non-blocking, close-on-exec, links followed); anything but a regular file is refused
// with "not a regular file". Other failures give the system's text.
tolm::base::Result<tolm::base::UniqueFd, std::string> open_regular_file(const std::filesystem::path& path);

// Where the open file really is, asked from its descriptor; when that fails, `path` canonicalised, which
// must still name the same file ("the path was replaced after it was opened" otherwise).
tolm::base::Result<std::filesystem::path, std::string> opened_file_location(
    int fd, const std::filesystem::path& path);

// Whether the open file `fd` is still at `location`, a location opened_file_location gave for it: asked once
// from the descriptor; false when that cannot be read or the file was removed or moved meanwhile.
bool still_at(int fd, const std::filesystem::path& location);

// ---- directories made for a write ----

// The deepest existing directory of a path, held open, and the names still to be made below it.
struct DirectoryStart {
    tolm::base::UniqueFd fd;
    std::filesystem::path location;    // where the open directory really is
    std::vector<std::string> missing;  // in order; "." left out, ".." kept
    // Where the directory will be once made: `location` joined with `missing`, ".." taken lexically (what is
    // made below the open directory is a directory, never a link).
    std::filesystem::path destination() const;
};

// Opens `dir`, or its deepest existing ancestor when it is missing (links on the way to it followed), and
// places it; the system's text on failure.
tolm::base::Result<DirectoryStart, std::string> open_directory_start(const std::filesystem::path& dir);

// Makes the missing names one at a time below the open directory, each made and opened relative to the one
// before without following a link, so that a directory swapped for a link meanwhile leads nothing elsewhere
// (the open fails instead). Gives the last one open; the system's text on failure. A caller asks about
// `destination()` first, as the directory will not be anywhere else.
tolm::base::Result<tolm::base::UniqueFd, std::string> make_missing_directories(DirectoryStart start);

// The largest file the editing tools (Edit, BatchEdit, NotebookEdit) take into memory.
inline constexpr std::uint64_t kEditableFileBytes = 64ull << 20;

// The whole content of an open file from where it stands, which must be valid UTF-8 ("stream did not contain
// valid UTF-8" otherwise); other failures give the system's text. With `max_bytes`, a longer file is refused
// before it is read (or once it has grown past it meanwhile) with a text that names the limit.
tolm::base::Result<std::string, std::string> read_text_file(
    int fd, std::optional<std::uint64_t> max_bytes = std::nullopt);

// ---- write locks ----

// The key a path is locked under: its canonical form when it exists, else its parent's canonical form
// joined with its name, else the path unchanged.
std::filesystem::path file_lock_key(const std::filesystem::path& path);

// The same keys for many paths at once (one patch's files): each directory is canonicalised once, and a
// name below it only when it is a link.
class LockKeys {
  public:
    std::filesystem::path key_of(const std::filesystem::path& path);
    // The same, telling in `name_is_link` what was found of the path's last component when it was looked at
    // (below a canonical directory): whether it is a symbolic link. Left alone otherwise.
    std::filesystem::path key_of(const std::filesystem::path& path, std::optional<bool>& name_is_link);

  private:
    std::map<std::filesystem::path, std::optional<std::filesystem::path>> directories_;
};

// One held lock. While it exists no other FileLock for the same key exists in the process. Dropping it
// releases the lock and forgets the key once nobody holds or waits for it.
class FileLock {
  public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    const std::filesystem::path& key() const { return key_; }

    struct Entry;  // the key's mutex in the process-wide table

  private:
    friend std::optional<std::vector<FileLock>> lock_keys(std::vector<std::filesystem::path> keys,
                                                          const tolm::base::CancellationToken& token);
    FileLock(std::filesystem::path key, std::shared_ptr<Entry> entry, tolm::base::FifoMutex::Guard guard);
    void release();

    std::filesystem::path key_;
    std::shared_ptr<Entry> entry_;
    tolm::base::FifoMutex::Guard guard_;
};

// Takes the locks of all paths (one per distinct key, in ascending key order) and gives them in that order.
// Waits as long as other holders keep them; nothing when the token fires first (then none is kept).
std::optional<std::vector<FileLock>> lock_files(
    const std::vector<std::filesystem::path>& paths,
    const tolm::base::CancellationToken& token = tolm::base::CancellationToken::none());

// The same for keys already computed (file_lock_key or LockKeys).
std::optional<std::vector<FileLock>> lock_keys(
    std::vector<std::filesystem::path> keys,
    const tolm::base::CancellationToken& token = tolm::base::CancellationToken::none());

// Keys currently in the lock table (for tests).
std::size_t file_lock_table_size();

// ---- one file held for an edit ----

// What a writing tool holds from the read to the write of one file: its lock, the open file, where that file
// really is and its text.
struct HeldFile {
    std::vector<FileLock> locks;
    tolm::base::UniqueFd file;
    std::filesystem::path location;
    std::string text;
};
// Why it could not be held: the step and its text (the system's, or the confirmation's refusal).
struct HoldFailure {
    enum class Step : std::uint8_t { Cancelled, Open, Confirm, Read } step = Step::Open;
    std::string text;
};
// Locks `path`, opens it as a regular file, confirms through `ctx` that it is where the question allowed
// (`tool_name` and `verb` name the question asked again otherwise) and reads it as UTF-8, refusing a file
// over kEditableFileBytes.
tolm::base::Result<HeldFile, HoldFailure> hold_file_for_edit(const ToolContext& ctx,
                                                             const std::string& tool_name,
                                                             const std::string& verb,
                                                             const std::filesystem::path& path,
                                                             const PermissionGrant& grant);

}  // namespace ostrel::tools
