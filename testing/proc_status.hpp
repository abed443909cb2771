// Reads one field of a process's /proc/<pid>/status, for benchmarks that watch threads and memory, tells
// whether a process has ended and how much it has read, and finds the child a fixture started by its command
// name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace tolm::testing {

// The number after "<field>:" ("VmRSS", "VmHWM" in KiB, "Threads") of the process `pid` (0: this process);
// -1 when the file or the field is missing.
[[nodiscard]] long proc_status_field(std::string_view field, pid_t pid = 0);

// CPU time of all the threads of the process `pid`, in nanoseconds (the scheduler's own accounting).
[[nodiscard]] std::uint64_t process_cpu_ns(pid_t pid);

// Whether the process `pid` no longer runs: gone, or a zombie waiting for its parent to reap it.
[[nodiscard]] bool process_ended(pid_t pid);

// Bytes the process `pid` (0: this process) has read through read calls so far (the "rchar" line of
// /proc/<pid>/io); 0 when it cannot be read.
[[nodiscard]] std::uint64_t process_bytes_read(pid_t pid = 0);

// The youngest child of this process whose command name is `comm` (fixtures do not say which pid they
// started); -1 when there is none.
[[nodiscard]] pid_t youngest_child(std::string_view comm);

}  // namespace tolm::testing
