// Whole-file replacement for the engine's state files: the bytes go to an owner-only temporary file beside
// the target, are flushed to disk, renamed over the target, and the directory is flushed, so a crash leaves
// either the old content or the new one and never a torn file.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace ostrel::core {

tolm::base::Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes);

}  // namespace ostrel::core
