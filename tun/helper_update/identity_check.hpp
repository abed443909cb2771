// The build identities the helper updater compares, and the administrator restart. On this platform a
// build identity is the SHA-256 of the program file, and a program is the helper's only when it carries the
// build's detached signature; the running helper's identity is the one it reports over its checked channel
// (a user cannot read root's program links). Blocking; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "tun/backend/backend.hpp"

namespace tolm::tun::helper_update {

// The prompt shown by the administrator restart.
inline constexpr const char* kAdminPrompt =
    "Tolm 更新后台组件，它负责让「全部流量」走 "
    "VPN。不是新权限，只用于这个功能，这次之后不再需要手动授权；代理模式不需要授权。";

// The build identity of the helper file, after its checks; the error is a Chinese text.
base::Result<std::string, std::string> helper_file_build(const std::filesystem::path& path);
// The running helper's build identity, from its status; nothing when the status cannot tell.
std::optional<std::string> running_helper_build(const backend::TunSnapshot& status);
// Both non-empty and equal once trimmed, ignoring ASCII case.
bool cdhash_eq(const std::string& a, const std::string& b);
// The AppleScript of the administrator restart.
std::string admin_restart_script();
// Asks the administrator (osascript) to restart the helper's job; whether that succeeded.
bool run_admin_restart();

}  // namespace tolm::tun::helper_update
