// sandbox-exec for Linux: runs a command confined as the given policy says, through bubblewrap.
//   sandbox-exec -p POLICY [-DNAME=PATH ...] [--] COMMAND [ARGS...]
// Exit status: the command's own (a command killed by a signal kills this process with the same signal);
// 64 for a command line it does not take; 71 when the sandbox cannot be set up.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox-exec/placeholder.hpp"
#include "platform/sandbox-exec/policy.hpp"
#include "platform/sandbox-exec/socket_filter.hpp"

namespace {

constexpr int kSetupFailed = 71;

// Ends this process the way the sandbox ended.
int pass_on(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return 128 + sig;
    }
    return kSetupFailed;
}

}  // namespace

int main(int argc, char** argv) {
    namespace sx = tolm::sandbox_exec;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto invocation = sx::parse_args(args, error);
    if (!invocation) {
        std::fprintf(
            stderr,
            "sandbox-exec: %s\nusage: sandbox-exec -p POLICY [-DNAME=VALUE ...] [--] COMMAND [ARGS...]\n",
            error.c_str());
        return 64;
    }
    std::string cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
        cwd = here;
        std::free(here);
    }
    const sx::Confinement confinement = sx::confinement_of(*invocation);
    if (auto problem = sx::unbindable_read_only_path(confinement.read_only)) {
        std::fprintf(stderr, "sandbox-exec: %s\n", problem->c_str());
        return kSetupFailed;
    }
    sx::Placeholders placeholders(confinement.read_only);
    tolm::base::UniqueFd filter;
    if (!confinement.network) {
        filter = sx::no_unix_socket_filter(error);
        if (!filter) {
            std::fprintf(stderr, "sandbox-exec: cannot build the socket filter: %s\n", error.c_str());
            return kSetupFailed;
        }
    }
    int info[2];
    if (::pipe2(info, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "sandbox-exec: pipe: %s\n", std::strerror(errno));
        return kSetupFailed;
    }
    tolm::base::UniqueFd info_read(info[0]);
    tolm::base::UniqueFd info_write(info[1]);
    auto bwrap = sx::bwrap_args(confinement, cwd, invocation->command, {filter.get(), info_write.get()});
    std::vector<char*> exec_argv;
    std::string program = "bwrap";
    exec_argv.push_back(program.data());
    for (auto& a : bwrap)
        exec_argv.push_back(a.data());
    exec_argv.push_back(nullptr);

    // bubblewrap runs as a child, not in place of this process, so that the placeholders can be removed
    // once the sandbox is gone. It stays in this process group and session: a kill of the group reaches
    // it, and the pseudo-terminal stays its controlling terminal.
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "sandbox-exec: fork: %s\n", std::strerror(errno));
        return kSetupFailed;
    }
    if (child == 0) {
        ::fcntl(info_write.get(), F_SETFD, 0);
        ::execvp("bwrap", exec_argv.data());
        std::fprintf(stderr, "sandbox-exec: cannot run bwrap: %s\n", std::strerror(errno));
        ::_exit(kSetupFailed);
    }
    filter.reset();
    info_write.reset();
    const pid_t sandbox = sx::read_sandbox_pid(info_read.get());
    if (!placeholders.follow(sandbox))
        std::fprintf(stderr, "sandbox-exec: no watcher for the placeholders: %s\n", std::strerror(errno));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "sandbox-exec: waitpid: %s\n", std::strerror(errno));
            return kSetupFailed;
        }
    }
    // bubblewrap returns when the command does; the rest of the sandbox is being torn down (it dies with
    // its parent), and the placeholders stay until it is gone.
    placeholders.release();
    return pass_on(status);
}
