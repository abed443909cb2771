// The sandbox launcher's command line ("sandbox-exec -p POLICY -DNAME=PATH ... -- COMMAND ARGS") and what it
// becomes on Linux: a bubblewrap command that mounts the whole file system read-only, binds the writable
// roots the policy names (WRITABLE_ROOT_<i>) writable again with their exclusions
// (WRITABLE_ROOT_<i>_EXCLUDED_<j>) read-only on top, leaves the network out unless the policy allows it,
// gives the command a process namespace and a /proc of its own (the magic links under another process's
// /proc entry would lead back to the writable file system), drops every capability and dies with its
// parent. No new session is made, so a pseudo-terminal stays the controlling terminal of the command.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolm::sandbox_exec {

struct Invocation {
    std::string policy;
    std::map<std::string, std::string> params;
    std::vector<std::string> command;
};

// Nothing, with `error` set, for a command line the launcher does not take.
std::optional<Invocation> parse_args(const std::vector<std::string>& args, std::string& error);

struct Confinement {
    std::vector<std::string> writable;   // in the order of their numbers
    std::vector<std::string> read_only;  // exclusions inside the writable roots
    bool network = false;
};
Confinement confinement_of(const Invocation& invocation);

// Descriptors bubblewrap is handed, each when not negative: the system-call filter it loads (--seccomp)
// and where it reports the sandbox's first process (--info-fd).
struct BwrapFds {
    int filter = -1;
    int info = -1;
};

// The bubblewrap argument list (without the program name) for the confinement, run from `cwd`. Paths that do
// not exist are left out: bubblewrap can only bind what is there (absent exclusions get placeholders first,
// see placeholder.hpp).
std::vector<std::string> bwrap_args(const Confinement& c, const std::string& cwd,
                                    const std::vector<std::string>& command, BwrapFds fds = {});

// Nothing when every read-only path can be bound; else why one cannot, saying what to do: a path that is a
// symbolic link leading nowhere (its target missing, or a loop). Bubblewrap cannot bind it, and leaving it
// out would let the command create what the link points to and write there.
std::optional<std::string> unbindable_read_only_path(const std::vector<std::string>& read_only);

// The process id of the sandbox's first process, read from bubblewrap's --info-fd report; -1 when the
// report ends without one (bubblewrap failed before it made the sandbox).
pid_t read_sandbox_pid(int info_fd);

}  // namespace tolm::sandbox_exec
