// System commands (networksetup, systemctl, scutil...) are run by name through this one runner. Where it
// looks is a setting: the directories of TOLM_SYSTEM_COMMAND_PATH (colon-separated, searched first: that is
// where the stand-ins of platform/ are put), then the system's own directories. Tests and start-up may
// replace the setting; programs we start ourselves get it passed on in the same variable
// (system_command_environment).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace tolm::base {

inline constexpr const char* kSystemCommandPathVar = "TOLM_SYSTEM_COMMAND_PATH";

// The directories searched, in order. Until set, TOLM_SYSTEM_COMMAND_PATH's entries then the system's.
std::vector<std::string> system_command_path();
// Replaces the setting for the whole process (nothing: back to what the environment says).
void set_system_command_path(std::vector<std::string> dirs);
void reset_system_command_path();

// The variable that hands the current setting to a program we start: (TOLM_SYSTEM_COMMAND_PATH, the
// directories before the system's, colon-separated).
std::pair<std::string, std::string> system_command_environment();

// Runs `name` found in the search directories with `args` (no shell, standard input empty, output captured),
// for at most `timeout`. Errors as base::run: not found, not startable, timed out (killed), cancelled.
Result<ProcessOutput, ProcessError> run_system_command(
    const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
    const CancellationToken& cancel = CancellationToken::none());

}  // namespace tolm::base
