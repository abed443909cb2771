// Fills the engine's built-in tool registry with the tool families built in their own libraries (the web
// tools, the session tools, the agent, team and task tools), so that all_tools() lists them. Start-up calls
// it once, before the first all_tools(); later calls change nothing.
#pragma once

namespace ostrel::query {

void install_engine_tools();

}  // namespace ostrel::query
