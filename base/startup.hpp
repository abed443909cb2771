// Process-wide settings every program applies before it does anything else.
#pragma once

namespace tolm::base {

// Call first in every main(). Ignores SIGPIPE, so that writing to a closed pipe or socket fails with EPIPE
// instead of killing the program. Safe to call more than once.
void startup();

// The SIGPIPE part of startup(), for libraries that write to pipes themselves.
void ignore_sigpipe();

}  // namespace tolm::base
