// Unpacks a downloaded proxy-core release archive (tar.gz or zip) into a staging directory. The archive is
// treated as hostile: every entry path is cleaned and checked before anything is written for it, links may
// not point out of the destination, nothing is ever written or created through a symbolic link, device and
// FIFO entries are skipped, and the entry count, the declared file sizes and the path lengths are capped.
// The first violation ends the extraction; what was written stays for the caller to discard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "src/runtime/manifest.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime::archive {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::uint64_t kMaxExpandedBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxComponentBytes = 255;

// Unpacks `archive_path` below `dest` (created with its ancestors when missing). Returns the cleaned relative
// paths of the regular files, symbolic links and hard links written, in archive order. Blocking.
base::Result<std::vector<fs::path>, RuntimeError> extract(const fs::path& archive_path, const fs::path& dest,
                                                          ArchiveFormat format);

// The entry path without "." components and repeated or trailing separators ("./bin//sing-box/" ->
// "bin/sing-box"). Refuses an absolute path, any ".." component and a path that cleans to nothing.
base::Result<fs::path, RuntimeError> validate_rel_path(std::string_view entry_path);

// Checks the text of a link target against the cleaned path of the link itself: it must be relative and its
// ".." steps may not climb above the destination. Looks at the texts only.
base::Result<void, RuntimeError> validate_link_target(const fs::path& entry, std::string_view target);

// UnsafeEntry with the path's display text (invalid UTF-8 replaced).
RuntimeError unsafe_entry(std::string_view path, std::string_view reason);
// Archive with a reader's error text.
RuntimeError archive_err(std::string_view reader_message);

}  // namespace tolm::runtime::archive
