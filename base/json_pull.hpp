// For JsonReader bodies (json.hpp) that read records straight into structs: where the reader stands, and a
// data error raised there, so that read_json reports it with its line and column like any other error.
#pragma once

#include <string>

#include "base/json.hpp"

namespace tolm::base {

// Just after what the reader has consumed so far.
JsonPos json_reader_position(JsonReader& reader);

// Stops the read: read_json returns a data error with `message` at the reader's position. Whatever the body
// gathered must be dropped, as for any other error.
[[noreturn]] void json_reader_fail(JsonReader& reader, std::string message);

}  // namespace tolm::base
