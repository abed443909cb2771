/*
 * Holds a process by descriptor and signals it or waits for its end through that descriptor,
 * without looking its number up again. open() is the way in: it gets the descriptor and then
 * checks it with alive(). terminate() combines signal() and ended_within(), whose poll tells when
 * the process has ended.
 */
#include "base/process_handle.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tolm::base {

namespace {

// (The C library's own declarations of these calls are not usable from C++ in every release.)
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool signal_through(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

}  // namespace

Result<ProcessHandle, Unheld> ProcessHandle::open(std::uint32_t pid) {
    // A number above INT_MAX would turn negative in the cast to pid_t.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return err(Unheld::Gone);
    UniqueFd pidfd(open_pidfd(static_cast<pid_t>(pid)));
    if (!pidfd)
        return err(errno == ESRCH ? Unheld::Gone : Unheld::Failed);
    ProcessHandle process(std::move(pidfd), pid);
    if (!process.alive())
        return err(Unheld::Gone);
    return process;
}

bool ProcessHandle::alive() const {
    return signal_through(pidfd_.get(), 0);
}

bool ProcessHandle::signal(int signal) const {
    return signal_through(pidfd_.get(), signal);
}

bool ProcessHandle::ended_within(std::chrono::milliseconds wait) const {
    // The descriptor reads as ready once the process has ended.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{pidfd_.get(), POLLIN, 0};
        // Poll takes a negative time as no limit, so a wait already over is clamped to 0 and still
        // gets one look.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            return true;
        // An interrupted poll goes round again with only the rest: 500 ms broken off after 200
        // leaves about 300.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool ProcessHandle::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) const {
    (void)signal(SIGTERM);
    if (ended_within(grace))
        return true;
    (void)signal(SIGKILL);
    return ended_within(kill_wait);
}

}  // namespace tolm::base
