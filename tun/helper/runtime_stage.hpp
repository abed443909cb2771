// Staging of the sing-box runtime into the trust root: the copy that ships in the bundle, checked (bundle,
// size, digest, signature), copied under runtime/<sha256>/ with its signature and a seal of its identity on
// disk, and found again later by the seal alone. Also the general private writer of the trust root and the
// hex encoder.
#pragma once

#include <span>
#include <string>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

inline constexpr std::uint64_t kMaxRuntimeBytes = 268435456;

base::Result<void, ProtocolError> verify_staged_runtime_seal(const fs::path& executable,
                                                             const std::string& digest);
base::Result<void, ProtocolError> verify_staged_runtime_file(const fs::path& executable,
                                                             const std::string& digest);
// Removes every staged copy but `keep` (directories of 64 hex digits only).
void prune_staged_runtimes(const fs::path& runtime_dir, const std::string& keep);
// Writes a file no one else can read (0600 when created), synced, never through a symbolic link.
base::Result<void, std::string> write_private(const fs::path& path, std::string_view bytes);
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace tolm::tun::helper
