#include "testing/pid_reuse.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tolm::testing {

pid_t fork_as(uid_t uid, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            std::_Exit(126);
        body();
        std::_Exit(0);
    }
    return pid;
}

pid_t idle_process_numbered(pid_t number, uid_t uid) {
    const auto idle = [] {
        while (true)
            ::pause();
    };
    // Another process started in between takes the number meant for this one; the number stays free, so a
    // few tries get it on a busy machine too.
    for (int tries = 1;; ++tries) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << number - 1;
        const pid_t pid = fork_as(uid, idle);
        if (pid == number || pid < 0 || tries == 10)
            return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace tolm::testing
