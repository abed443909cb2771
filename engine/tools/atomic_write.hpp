// Whole-file replacement for the file tools: the new bytes go to a temporary file beside the target
// (".<name>.ostrel-tmp-<32 hex digits>", created exclusively with mode 0600, given the target's permission
// bits only once it is written) and a rename puts it in place, so a reader sees the old file or the new one,
// never a mix. write_atomic and write_new work on a path; write_atomic_bound replaces a file the caller holds
// open and refuses when its name no longer names that file. Every system call goes through base/fs's
// FileCalls, so tests can fail any step. Nothing is flushed to stable storage.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace ostrel::tools {

// ".<file name>.ostrel-tmp-<random v4 UUID as 32 hex digits>"; "file" stands in for a path without a name,
// invalid UTF-8 in the name becomes U+FFFD.
std::string temporary_name_for(const std::filesystem::path& target);

// Writes `bytes` to a temporary file in the target's directory and renames it over `target` (a symbolic
// link there is replaced, its target left alone). The file keeps the old target's permission bits, or gets
// 0666 less the umask when new. On failure the target is unchanged and the temporary file removed.
[[nodiscard]] tolm::base::Result<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                                     std::string_view bytes);
// write_atomic after creating the target's missing parent directories.
[[nodiscard]] tolm::base::Result<void, std::error_code> write_new(const std::filesystem::path& target,
                                                                  std::string_view bytes);

// The directory that holds `target`, opened (after creating the missing ones when `create`), and the name
// the target has in it; for writers that check where a directory really is before writing into it.
struct OpenedParent {
    tolm::base::UniqueFd dir;
    std::string name;
};
[[nodiscard]] tolm::base::Result<OpenedParent, std::error_code> open_parent_directory(
    const std::filesystem::path& target, bool create);
// write_atomic relative to an opened directory: neither a rename nor a link swapped in for the directory's
// path can move the write elsewhere.
[[nodiscard]] tolm::base::Result<void, std::error_code> write_atomic_at(int dir_fd, const std::string& name,
                                                                        std::string_view bytes);
// The same for a caller that read the target's status already: `mode` is the permission bits of what `name`
// leads to, none when nothing is there; a new file is then created with `created` less the umask (0777 for
// a program).
[[nodiscard]] tolm::base::Result<void, std::error_code> write_atomic_at(int dir_fd, const std::string& name,
                                                                        std::string_view bytes,
                                                                        std::optional<unsigned> mode,
                                                                        unsigned created = 0666);

// Replaces the file open as `fd`, found at `path`, with `bytes`, working relative to its directory: only
// when `path` still names that very file ("the file was moved or replaced while being edited" otherwise; a
// symbolic link or a vanished name gives the system's error). The new file gets `mode`, or else the old one's
// mode. Gives the new file, open for writing (a caller keeps it to undo the write the same way). Errors are
// texts.
[[nodiscard]] tolm::base::Result<tolm::base::UniqueFd, std::string> write_atomic_bound(
    int fd, const std::filesystem::path& path, std::string_view bytes,
    std::optional<unsigned> mode = std::nullopt);

// Removes the file open as `fd` from `path` under the same check: only when `path` still names it.
[[nodiscard]] tolm::base::Result<void, std::string> remove_bound(int fd, const std::filesystem::path& path);
// Gives the file open as `fd` the permission bits `mode` under the same check. The change goes to the open
// file itself, so a name swapped for a link or another file after the check cannot redirect it.
[[nodiscard]] tolm::base::Result<void, std::string> chmod_bound(int fd, const std::filesystem::path& path,
                                                                unsigned mode);

inline constexpr std::string_view kMovedOrReplaced = "the file was moved or replaced while being edited";

}  // namespace ostrel::tools
