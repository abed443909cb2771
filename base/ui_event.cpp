/*
 * Looks events up by name, stamps payloads with the envelope and passes events to the one
 * installed emitter. Installing and sending share a pointer guarded by a mutex, and either may
 * happen on any thread.
 */
#include "base/ui_event.hpp"

#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/time.hpp"

namespace tolm::base {

namespace {

std::mutex g_emitter_mu;
// Shared so that a send never holds the lock while the emitter runs.
std::shared_ptr<const UiEmitter> g_emitter;

}  // namespace

UiEmitter install_ui_emitter(UiEmitter emitter) {
    // An empty function is stored as a null pointer, so emit_ui_event only has to test the
    // pointer.
    auto next = emitter ? std::make_shared<const UiEmitter>(std::move(emitter)) : nullptr;
    std::lock_guard lock(g_emitter_mu);
    auto previous = std::exchange(g_emitter, std::move(next));
    return previous ? *previous : UiEmitter();
}

std::optional<UiEvent> find_ui_event(std::string_view name) {
    for (const UiEvent event : UiEvents::kAll)
        if (event.name() == name)
            return event;
    return std::nullopt;
}

void emit_ui_event(UiEvent event, nlohmann::json payload) {
    std::shared_ptr<const UiEmitter> emitter;
    {
        // The copied pointer keeps this emitter alive if another is installed during the call.
        std::lock_guard lock(g_emitter_mu);
        emitter = g_emitter;
    }
    if (!emitter) {
        log::warn("tolm_lib::agent::app_handle", "[agent] emit {} before AppHandle was set", event.name());
        return;
    }
    (*emitter)(event, std::move(payload));
}

nlohmann::json ui_event_payload(nlohmann::json fields) {
    return ui_event_payload(std::move(fields), SystemClock::instance().now_ms());
}

nlohmann::json ui_event_payload(nlohmann::json fields, std::int64_t now_ms, StampPrecision precision) {
    if (!fields.is_object())
        fields = nlohmann::json::object();
    // Set after the builder's fields, so the builder's own values under these two keys are
    // overwritten.
    fields["contract_version"] = kUiContractVersion;
    fields["emitted_at"] =
        precision == StampPrecision::Milliseconds ? format_rfc3339_ms(now_ms) : format_rfc3339(now_ms);
    return fields;
}

}  // namespace tolm::base
