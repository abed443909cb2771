// The channel through which UI events leave the backend: the shell's application handle, stored once by the
// setup step, and `emit`, which sends a named event with its JSON payload to the page. Events sent before the
// handle is stored are dropped with a warning. Payloads are built with ui_event_payload.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/ui_event.hpp"
#include "platform/shell/shell.hpp"

namespace tolm::app_commands::app_handle {

inline constexpr const char* kTarget = "tolm_lib::agent::app_handle";

// Stores the handle unless one is stored already (then false, and the first stays).
bool set(shell::AppHandle handle);
// The stored handle, or null.
shell::AppHandle get();

// A payload with the envelope every event carries ("contract_version", "emitted_at" in whole seconds): the
// one helper every sender builds its payload with.
using base::ui_event_payload;

// Sends the payload unchanged as the named event. Never fails towards the caller: a missing handle or a
// failed send is logged at warning level (of a run of failed sends, the first).
void emit(base::UiEvent event, nlohmann::json payload);

}  // namespace tolm::app_commands::app_handle
