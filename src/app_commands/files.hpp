// The helpers behind the UI commands that touch files and the log: the guarded reader of a node file the
// user picked, the target-path check and the private writer of the export for other devices, and the line
// the web front end writes into the application log (checked target, at most 50 lines a second over all
// callers, secrets masked, one line of at most 300 characters).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::app_commands::commands {

// The text of a node file (invalid UTF-8 replaced by U+FFFD): an absolute path to a regular file of at most
// 1 MiB, opened without blocking so a pipe or a device never holds the caller. Failures are file_error
// values (reasons "invalid_path", "file_unreadable", "file_too_large").
base::Result<std::string, nlohmann::json> read_node_file(const std::string& path);

// The trimmed absolute path of the command's "path" argument, or invalid_save_path of "missing" (not a
// string, or blank) or "relative".
base::Result<std::string, nlohmann::json> save_path_from(const std::optional<nlohmann::json>& value);
// INVALID_ARGUMENT {"reason": "invalid_path", "kind": kind}, as the control plane's error envelope.
nlohmann::json invalid_save_path(std::string_view kind);
// Replaces the file with `bytes` through a 0600 temporary file in the same directory (fsync, rename), so the
// export is never torn and never readable by others, whatever mode an older file had. The error's text.
base::Result<void, std::string> write_profile_file(const std::filesystem::path& path, std::string_view bytes);

// At most 50 lines per wall-clock second, in one atomic word: the second in the upper half, the count in the
// lower.
class UiLogWindow {
  public:
    inline static constexpr std::uint32_t kPerSecond = 50;
    // Whether a line may pass in `second` (which it then counts).
    bool admit(std::uint32_t second);

  private:
    std::atomic<std::uint64_t> word_{0};
};

// A line from the front end: dropped when the target is not 1 to 32 ASCII letters, digits, "-" or "_", or
// the window is full; logged under "ui::{target}" at the level named ("error", "warn", "info"; "debug" at
// info, anything else at debug), masked, tabs and line breaks made spaces, cut to 300 characters.
void ui_log(std::string_view level, std::string_view target, std::string_view message);
// The same against a given window and second.
void ui_log_in(UiLogWindow& window, std::uint32_t second, std::string_view level, std::string_view target,
               std::string_view message);

}  // namespace tolm::app_commands::commands
