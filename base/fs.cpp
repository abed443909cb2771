/*
 * Builds whole-file reads, hashing, atomic replacement and syncing on a replaceable table of
 * system calls. The helpers fetch the current table anew for each call, and Descriptor closes
 * through it, so every early return still gives the descriptor back. An atomic write goes from a
 * temporary file through write, mode, sync and close to the rename, and then syncs the directory.
 * Creating directories, setting modes by path and removing trees go straight to the system or
 * std::filesystem and do not pass through that table.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/quote.hpp"
#include "base/write_all.hpp"

namespace tolm::base {
namespace fs = std::filesystem;
// Call this directly after the failed call: anything run in between may overwrite errno.
std::error_code errno_error() {
    return {errno, std::generic_category()};
}

bool is_disk_full(int system_errno) {
    return system_errno == ENOSPC || system_errno == EDQUOT;
}

bool is_disk_full(const std::error_code& code) {
    // A code's number is an errno value only in these two categories; in another category the same
    // number can mean something else.
    return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
           is_disk_full(code.value());
}

std::filesystem::path canonical_or_given(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    // Every failure falls back to p, not only a missing file: a loop of links or an ancestor that
    // may not be searched does too.
    return ec ? p : c;
}

namespace {

// Keeps no state of its own. open, openat, read, write and fsync loop while a signal interrupts
// them; the other calls report their first result.
class RealFileCalls final : public FileCalls {
  public:
    Result<int, std::error_code> open(const fs::path& p, int flags, unsigned mode) override {
        for (;;) {
            const int fd = ::open(p.c_str(), flags, static_cast<mode_t>(mode));
            if (fd >= 0)
                return fd;
            if (errno != EINTR)
                return err(errno_error());
        }
    }
    Result<std::size_t, std::error_code> read(int fd, char* buf, std::size_t len) override {
        for (;;) {
            // Zero is a success here and means end of file, which is how the read loops below know
            // when to stop.
            const ssize_t n = ::read(fd, buf, len);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return err(errno_error());
        }
    }
    Result<std::size_t, std::error_code> write(int fd, const char* buf, std::size_t len) override {
        for (;;) {
            const ssize_t n = ::write(fd, buf, len);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return err(errno_error());
        }
    }
    std::error_code fsync(int fd) override {
        for (;;) {
            if (::fsync(fd) == 0)
                return {};
            if (errno != EINTR)
                return errno_error();
        }
    }
    std::error_code fchmod(int fd, unsigned mode) override {
        return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? std::error_code{} : errno_error();
    }
    // A close that a signal interrupts has still released the descriptor on Linux: never retried.
    std::error_code close(int fd) override {
        return ::close(fd) == 0 || errno == EINTR ? std::error_code{} : errno_error();
    }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : errno_error();
    }
    std::error_code unlink(const fs::path& p) override {
        return ::unlink(p.c_str()) == 0 ? std::error_code{} : errno_error();
    }
    Result<int, std::error_code> openat(int dir_fd, const fs::path& name, int flags, unsigned mode) override {
        for (;;) {
            const int fd = ::openat(dir_fd, name.c_str(), flags, static_cast<mode_t>(mode));
            if (fd >= 0)
                return fd;
            if (errno != EINTR)
                return err(errno_error());
        }
    }
    std::error_code renameat(int from_dir, const fs::path& from, int to_dir, const fs::path& to) override {
        return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? std::error_code{}
                                                                           : errno_error();
    }
    std::error_code unlinkat(int dir_fd, const fs::path& name) override {
        // The flag 0 leaves out AT_REMOVEDIR, so this acts as unlink does and will not remove an
        // empty directory.
        return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? std::error_code{} : errno_error();
    }
    std::error_code mkdirat(int dir_fd, const fs::path& name, unsigned mode) override {
        return ::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) == 0 ? std::error_code{}
                                                                               : errno_error();
    }
    Result<FileStat, std::error_code> fstat(int fd) override {
        struct ::stat st {};
        if (::fstat(fd, &st) != 0)
            return err(errno_error());
        return of(st);
    }
    Result<FileStat, std::error_code> fstatat(int dir_fd, const fs::path& name, bool follow_links) override {
        struct ::stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
            return err(errno_error());
        return of(st);
    }

  private:
    // Device and inode number belong together: an inode number is unique only within its own file
    // system.
    static FileStat of(const struct ::stat& st) {
        return FileStat{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<unsigned>(st.st_mode)};
    }
};

// The static is set up on first use, so the helpers also work when called while other globals are
// still being initialised. The pointer does not own what it points to.
std::atomic<FileCalls*>& current_calls() {
    static std::atomic<FileCalls*> calls{&real_file_calls()};
    return calls;
}

// Owns a descriptor opened through the current calls and closes it through them.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // After an explicit close fd_ is -1 and nothing happens here. Closing the same number twice
    // could hit an unrelated file that has since been given it.
    ~Descriptor() {
        if (fd_ >= 0)
            (void)file_calls().close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports what close said: for a written file, the last chance to hear of a write error.
    std::error_code close() {
        // The member is cleared before the call, so the destructor does not close again even when
        // this close reports an error.
        const int fd = fd_;
        fd_ = -1;
        return file_calls().close(fd);
    }

  private:
    int fd_;
};

// A bare name such as f has an empty parent, which cannot be opened, so it becomes the working
// directory; a/f gives a.
fs::path directory_of(const fs::path& p) {
    fs::path dir = p.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Nothing is written through this descriptor, so the result of its close can be dropped. The mode
// 0 is unused because the callers never pass O_CREAT.
Result<void, std::error_code> fsync_path(const fs::path& p, int flags) {
    auto opened = file_calls().open(p, flags | O_CLOEXEC, 0);
    if (!opened)
        return err(opened.error());
    Descriptor fd(*opened);
    if (auto ec = file_calls().fsync(fd.get()))
        return err(ec);
    return {};
}

// Everything up to and including the rename; the caller removes the temporary file when this fails.
Result<void, FileError> write_and_rename(const fs::path& temp, const fs::path& target,
                                         std::string_view bytes) {
    auto opened = file_calls().open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!opened)
        return err(FileError{temp, opened.error()});
    Descriptor fd(*opened);
    auto fail = [&](std::error_code ec) { return err(FileError{temp, ec}); };
    if (auto w = write_all(fd.get(), bytes); !w)
        return fail(w.error());
    // The creation mode passed the umask; the file must end owner-only whatever the umask says.
    if (auto ec = file_calls().fchmod(fd.get(), 0600))
        return fail(ec);
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on a file whose data was never stored.
    if (auto ec = file_calls().fsync(fd.get()))
        return fail(ec);
    // Closed by hand and before the rename, so that an error reported by close still stops the
    // replacement while the old target is in place.
    if (auto ec = fd.close())
        return fail(ec);
    if (auto ec = file_calls().rename(temp, target))
        return err(FileError{target, ec});
    return {};
}

}  // namespace

FileCalls& real_file_calls() {
    static RealFileCalls calls;
    return calls;
}

// Loaded on each call, so a swap takes effect at the next system call, even in the middle of a
// helper.
FileCalls& file_calls() {
    return *current_calls().load();
}

// The exchange returns the table that was active, so scopes can nest, provided they end in reverse
// order: with A then B, the end of B puts A back and the end of A puts back the first one.
ScopedFileCalls::ScopedFileCalls(FileCalls& calls) : previous_(current_calls().exchange(&calls)) {}

ScopedFileCalls::~ScopedFileCalls() {
    current_calls().store(previous_);
}

// A write may take fewer bytes than offered: if 5 of 12 are taken, the next round offers the
// remaining 7. Empty input succeeds without any call.
Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = file_calls().write(fd, bytes.data(), bytes.size());
        if (!n)
            return err(n.error());
        // A write that takes nothing without an error would repeat forever, so it is turned into
        // an error.
        if (*n == 0)
            return err(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(*n);
    }
    return {};
}

std::string io_error_text(const fs::path& p, std::string_view message) {
    return fmt::format("io error at {}: {}", debug_quote(p.native()), message);
}

Result<std::string, std::error_code> read_file(const fs::path& p) {
    auto opened = file_calls().open(p, O_RDONLY | O_CLOEXEC, 0);
    if (!opened)
        return err(opened.error());
    Descriptor fd(*opened);
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = file_calls().read(fd.get(), buf, sizeof buf);
        if (!n)
            return err(n.error());
        // A short read is not the end of the file; only zero is. The size is never asked for
        // beforehand, so a file that grows while being read does no harm to the loop.
        if (*n == 0)
            break;
        out.append(buf, *n);
    }
    return out;
}

Result<std::string, std::error_code> sha256_file(const fs::path& p) {
    auto opened = file_calls().open(p, O_RDONLY | O_CLOEXEC, 0);
    if (!opened)
        return err(opened.error());
    Descriptor fd(*opened);
    Sha256 hasher;
    // One 256 KiB buffer is reused for the whole file, so memory use does not grow with the file's
    // size.
    std::vector<char> buf(262144);
    for (;;) {
        auto n = file_calls().read(fd.get(), buf.data(), buf.size());
        if (!n)
            return err(n.error());
        if (*n == 0)
            break;
        hasher.update(buf.data(), *n);
    }
    const Digest256 digest = hasher.finish();
    return hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

Result<void, FileError> write_file_atomic(const fs::path& target, std::string_view bytes) {
    const fs::path dir = directory_of(target);
    // The temporary file sits beside the target because a rename cannot cross file systems. For
    // state.json and the random value 0x1f the name is .state.json.tmp-000000000000001f.
    const fs::path temp = dir / fmt::format(".{}.tmp-{:016x}", target.filename().string(), random_u64());
    if (auto done = write_and_rename(temp, target, bytes); !done) {
        (void)file_calls().unlink(temp);
        return done;
    }
    // The new content is in place; what remains makes the rename itself survive a crash. Some file systems
    // cannot sync a directory at all (EINVAL): there nothing more can be done.
    if (auto synced = fsync_dir(dir); !synced && synced.error() != std::errc::invalid_argument)
        return err(FileError{dir, synced.error()});
    return {};
}

Result<void, std::error_code> fsync_file(const fs::path& p) {
    return fsync_path(p, O_RDONLY);
}

// O_DIRECTORY makes the open fail with ENOTDIR when the path is a regular file, instead of syncing
// that file.
Result<void, std::error_code> fsync_dir(const fs::path& dir) {
    return fsync_path(dir, O_RDONLY | O_DIRECTORY);
}

Result<void, std::error_code> fsync_file_and_dir(const fs::path& p) {
    // The file goes first; if its sync fails, the directory is not touched and that error is
    // returned.
    if (auto r = fsync_file(p); !r)
        return r;
    return fsync_dir(directory_of(p));
}

Result<void, std::error_code> ensure_dir(const fs::path& dir) {
    if (dir.empty())
        return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return err(ec);
    return {};
}

Result<void, std::error_code> ensure_private_dir(const fs::path& dir) {
    if (auto made = ensure_dir(dir); !made)
        return made;
    // Set as a separate step so that a directory that already existed is brought to 0700 too.
    return set_mode(dir, 0700);
}

Result<void, std::error_code> set_mode(const fs::path& p, unsigned mode) {
    // chmod follows a symbolic link, so the mode changes on what the link points to.
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0)
        return err(errno_error());
    return {};
}

Result<void, std::error_code> remove_tree(const fs::path& dir) {
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!ec)
            return {};
        if (ec != std::errc::no_such_file_or_directory)
            return err(ec);
        // Either the tree was already gone, or an entry vanished while it was walked (a writer renamed its
        // temporary file over another): the walk stops there, leaving the rest. Look again.
        std::error_code probe;
        // symlink_status does not follow links, so a dangling link at dir still counts as present.
        if (!fs::exists(fs::symlink_status(dir, probe)))
            return {};
        // attempt runs from 0 to 9, so the tenth failed walk gives up. The "no such file" error
        // returned then means that the tree kept changing, not that it is absent.
        if (attempt == 9)
            return err(ec);
    }
}

}  // namespace tolm::base
