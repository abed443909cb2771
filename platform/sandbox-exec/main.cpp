// sandbox-exec for Linux: runs a command confined as the given policy says, through bubblewrap.
//   sandbox-exec -p POLICY [-DNAME=PATH ...] [--] COMMAND [ARGS...]
// Exit status: the command's own; 64 for a command line it does not take; 71 when bubblewrap cannot start.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox-exec/policy.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto invocation = tolm::sandbox_exec::parse_args(args, error);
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
    auto bwrap = tolm::sandbox_exec::bwrap_args(tolm::sandbox_exec::confinement_of(*invocation), cwd,
                                                invocation->command);
    std::vector<char*> exec_argv;
    std::string program = "bwrap";
    exec_argv.push_back(program.data());
    for (auto& a : bwrap)
        exec_argv.push_back(a.data());
    exec_argv.push_back(nullptr);
    // Replacing this process keeps its pid, and so the process group and the terminal session it leads.
    ::execvp("bwrap", exec_argv.data());
    std::fprintf(stderr, "sandbox-exec: cannot run bwrap: %s\n", std::strerror(errno));
    return 71;
}
