// The formatter hook of the writing tools: after a write, the first enabled entry of the configuration's
// "formatter" map that lists the file's extension (with its dot, compared exactly) runs on the file, its
// program started directly (no shell) with "$FILE" or "{file}" arguments replaced by the path (or the path
// appended). Its outcome is ignored; a formatter still running at the limit is killed with its whole process
// group, so that it cannot overwrite a later edit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "engine/core/config.hpp"

namespace ostrel::tools {

inline constexpr std::chrono::milliseconds kFormatterLimit{30000};

// The program and its arguments for `path`, or none when no enabled entry lists the extension.
std::optional<std::vector<std::string>> formatter_command(const std::string& path,
                                                          const core::Config& config);

// Runs the matching formatter on `path` and waits for it, at most `limit`. Never fails.
void try_format_file(const std::string& path, const core::Config& config,
                     const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none(),
                     std::chrono::milliseconds limit = kFormatterLimit);

}  // namespace ostrel::tools
