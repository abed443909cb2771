// The two rules that turn the privileged helper's state into a readiness word and a readiness word into the
// reason a connect or a mode switch refuses TUN mode. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "src/services/connection/tun_client.hpp"

namespace tolm::services {

// "unsupported", "reinstall", "restart", "none", "unregistered" or "approval".
std::string macos_helper_readiness(bool runs_in_app_bundle, const tun::HelperInfo& info);

// (reason word, message) when the readiness word blocks TUN mode: "approval", "reinstall", "unregistered".
std::optional<std::pair<std::string, std::string>> helper_blocking_reason(const std::string& readiness);

// The launch-agent plist of the proxy guard.
inline constexpr const char* kProxyGuardPlist = "com.tolm.proxyguard.plist";

}  // namespace tolm::services
