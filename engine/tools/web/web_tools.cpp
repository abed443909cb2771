/*
 * Registers a factory under each tool's name; every call of a factory makes a new
 * default-constructed tool, owned by its caller.
 */
#include "engine/tools/web/web_tools.hpp"

#include <memory>

#include "engine/tools/web/web_fetch.hpp"
#include "engine/tools/web/web_search.hpp"

namespace ostrel::tools::web {

void install_web_tools() {
    (void)install_builtin_tool("WebFetch", [] { return std::make_unique<WebFetchTool>(); });
    (void)install_builtin_tool("WebSearch", [] { return std::make_unique<WebSearchTool>(); });
}

}  // namespace ostrel::tools::web
