#include "src/control_plane/events.hpp"

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/ui_event.hpp"

namespace tolm::control_plane::events {

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json();
}

// The event's own fields with "at" (now) and the envelope.
void emit_with_at(base::UiEvent event, json fields) {
    fields["at"] = base::format_rfc3339(base::now_ms());
    base::emit_ui_event(event, base::ui_event_payload(std::move(fields)));
}

}  // namespace

nlohmann::ordered_json order_failure_json(const servers::MyServerOrderFailure& failure) {
    return nlohmann::ordered_json{
        {"code", failure.code}, {"message", failure.message}, {"retryable", failure.retryable}};
}

nlohmann::ordered_json server_failure_json(const servers::MyServerFailure& failure) {
    return nlohmann::ordered_json{{"stage", failure.stage},
                                  {"code", failure.code},
                                  {"message", failure.message},
                                  {"retryable", failure.retryable}};
}

void emit_order_changed(const servers::MyServerOrder& order) {
    emit_with_at(base::UiEvents::kMyServerOrderChanged,
                 json{{"order_id", order.order_id},
                      {"state", order.state},
                      {"failure", order.failure ? json(order_failure_json(*order.failure)) : json()},
                      {"server_id", optional_text(order.server_id)}});
}

void emit_server_changed(const servers::MyServer& server) {
    emit_with_at(base::UiEvents::kMyServerChanged,
                 json{{"server_id", server.server_id},
                      {"state", server.state},
                      {"failure", server.failure ? json(server_failure_json(*server.failure)) : json()},
                      {"node_id", optional_text(server.node_id)}});
}

void emit_server_renamed(const servers::MyServer& server) {
    base::emit_ui_event(base::UiEvents::kMyServerRenamed,
                        base::ui_event_payload(json{{"server_id", server.server_id},
                                                    {"name", server.name},
                                                    {"local_node_id", optional_text(server.local_node_id)}}));
}

void emit_account_cleared(std::string_view reason) {
    base::emit_ui_event(base::UiEvents::kMyServerAccountCleared,
                        base::ui_event_payload(json{{"reason", reason}}));
}

}  // namespace tolm::control_plane::events
