// Unpacking the zstd-compressed tar the routing rules ship in. The archive is treated as hostile: a member
// path that is absolute or steps up is refused, nothing is written or created through a symbolic link,
// device, FIFO and socket members are refused, and a link may not lead out of the destination. The first
// violation ends the unpacking; what was written stays for the caller to discard, but for the links that lead
// out. Failures are the Chinese texts the rule installer shows, each starting with what failed.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tolm::base::archive {

// Unpacks `archive_path` into `dest` (an existing directory). Blocking.
Result<void, std::string> unpack_tar_zst(const std::filesystem::path& archive_path,
                                         const std::filesystem::path& dest);

}  // namespace tolm::base::archive
