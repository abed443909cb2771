// The UI events of the account and of the user's own servers: an order changed, a server changed, a server
// was renamed, the account was cleared on this computer. Each payload carries "contract_version" and
// "emitted_at" (the order and server events also "at"), and goes out through the process's one UI emitter
// (base/ui_event.hpp). Delivery problems stay there; these never fail.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "src/control_plane/orders.hpp"
#include "src/control_plane/server_list.hpp"

namespace tolm::control_plane::events {

// {"code", "message", "retryable"} and {"stage", "code", "message", "retryable"}, in these orders.
nlohmann::ordered_json order_failure_json(const servers::MyServerOrderFailure& failure);
nlohmann::ordered_json server_failure_json(const servers::MyServerFailure& failure);

// "my-server-order-changed": "order_id", "state", "failure", "server_id", "at".
void emit_order_changed(const servers::MyServerOrder& order);
// "my-server-changed": "server_id", "state", "failure", "node_id", "at".
void emit_server_changed(const servers::ServerRecord& server);
// "my-server-renamed": "server_id", "name" (the new one), "local_node_id".
void emit_server_renamed(const servers::ServerRecord& server);
// "my-server-account-cleared": "reason".
void emit_account_cleared(std::string_view reason);

}  // namespace tolm::control_plane::events
