// Profile configuration files: a rendered proxy-core configuration written owner-only into a configuration
// directory, checked by the proxy core itself with a time limit, explained in Chinese when refused, and
// removed again (one profile's files, or all of them).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::config::validate {

namespace fs = std::filesystem;
using runtime::RuntimeError;

inline constexpr std::chrono::milliseconds kCheckTimeout{10'000};

// Writes "profile-<id>.json" (0600, in a 0700 directory), runs the core's check on it, and only then writes
// "profile-<id>.meta.json". A refused configuration is deleted again. Returns the configuration's path.
base::Result<fs::path, RuntimeError> install_profile(
    const fs::path& core_binary, const fs::path& dir, std::string_view profile_id,
    const nlohmann::json& config, const std::optional<std::string>& etag,
    std::chrono::milliseconds timeout = kCheckTimeout,
    const base::CancellationToken& cancel = base::CancellationToken::none());

// Runs "<core> check -c <path>"; the child (and its process group) is killed at the time-out.
base::Result<void, RuntimeError> check(
    const fs::path& core_binary, const fs::path& config_path,
    std::chrono::milliseconds timeout = kCheckTimeout,
    const base::CancellationToken& cancel = base::CancellationToken::none());

// A short Chinese explanation of the core's error output, when one of the known phrases occurs.
std::optional<std::string> humanize(std::string_view text);
// At most `max_chars` characters, then "…" when something was cut.
std::string truncate(std::string_view text, std::size_t max_chars);

// A profile id that can become part of a file name: not empty, no "/", no "..", no NUL.
bool is_safe_profile_id(std::string_view id);

void remove_profile_config(const fs::path& dir, std::string_view profile_id);
base::Result<std::size_t, std::string> remove_all_profile_configs_checked(const fs::path& dir);
std::size_t remove_all_profile_configs(const fs::path& dir);

}  // namespace tolm::config::validate
