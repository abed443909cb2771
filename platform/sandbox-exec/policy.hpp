// The sandbox launcher's command line ("sandbox-exec -p POLICY -DNAME=PATH ... -- COMMAND ARGS") and what it
// becomes on Linux: a bubblewrap command that mounts the whole file system read-only, binds the writable
// roots the policy names (WRITABLE_ROOT_<i>) writable again with their exclusions
// (WRITABLE_ROOT_<i>_EXCLUDED_<j>) read-only on top, leaves the network out unless the policy allows it,
// drops every capability and dies with its parent. No new session is made, so a pseudo-terminal stays the
// controlling terminal of the command.
#pragma once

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

// The bubblewrap argument list (without the program name) for the confinement, run from `cwd`. Paths that do
// not exist are left out: bubblewrap can only bind what is there.
std::vector<std::string> bwrap_args(const Confinement& c, const std::string& cwd,
                                    const std::vector<std::string>& command);

}  // namespace tolm::sandbox_exec
