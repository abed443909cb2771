// What the commands use of the user's own servers at the control plane: one server fetched by id (and cached
// into the local mirror), forgetting the local node of a server that is gone, and the "node-list-changed"
// event that announces a change of the node pool.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/control_plane/client.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::control_plane {

// Sends one UI event: the application's emitter, or a recorder in tests.
using Emit = std::function<void(const std::string& event, nlohmann::json payload)>;

// An own server as the control plane returns it: its id and life-cycle state ("destroyed" once it is gone),
// with the whole record as received.
struct MyServer {
    std::string server_id;
    std::string state;
    nlohmann::json record;
};

// A local node of source "owned" about to be forgotten.
struct OrphanOwnedNode {
    std::string node_id;
    std::optional<std::string> server_id;  // the node's source key
    std::string password_ref;
};

// Sends "node-list-changed" (seed::node_list_changed_payload) through `emit`. The caller must not hold the
// store lock.
void emit_node_list_changed(store::Store& store, const std::string& reason,
                            const std::optional<std::string>& config_id,
                            const std::vector<std::string>& changed_node_ids, const Emit& emit);

// Deletes the node's password from the secret store (when one is installed), then its row under the store
// lock; true when a row went, and then "node-list-changed" with reason "node_deleted" is sent. False when no
// row was deleted or the store failed.
bool forget_gone_owned_node(store::Store& store, const OrphanOwnedNode& node, const Emit& emit);

namespace servers {

// GET "/v1/servers/{id}" under the user's token with `timeout`; the record is cached into the local mirror
// when the process-wide store is open. An id that cannot be one path segment is refused with
// "INVALID_ARGUMENT" (reason "invalid_server_id") before any request.
CpResult<MyServer> get(const std::string& server_id, std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace servers

}  // namespace tolm::control_plane
