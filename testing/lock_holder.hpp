// A process of its own that takes an exclusive flock on a file and keeps it until it is killed, as a program
// holding a lock file would; killed (SIGKILL) and reaped when dropped. The child only makes system calls, so
// it may be forked from a process with threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tolm::testing {

class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& lock_file) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            const char r = 'r';
            (void)!::write(ready[1], &r, 1);
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        char r = 0;
        holding_ = pid_ > 0 && ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Whether the child took the lock.
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }
    // SIGKILL, then reaped: the lock is free when this returns.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

}  // namespace tolm::testing
