// Makes sure the proxy guard program `tolm-proxy-guard` runs, freshly started, while the application points
// the system proxy at its port. On Linux it runs as a transient systemd user unit "com.tolm.proxyguard" where
// a user manager answers, else as a detached child whose process id is kept in "proxy-guard.pid". A running
// guard is stopped and started again on every call. Failures come back as texts for the caller to log.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tolm::proxy {

inline constexpr const char* kGuardProgram = "tolm-proxy-guard";
inline constexpr const char* kGuardLabel = "com.tolm.proxyguard";
inline constexpr const char* kGuardPidFile = "proxy-guard.pid";

enum class GuardLaunchMethod {
    Automatic,  // systemd when a user manager answers, else the detached child
    Systemd,
    Spawn,
};

struct GuardLaunchOptions {
    // Empty: "tolm-proxy-guard" beside the running executable.
    std::filesystem::path program;
    // Where the detached child's pid file goes (the application's data directory).
    std::filesystem::path data_dir;
    GuardLaunchMethod method = GuardLaunchMethod::Automatic;
};

base::Result<void, std::string> ensure_running(const GuardLaunchOptions& options);

// Whether a systemd user manager answers (`systemctl --user`).
bool user_manager_running();

}  // namespace tolm::proxy
