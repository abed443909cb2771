// Puts the session tools (LSP, ListMcpResources, ReadMcpResource, mcp__auth, ToolSearch, Skill, Config,
// AskUserQuestion, Brief, EnterPlanMode, ExitPlanMode, GoalComplete) into the engine's built-in tool
// registry (engine/tools/tool.hpp). Called through install_engine_tools(); calling it again changes nothing.
#pragma once

namespace ostrel::tools::session {

void install_session_tools();

}  // namespace ostrel::tools::session
