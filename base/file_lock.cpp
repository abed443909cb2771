/*
 * Takes an exclusive flock on the opened file first and writes the process id only afterwards, so
 * a process still waiting never disturbs the holder's text. The descriptor is the whole state: a
 * valid one means the lock is held. Move assignment, the destructor and the error path of acquire
 * all give it up through release.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.hpp"
#include "base/write_all.hpp"

namespace tolm::base {

// A lock already held here is released before the other is taken over; the self check keeps a
// self-move from dropping it.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path, Wait wait) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return err(errno_error());
    UniqueFd fd(raw);
    (void)::fchmod(fd.get(), 0600);

    const int op = LOCK_EX | (wait == Wait::NoWait ? LOCK_NB : 0);
    int rc = 0;
    do {
        rc = ::flock(fd.get(), op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return err(errno_error());

    FileLock lock(std::move(fd));
    const std::string pid = std::to_string(::getpid()) + "\n";
    std::error_code failure;
    // A holder that died without releasing leaves its id behind. Without the truncation, writing 5
    // and a line feed over 1234 would leave 34 after it.
    if (::ftruncate(lock.fd_.get(), 0) != 0 || ::lseek(lock.fd_.get(), 0, SEEK_SET) < 0)
        failure = errno_error();
    else if (auto w = write_all(lock.fd_.get(), pid); !w)
        failure = w.error();
    if (failure) {
        lock.release();
        return err(failure);
    }
    return lock;
}

bool FileLock::is_held_elsewhere(const std::error_code& ec) {
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

void FileLock::release() {
    if (!fd_.valid())
        return;
    // Emptied while still held, so that a process that takes the lock next never has its id cut.
    (void)::ftruncate(fd_.get(), 0);
    (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

}  // namespace tolm::base
