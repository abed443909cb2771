// A test's process opened to the other processes of its user, as a debugger's start (TOLM_DEBUGGABLE) or a
// tracer's trick leaves the application, which otherwise keeps its memory to itself: dumpable again, or
// traced by a child of its own.
#pragma once

#include <sys/types.h>

namespace tolm::testing {

// This process dumpable again: any process of its user may attach to it and read or write its memory.
void open_to_own_user();

// A child of this process that traces it from now on without stopping it, as a debugger attached to the
// application would: its first thread, or the thread `thread` of it alone (a worker the tracer keeps, while
// the first thread runs untraced); the process is as closed or open to its user afterwards as it was before,
// so that a closed one is held by its tracer alone. The child dies with the thread that made it; the caller
// kills and reaps it before. Its pid, or 0 when it could not attach.
pid_t trace_by_own_child(pid_t thread = 0);

// A thread of this process that does nothing for as long as the process lives, started now: its id.
pid_t start_idle_thread();

}  // namespace tolm::testing
