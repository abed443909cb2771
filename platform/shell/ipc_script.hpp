// The script the shell puts at the start of every top-level document of its own page: it defines
// window.__TOLM_IPC__ {invoke(cmd, args) -> Promise, listen(event, cb) -> Promise of an id} over the view's
// "tolm" message handler, and the entry through which the shell hands events to the listeners.
#pragma once

#include <string_view>

namespace tolm::shell {

// The name of the view's script-message handler.
inline constexpr const char* kMessageHandler = "tolm";
// The page-side function the shell calls with (event, payload text) to deliver an event.
inline constexpr const char* kEventEntry = "__TOLM_IPC_EVENT__";

std::string_view ipc_script();
// The body the shell runs for one event; `event` and `payload` (JSON text) arrive as arguments.
std::string_view event_delivery_body();

}  // namespace tolm::shell
