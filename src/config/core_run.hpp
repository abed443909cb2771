// Runs one short proxy-core command with a time limit and captured output. Kept apart from the rest of the
// module so that the process facility's header stays out of files that use the logging facade.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/cancel.hpp"

namespace tolm::config::detail {

struct CoreRun {
    enum class Outcome { Exited, TimedOut, NotStarted };
    Outcome outcome = Outcome::NotStarted;
    bool success = false;  // exited with status 0
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::string error;  // why it could not be started or waited for
};

CoreRun run_core(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout, const base::CancellationToken& cancel);

}  // namespace tolm::config::detail
