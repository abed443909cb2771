// The names of base that the engine's sources write unqualified: `fs` for std::filesystem, the result type
// and its error builder, and the JSON reader's node, status and record. For source files, not headers: a
// header names what it uses in full.
#pragma once

#include <filesystem>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace ostrel {

namespace fs = std::filesystem;
using tolm::base::err;
using tolm::base::JsonNode;
using tolm::base::JsonRecord;
using tolm::base::JsonStatus;
using tolm::base::Result;

}  // namespace ostrel
