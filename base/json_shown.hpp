// How the record readers name the kind of a value they found, in their errors: "string", "integer",
// "floating point", "boolean", "null", "sequence", "map". An error that echoes the value puts it after the
// word (`string "x"`, "integer `5`"); one that must not hold input keeps the word alone. The readers build
// their errors from these words (json_unexpected), and the log form of an error (json_redact) finds them
// again in a finished message.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace tolm::base {

// The word for a kind of value.
std::string_view json_kind_word(JsonNode::Kind kind);

// The word that starts a shown value ("string \"x\"" and "string" give "string", "floating point `1.5`" and
// "floating point number" give "floating point"); a text that starts with no such word comes back whole.
std::string_view json_shown_kind(std::string_view shown);

}  // namespace tolm::base
