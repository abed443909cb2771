// The envelope every UI event payload follows, built in one place for every sender: "contract_version" (the
// interface contract the front end was written against, shared with the command error values) and
// "emitted_at" (when the payload was built: UTC, RFC 3339, whole seconds, suffix "Z"; the few events whose
// readers want the finer stamp ask for milliseconds). Payloads are generic JSON objects, so their keys are
// written in ascending byte order whatever order a builder set them in. Also the one process-wide emitter
// through which modules below the shell send their events: start-up points it at the application handle,
// tests at a recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolm::base {

inline constexpr std::string_view kUiContractVersion = "2.32.0";

enum class StampPrecision { Seconds, Milliseconds };

// `fields` (an object; anything else becomes an empty object) with the two envelope keys set, stamped now.
nlohmann::json ui_event_payload(nlohmann::json fields);
// The same, stamped at `now_ms` (milliseconds since the Unix epoch; in whole seconds the fraction is
// dropped).
nlohmann::json ui_event_payload(nlohmann::json fields, std::int64_t now_ms,
                                StampPrecision precision = StampPrecision::Seconds);

// Sends a named event with its payload (unchanged) to the page.
using UiEmitter = std::function<void(const std::string& event, nlohmann::json payload)>;

// Installs the process's emitter and answers the one it replaces (empty: none was installed).
UiEmitter install_ui_emitter(UiEmitter emitter);
// Sends through the installed emitter. Without one the event is dropped with the warning
// "[agent] emit {} before AppHandle was set" (target "tolm_lib::agent::app_handle"): nothing reaches the page
// before the shell is up.
void emit_ui_event(const std::string& event, nlohmann::json payload);

}  // namespace tolm::base
