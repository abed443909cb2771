// The process-wide registry of shadow snapshots: one instance per workspace (keyed by its canonical path, so
// two spellings share one), made on first use and kept for the life of the process.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/core/snapshot/shadow.hpp"

namespace ostrel::core::snapshot {

// The workspace's instance; nothing when none can be made (nothing is remembered, the next call tries again).
std::shared_ptr<ShadowSnapshot> get_or_create(const std::filesystem::path& workspace);

}  // namespace ostrel::core::snapshot
