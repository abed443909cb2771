// Which sandbox mode is in force for shell commands: the configured one when the sandbox launcher
// ("sandbox-exec") is present and can confine a command on this machine, else "off". The launcher is found
// by name in a list of directories (on macOS "/usr/bin"; the Linux build points it at its own stand-in).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/config.hpp"

namespace ostrel::core {

// Where to look for "sandbox-exec". Changing it drops the cached availability; the application sets it once
// at start-up, tests per case. Default: {"/usr/bin"}.
void set_seatbelt_search_path(std::vector<std::string> dirs);

// The launcher's path when it is found and a trial run of it confined "true" successfully; checked once per
// search path and then cached for the process.
std::optional<std::filesystem::path> seatbelt_launcher();
inline bool seatbelt_available() {
    return seatbelt_launcher().has_value();
}

// The configured mode when the launcher is available, else Off.
SandboxMode effective_mode(const SandboxSettings& settings);

}  // namespace ostrel::core
