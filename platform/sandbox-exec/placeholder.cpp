#include "platform/sandbox-exec/placeholder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tolm::sandbox_exec {

namespace {

constexpr mode_t kPlaceholderMode = S_ISVTX | S_IRWXU;

bool is_placeholder(const struct stat& st) {
    // A set-group-id bit comes from the parent directory, not from us.
    return S_ISDIR(st.st_mode) && (st.st_mode & 07777 & ~S_ISGID) == kPlaceholderMode;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The locked placeholder at `path`, made when nothing is there; an invalid descriptor when something else
// is there or the name cannot be made (then the confined command, with no more rights than this process,
// cannot make it either).
tolm::base::UniqueFd hold_one(const std::string& path) {
    // Another run may remove the placeholder between a look and the lock: look again then. A handful of
    // rounds is plenty; each lost race means another run has just made progress.
    for (int round = 0; round < 64; ++round) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return {};
            // Made with its final mode at once, so no other run ever sees it unmarked.
            const mode_t saved = ::umask(0);
            const int made = ::mkdir(path.c_str(), kPlaceholderMode);
            const int why = errno;
            ::umask(saved);
            if (made != 0 && why != EEXIST)
                return {};
            continue;
        }
        if (!is_placeholder(st))
            return {};
        tolm::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT)
                continue;
            return {};
        }
        while (::flock(fd.get(), LOCK_SH) != 0) {
            if (errno != EINTR)
                return {};
        }
        struct stat locked {};
        struct stat now {};
        if (::fstat(fd.get(), &locked) == 0 && ::lstat(path.c_str(), &now) == 0 && same_file(locked, now))
            return fd;
    }
    return {};
}

// Waits until the process behind the descriptor has ended; false when that cannot be seen.
bool wait_until_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

Placeholders::Placeholders(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (auto fd = hold_one(path))
            held_.push_back(Held{path, std::move(fd)});
    }
}

bool Placeholders::follow(pid_t sandbox) {
    if (held_.empty() || sandbox <= 0)
        return true;
    // Opened now, while the process is certainly this sandbox's: its id may be reused once it is reaped.
    sandbox_.reset(static_cast<int>(::syscall(SYS_pidfd_open, sandbox, 0)));
    if (!sandbox_) {
        sandbox_unknown_ = errno != ESRCH;  // no such process: it has ended already
        return true;
    }
    watcher_ = ::fork();
    if (watcher_ < 0)
        return false;
    if (watcher_ > 0)
        return true;
    // The watcher: out of the session, so out of reach of a kill of the caller's process group and of the
    // terminal's hang-up, holding the same locks.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
    if (wait_until_ended(sandbox_.get()))
        remove_unshared();
    ::_exit(0);
}

void Placeholders::release() {
    if (watcher_ > 0) {
        ::kill(watcher_, SIGKILL);
        while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
        watcher_ = -1;
    }
    // The first process of a process namespace ends only after every other process in it: once it has
    // ended, nothing confined is left that a removed placeholder would let through. When that cannot be
    // seen, the placeholders stay for a later run to remove.
    if (sandbox_unknown_ || (sandbox_ && !wait_until_ended(sandbox_.get()))) {
        held_.clear();
        return;
    }
    remove_unshared();
}

void Placeholders::remove_unshared() {
    for (auto& h : held_) {
        // Only one of the runs leaving at once gets the exclusive lock; the others just let go.
        if (::flock(h.lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat locked {};
        struct stat now {};
        if (::fstat(h.lock.get(), &locked) == 0 && ::lstat(h.path.c_str(), &now) == 0 &&
            same_file(locked, now) && is_placeholder(now)) {
            ::rmdir(h.path.c_str());  // fails, and keeps it, when something was put inside from outside
        }
    }
    held_.clear();
}

}  // namespace tolm::sandbox_exec
