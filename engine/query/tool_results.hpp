// What the model gets to read about its tool calls: the history form of a result (bounded by the run's
// byte budget), the result for a call whose input was not valid JSON, the one-line description used when
// the loop asks permission on a tool's behalf, the to-do reminder, and the installation of a reactive
// compaction's outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::query {

// The text cut around its middle when longer than `max_bytes` (0: no limit); with blocks, a list of a text
// block holding that text followed by the blocks unchanged.
core::ToolResultContent tool_result_for_history(std::string text, std::vector<core::ContentBlock> blocks,
                                                std::uint64_t max_bytes);

tools::ToolResult invalid_tool_input_result(const std::string& tool_name, const std::string& error);

// "Run tool '{name}'" or "Run tool '{name}' with input: {first 200 characters of the compact input}".
std::string synthesize_permission_description(const std::string& tool_name, const nlohmann::json& input);

// The reminder about the session's unfinished to-do items (in the engine home); empty when none is open.
std::string build_todo_nudge(std::string_view session_id);
std::string todo_nudge_for(const std::vector<nlohmann::json>& todos);

struct CompactResult {
    std::vector<core::Message> messages;
    std::string summary;
    std::uint64_t tokens_freed = 0;
};

// Installs the new list and gives the tokens freed; an error leaves the conversation as it was.
tolm::base::Result<std::uint64_t, core::EngineError> apply_compact_result(
    std::vector<core::Message>& conversation, tolm::base::Result<CompactResult, core::EngineError> outcome);

}  // namespace ostrel::query
