#include "engine/query/engine_tools.hpp"

#include "engine/tools/web/web_tools.hpp"

namespace ostrel::query {

void install_engine_tools() {
    tools::web::install_web_tools();
}

}  // namespace ostrel::query
