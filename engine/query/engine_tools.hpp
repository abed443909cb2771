// Fills the engine's built-in tool registry with the tool families built in their own libraries (the web
// tools, the session tools, ...), so that all_tools() lists them. Call once at start-up, before the first
// all_tools(); calling it again changes nothing. Each family keeps its registration in its own function.
#pragma once

namespace ostrel::query {

void install_engine_tools();

}  // namespace ostrel::query
