// The file helpers every module uses: read a whole file, replace a file atomically (a 0600 temporary file in
// the same directory, fsync, rename, fsync of the directory), fsync, private directories and file modes.
// Every system call they make goes through FileCalls, so that a test can make any one of them fail
// (base/fs_test_support.hpp holds such a double).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace tolm::base {

// What a status call reports: enough to tell two files apart and to copy permission bits.
struct FileStat {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    unsigned mode = 0;  // type and permission bits, as st_mode
    bool same_file(const FileStat& other) const { return dev == other.dev && ino == other.ino; }
};

// The system calls of the file helpers, each failure as the system's error code. The real calls retry what
// a signal interrupted.
class FileCalls {
  public:
    virtual ~FileCalls() = default;
    [[nodiscard]] virtual Result<int, std::error_code> open(const std::filesystem::path& p, int flags,
                                                            unsigned mode) = 0;
    [[nodiscard]] virtual Result<std::size_t, std::error_code> read(int fd, char* buf, std::size_t len) = 0;
    [[nodiscard]] virtual Result<std::size_t, std::error_code> write(int fd, const char* buf,
                                                                     std::size_t len) = 0;
    [[nodiscard]] virtual std::error_code fsync(int fd) = 0;
    [[nodiscard]] virtual std::error_code fchmod(int fd, unsigned mode) = 0;
    [[nodiscard]] virtual std::error_code close(int fd) = 0;
    [[nodiscard]] virtual std::error_code rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) = 0;
    [[nodiscard]] virtual std::error_code unlink(const std::filesystem::path& p) = 0;
    // The calls relative to an open directory, for writers that must not be redirected by a directory
    // renamed or replaced under them, and the status calls they check with.
    [[nodiscard]] virtual Result<int, std::error_code> openat(int dir_fd, const std::filesystem::path& name,
                                                              int flags, unsigned mode) = 0;
    [[nodiscard]] virtual std::error_code renameat(int from_dir, const std::filesystem::path& from,
                                                   int to_dir, const std::filesystem::path& to) = 0;
    [[nodiscard]] virtual std::error_code unlinkat(int dir_fd, const std::filesystem::path& name) = 0;
    [[nodiscard]] virtual std::error_code mkdirat(int dir_fd, const std::filesystem::path& name,
                                                  unsigned mode) = 0;
    [[nodiscard]] virtual Result<FileStat, std::error_code> fstat(int fd) = 0;
    // The status of `name` relative to `dir_fd` (AT_FDCWD for the working directory); with `follow_links`
    // a symbolic link is followed.
    [[nodiscard]] virtual Result<FileStat, std::error_code> fstatat(int dir_fd,
                                                                    const std::filesystem::path& name,
                                                                    bool follow_links) = 0;
};

// The operating system's own calls.
FileCalls& real_file_calls();
// The calls the helpers make: the real ones unless a test has put others in place.
FileCalls& file_calls();

// Puts `calls` in place of the current ones for its lifetime; `calls` must outlive it. For tests: swap
// while no other thread uses the file helpers.
class ScopedFileCalls {
  public:
    explicit ScopedFileCalls(FileCalls& calls);
    ~ScopedFileCalls();
    ScopedFileCalls(const ScopedFileCalls&) = delete;
    ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

  private:
    FileCalls* previous_;
};

// A failed file operation: the system's error and the path of the call that failed (for an atomic write,
// the temporary file, the target or its directory).
struct FileError {
    std::filesystem::path path;
    std::error_code code;
};

// The one text of a failed file operation: io error at "<path, debug-quoted>": <message>.
std::string io_error_text(const std::filesystem::path& p, std::string_view message);
inline std::string io_error_text(const FileError& e) {
    return io_error_text(e.path, e.code.message());
}

// The whole content of a file (retrying interrupted reads); the error is the system's.
// errno as an error code, for the system calls this module and its neighbours make.
[[nodiscard]] std::error_code errno_error();

// Whether a write failed for want of space: the file system is full (ENOSPC) or the user's quota is used up
// (EDQUOT).
[[nodiscard]] bool is_disk_full(int system_errno);
[[nodiscard]] bool is_disk_full(const std::error_code& code);

// The path with links and dots resolved when it exists, else the path as given.
[[nodiscard]] std::filesystem::path canonical_or_given(const std::filesystem::path& p);

[[nodiscard]] Result<std::string, std::error_code> read_file(const std::filesystem::path& p);

// Replaces `target` with `bytes`: writes a temporary 0600 file beside it, fsyncs it, renames it over
// `target` and fsyncs the directory. The directory must exist. Until the rename, a failure removes the
// temporary file and leaves the old `target` whole; the file ends with mode 0600 whatever the umask.
[[nodiscard]] Result<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes);

// Flushes a file's data and metadata to the disk.
[[nodiscard]] Result<void, std::error_code> fsync_file(const std::filesystem::path& p);
// Flushes a directory, so that a rename or a new entry in it survives a crash.
[[nodiscard]] Result<void, std::error_code> fsync_dir(const std::filesystem::path& dir);
// fsync of a file and then of the directory that holds it.
[[nodiscard]] Result<void, std::error_code> fsync_file_and_dir(const std::filesystem::path& p);

// SHA-256 of a file's content, streamed, as 64 lower-case hex digits.
[[nodiscard]] Result<std::string, std::error_code> sha256_file(const std::filesystem::path& p);

// Creates `dir` and its missing ancestors; an existing directory (or an empty path: the working one) is
// success.
[[nodiscard]] Result<void, std::error_code> ensure_dir(const std::filesystem::path& dir);
// ensure_dir, then mode 0700 on `dir` itself (not on the ancestors created on the way).
[[nodiscard]] Result<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);
// Sets the permission bits of an existing file or directory.
[[nodiscard]] Result<void, std::error_code> set_mode(const std::filesystem::path& p, unsigned mode);
// Removes `dir` and everything below it; an absent directory is success.
[[nodiscard]] Result<void, std::error_code> remove_tree(const std::filesystem::path& dir);

}  // namespace tolm::base
