// Puts the engine's tool families that live outside the tool framework's own library into its built-in
// registry (tools::install_builtin_tool): today the agent, team and task tools. Start-up calls it once,
// before the first all_tools(); later calls change nothing.
#pragma once

namespace ostrel::query {

void install_engine_tools();

}  // namespace ostrel::query
