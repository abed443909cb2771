/*
 * Replaces, removes and re-modes files through directory descriptors, so that once a directory is
 * open the later steps name the file relative to it. Writing by path or by directory ends in
 * replace_in, which runs the create, write, chmod and rename sequence. The functions that take an
 * open descriptor first go through bind_name, which opens the directory and checks that the name
 * still leads to the caller's file; they act only after that check. Failures come back as values:
 * error codes from the former, texts from the latter.
 */
#include "engine/tools/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/path_names.hpp"

namespace ostrel::tools {

using tolm::base::file_calls;
using tolm::base::UniqueFd;

namespace {

// A descriptor opened through the current FileCalls and closed through them.
class CallsFd {
  public:
    explicit CallsFd(int fd = -1) : fd_(fd) {}
    // Leaves -1 in the source, so the moved-from object closes nothing; replace_in relies on this
    // when it returns its descriptor inside a Result.
    CallsFd(CallsFd&& other) noexcept : fd_(other.release()) {}
    CallsFd& operator=(CallsFd&&) = delete;
    CallsFd(const CallsFd&) = delete;
    ~CallsFd() { close(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void close() {
        // The member becomes -1 before the call, so an explicit close followed by the destructor
        // closes once. A second close could hit an unrelated descriptor that has since been given
        // the same number.
        if (fd_ >= 0)
            (void)file_calls().close(std::exchange(fd_, -1));
    }

  private:
    int fd_;
};

// O_EXCL turns an existing entry of that name into an error instead of a file to write into;
// O_CLOEXEC keeps the descriptor out of programs started meanwhile.
constexpr int kCreateTemporary = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the temporary file in `dir_fd`, writes `bytes`, gives it `mode` and renames it over `name`. The
// temporary file is removed on any failure. Gives the new file, still open. Without `mode` the file is
// created as any new file is (`created`, 0666 or 0777, less the process's umask), as readable meanwhile as
// it will be.
Result<CallsFd, std::error_code> replace_in(int dir_fd, const std::string& name, std::string_view bytes,
                                            std::optional<unsigned> mode, unsigned created_mode = 0666) {
    const std::string temp = temporary_name_for(fs::path(name));
    auto created = file_calls().openat(dir_fd, temp, kCreateTemporary, mode ? 0600 : created_mode & 0777u);
    if (!created)
        return err(created.error());
    CallsFd fd(*created);
    // Ignores the result of the unlink, so the caller learns which step failed and not how the
    // cleanup went.
    auto fail = [&](std::error_code ec) -> Result<CallsFd, std::error_code> {
        fd.close();
        (void)file_calls().unlinkat(dir_fd, temp);
        return err(ec);
    };
    if (auto written = tolm::base::write_all(fd.get(), bytes); !written)
        return fail(written.error());
    if (mode) {
        // The umask does not cut fchmod as it cuts the mode given to openat: 0775 stays 0775 under
        // umask 022. It precedes the rename, so the target name never shows the temporary 0600.
        if (auto ec = file_calls().fchmod(fd.get(), *mode & 07777u))
            return fail(ec);
    }
    // Both names are in one directory, hence on one file system, which rename needs to swap the
    // entry in a single step.
    if (auto ec = file_calls().renameat(dir_fd, temp, dir_fd, name))
        return fail(ec);
    return fd;
}

// The permission bits of what `name` in `dir_fd` leads to (links followed), or none when it cannot be read.
std::optional<unsigned> existing_mode(int dir_fd, const std::string& name) {
    // A dangling link also gives none, and the target is then written as a new file.
    auto st = file_calls().fstatat(dir_fd, name, true);
    if (!st)
        return std::nullopt;
    return st->mode & 07777u;
}

}  // namespace

std::string temporary_name_for(const fs::path& target) {
    const auto name = path_file_name(target);
    std::string out(".");
    out += name ? tolm::base::utf8::lossy(*name) : std::string("file");
    out += ".ostrel-tmp-";
    // The argument counts bytes at two digits each: 16 give the 32 hex digits.
    out += tolm::base::random_hex(16);
    return out;
}

Result<OpenedParent, std::error_code> open_parent_directory(const fs::path& target, bool create) {
    auto split = split_path_name(target);
    if (!split.name)
        return err(std::make_error_code(std::errc::is_a_directory));
    // A bare name such as notes.txt has no parent part and is looked up in the working directory.
    fs::path dir = split.parent && !split.parent->empty() ? *split.parent : fs::path(".");
    if (create) {
        if (auto made = tolm::base::ensure_dir(dir); !made)
            return err(made.error());
    }
    auto opened = file_calls().open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!opened)
        return err(opened.error());
    return OpenedParent{UniqueFd(*opened), std::move(*split.name)};
}

Result<void, std::error_code> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes) {
    return write_atomic_at(dir_fd, name, bytes, existing_mode(dir_fd, name));
}

Result<void, std::error_code> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                                              std::optional<unsigned> mode, unsigned created) {
    // The new file's descriptor closes with `done` on return; only write_atomic_bound hands it on.
    auto done = replace_in(dir_fd, name, bytes, mode, created);
    if (!done)
        return err(done.error());
    return {};
}

Result<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    auto parent = open_parent_directory(target, false);
    if (!parent)
        return err(parent.error());
    CallsFd dir(parent->dir.release());
    return write_atomic_at(dir.get(), parent->name, bytes);
}

Result<void, std::error_code> write_new(const fs::path& target, std::string_view bytes) {
    auto split = split_path_name(target);
    if (split.parent && !split.parent->empty()) {
        if (auto made = tolm::base::ensure_dir(*split.parent); !made)
            return err(made.error());
    }
    return write_atomic(target, bytes);
}

namespace {

// The directory of `path`, open, once its name is checked to still name the file open as `fd`.
struct BoundName {
    CallsFd dir;
    std::string name;
    // Taken from the caller's descriptor, not from the name; its mode is the default for a
    // replacement.
    tolm::base::FileStat status;
};
Result<BoundName, std::string> bind_name(int fd, const fs::path& path) {
    auto opened_status = file_calls().fstat(fd);
    if (!opened_status)
        return err(opened_status.error().message());
    auto split = split_path_name(path);
    // There is no fallback to the working directory here, unlike in open_parent_directory: a bare
    // t.txt is refused.
    if (!split.name || !split.parent || split.parent->empty())
        return err(std::string("cannot determine the directory of the opened file"));
    // System calls read the name as a C string and stop at the NUL, so the check would look at a
    // shorter name than the one given.
    if (split.name->find('\0') != std::string::npos)
        return err(std::string("file name contains a NUL byte"));
    auto dir_opened = file_calls().open(*split.parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!dir_opened)
        return err(dir_opened.error().message());
    BoundName bound{CallsFd(*dir_opened), std::move(*split.name), *opened_status};
    // O_NOFOLLOW makes a link an error even if it leads to the right file. O_NONBLOCK matters when
    // a FIFO has taken the name: a plain read-only open would wait for a writer.
    auto now =
        file_calls().openat(bound.dir.get(), bound.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (!now)
        return err(now.error().message());
    CallsFd held(*now);
    auto now_status = file_calls().fstat(held.get());
    if (!now_status)
        return err(now_status.error().message());
    if (!now_status->same_file(*opened_status))
        return err(std::string(kMovedOrReplaced));
    return bound;
}

}  // namespace

Result<UniqueFd, std::string> write_atomic_bound(int fd, const fs::path& path, std::string_view bytes,
                                                 std::optional<unsigned> mode) {
    auto bound = bind_name(fd, path);
    if (!bound)
        return err(std::move(bound).error());
    // A mode is passed in every case, so the temporary file starts at 0600 and the umask plays no
    // part.
    auto done = replace_in(bound->dir.get(), bound->name, bytes, mode.value_or(bound->status.mode & 07777u));
    if (!done)
        return err(done.error().message());
    return UniqueFd(done->release());
}

Result<void, std::string> remove_bound(int fd, const fs::path& path) {
    auto bound = bind_name(fd, path);
    if (!bound)
        return err(std::move(bound).error());
    if (auto ec = file_calls().unlinkat(bound->dir.get(), bound->name))
        return err(ec.message());
    return {};
}

Result<void, std::string> chmod_bound(int fd, const fs::path& path, unsigned mode) {
    auto bound = bind_name(fd, path);
    if (!bound)
        return err(std::move(bound).error());
    if (auto ec = file_calls().fchmod(fd, mode & 07777u))
        return err(ec.message());
    return {};
}

}  // namespace ostrel::tools
