// Puts WebFetch and WebSearch into the engine's built-in tool registry (engine/tools/tool.hpp). Called by
// the engine's start-up through install_engine_tools(); calling it again changes nothing.
#pragma once

namespace ostrel::tools::web {

void install_web_tools();

}  // namespace ostrel::tools::web
