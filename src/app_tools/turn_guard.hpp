// Once-per-turn claims for tools that may succeed only once in a turn (pointing at a setting, selecting a
// stage). A turn is the session's running request together with the loop's turn number, so the first turn of
// the next request is a new turn even when its number repeats. One process-wide set behind its own lock.
#pragma once

#include <string_view>

namespace ostrel::tools {
class ToolContext;
}

namespace tolm::app_tools::turn_guard {

// True for the tool's first claim in the current turn of the context's session; false after that. Claims of
// the session's earlier turns are dropped on the way.
bool claim(std::string_view tool_name, const ostrel::tools::ToolContext& ctx);

}  // namespace tolm::app_tools::turn_guard
