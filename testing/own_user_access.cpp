#include "testing/own_user_access.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tolm::testing {

void open_to_own_user() {
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

pid_t trace_by_own_child(pid_t thread) {
    const pid_t self = thread != 0 ? thread : ::getpid();
    const int was_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    // A child of the same user may attach only while the process is open to it.
    open_to_own_user();
    int ready[2];
    if (::pipe(ready) != 0)
        return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const char attached = ::ptrace(PTRACE_SEIZE, self, nullptr, nullptr) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &attached, 1);
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char attached = 'n';
    if (child > 0)
        (void)!::read(ready[0], &attached, 1);
    ::close(ready[0]);
    ::prctl(PR_SET_DUMPABLE, was_dumpable, 0, 0, 0);
    if (attached == 'y')
        return child;
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}

pid_t start_idle_thread() {
    // Shared with the thread: it may still be waking this one when this has returned.
    const auto id = std::make_shared<std::atomic<pid_t>>(0);
    std::thread([id] {
        *id = ::gettid();
        id->notify_one();
        while (true)
            ::pause();
    }).detach();
    id->wait(0);
    return id->load();
}

}  // namespace tolm::testing
