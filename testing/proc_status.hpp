// Reads one field of a process's /proc/<pid>/status, for benchmarks that watch threads and memory.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace tolm::testing {

// The number after "<field>:" ("VmRSS", "VmHWM" in KiB, "Threads") of the process `pid` (0: this process);
// -1 when the file or the field is missing.
[[nodiscard]] long proc_status_field(std::string_view field, pid_t pid = 0);

}  // namespace tolm::testing
