// The system-call filter a sandbox without network gets (bubblewrap loads it with --seccomp): leaving the
// network namespace behind does not cut off Unix sockets reached by path (the session bus, an ssh agent, a
// container daemon), so creating one is refused; socket pairs stay allowed.
#pragma once

#include <string>

#include "base/guard.hpp"

namespace tolm::sandbox_exec {

// A descriptor holding the compiled filter, positioned at its start and inherited across exec (the child
// hands it to bubblewrap); invalid with `error` set when it cannot be built.
tolm::base::UniqueFd no_unix_socket_filter(std::string& error);

}  // namespace tolm::sandbox_exec
