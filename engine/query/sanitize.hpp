// Repairs the pairing of tool calls and tool results before every model request: each tool_use is answered
// by a tool_result in the user message right after it (a synthetic error result when the answer is missing),
// the results ahead of that message's other blocks, and no tool_result is left without its call.
#pragma once

#include <string>
#include <vector>

#include "engine/core/types.hpp"

namespace ostrel::query::sanitize {

// The result that stands in for a missing one: "[tool result unavailable]", flagged as an error.
core::ContentBlock synth_tool_result(std::string tool_use_id);

std::vector<core::Message> sanitize_history(std::vector<core::Message> history);

}  // namespace ostrel::query::sanitize
