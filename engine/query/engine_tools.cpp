#include "engine/query/engine_tools.hpp"

#include "engine/tools/session/session_tools.hpp"
#include "engine/tools/web/web_tools.hpp"

namespace ostrel::query {

void install_engine_tools() {
    tools::web::install_web_tools();
    tools::session::install_session_tools();
}

}  // namespace ostrel::query
