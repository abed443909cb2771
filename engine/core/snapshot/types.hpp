// The record of the workspace files one assistant query changed, as the shadow snapshots compute it and a
// message carries it ("snapshot_patch"). The record and its JSON form belong to the engine's data model.
#pragma once

#include "engine/core/types.hpp"

namespace ostrel::core::snapshot {

using Patch = ::ostrel::core::Patch;

}  // namespace ostrel::core::snapshot
