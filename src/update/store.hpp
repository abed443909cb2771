// The update package store: the downloaded packages of the application's self-update and the two markers
// beside them in the updates directory, "pending.json" (the package waiting to be installed and how often
// its install was tried) and "failed.json" (the last version whose install failed). Plain synchronous
// functions over that directory; every one takes the directory first. Markers are replaced by a rename, so a
// reader sees the old or the new file, never half of one; an unreadable marker counts as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace tolm::update::store {

namespace fs = std::filesystem;

inline constexpr const char* kTarget = "tolm_lib::update::store";

struct PendingUpdate {
    std::string version;
    std::string file;  // absolute path of the package, directly inside the updates directory
    std::uint64_t size = 0;
    std::uint32_t attempts = 0;
    std::int64_t created_at = 0;  // ms since the epoch
    std::string signature;
    bool operator==(const PendingUpdate&) const = default;
};

struct FailedUpdate {
    std::string version;
    std::int64_t at = 0;
};

// The record's file text: indented JSON in field order, no line break after the closing brace.
std::string pending_text(const PendingUpdate& pending);

std::optional<PendingUpdate> read_pending(const fs::path& dir);
[[nodiscard]] base::Result<void, std::error_code> write_pending(const fs::path& dir,
                                                                const PendingUpdate& pending);
void remove_pending(const fs::path& dir);

void record_failed(const fs::path& dir, const std::string& version);
std::optional<std::string> failed_version(const fs::path& dir);
void clear_failed(const fs::path& dir);

// The package's canonical path when the record names an existing file directly inside `dir`.
std::optional<fs::path> resolve_package(const fs::path& dir, const PendingUpdate& pending);

// "update-" + safe(version) + "-" + safe(target) + ".bin"; safe() keeps ASCII letters, digits, "-", "." and
// "_" and writes "_" for every other character.
std::string package_file_name(std::string_view version, std::string_view target);

// Removes every "update-*.bin" and "update-*.bin.tmp" in `dir`.
void remove_orphan_packages(const fs::path& dir);

// Removes the record's package (when it resolves) and then the record.
void clear(const fs::path& dir, const PendingUpdate& pending);

}  // namespace tolm::update::store
