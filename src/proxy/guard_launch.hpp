// Makes sure the proxy guard program `tolm-proxy-guard` runs, freshly started, while the application points
// the system proxy at its port. Where the service manager runs, the guard is the user's launch agent
// "com.tolm.proxyguard", registered from the plist the bundle ships (beside the program's folder, in
// Library/LaunchAgents), confirmed loaded and restarted with "launchctl kickstart -k"; an agent plist of
// earlier versions in ~/Library/LaunchAgents is retired first. Without a service manager it runs as a
// transient systemd user unit of the same name where a user manager answers, else as a detached child
// whose process id is kept in "proxy-guard.pid". A running guard is stopped and started again on every
// call. Failures come back as texts for the caller to log; blocks for up to a few seconds. Log target
// "tolm_lib::proxy::guard_launch".
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tolm::proxy {

inline constexpr const char* kGuardProgram = "tolm-proxy-guard";
inline constexpr const char* kGuardLabel = "com.tolm.proxyguard";
inline constexpr const char* kGuardPidFile = "proxy-guard.pid";
inline constexpr const char* kGuardPlist = "com.tolm.proxyguard.plist";

enum class GuardLaunchMethod {
    Automatic,  // the service manager where it runs, else systemd when a user manager answers, else the
                // detached child
    ServiceManager,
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
