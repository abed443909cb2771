// Tolerant reading of a tool call's input JSON as a model streamed it: a strict parse first, then one repair
// pass (trailing commas dropped, up to four missing closers appended, bad escapes and raw control characters
// inside strings escaped).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::api {

// The input object, or the error text: "expected a JSON object, got an array", or the strict reader's
// description of the fault in the original text.
tolm::base::Result<nlohmann::json, std::string> parse_tool_input(std::string_view text);

// Drops one comma that ends the text, if any, together with the whitespace after it.
void strip_trailing_comma(std::string& text);

}  // namespace ostrel::api
