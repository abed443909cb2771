// Which sandbox mode is in force for shell commands: the configured one when the sandbox launcher
// ("sandbox-exec") is present and can confine a command on this machine, else "off". The launcher is a system
// command, found by name in the system command path (base/system_command.hpp): /usr/bin on macOS, the
// directory of platform/sandbox-exec's stand-in on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/config.hpp"

namespace ostrel::core {

// The launcher's path when it is found and a trial run of it confined "true" successfully; checked once per
// system command path and then kept for the process.
std::optional<std::filesystem::path> seatbelt_launcher();
inline bool seatbelt_available() {
    return seatbelt_launcher().has_value();
}

// The configured mode when the launcher is available, else Off.
SandboxMode effective_mode(const SandboxSettings& settings);

// The system prompt's sandbox section for a mode in force and the network switch; nothing for Off.
std::optional<std::string> sandbox_state_text(SandboxMode mode, bool network);
// That section for the settings' mode in force.
std::optional<std::string> render_sandbox_state(const SandboxSettings& settings);

}  // namespace ostrel::core
