// Taking one node out of the pool on the user's request: forgetting the node of one of the user's own servers
// ("node_forget": the control plane is asked to dismiss its servers first) and removing a node the user
// added by link or by hand ("node_remove"). Free nodes and subscription nodes go neither way. The bodies make
// every decision; what reaches beyond the store and the secret store comes in as effects, so that the order
// of effects can be followed in tests. The store lock is taken only for short groups of statements.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/app_commands/errors.hpp"
#include "src/control_plane/error.hpp"
#include "src/control_plane/servers.hpp"

namespace tolm::secrets {
class SecretsStore;
}
namespace tolm::store {
class Store;
}

namespace tolm::app_commands::commands {

struct NodeRemovalEffects {
    // Asks the control plane to ignore one server's record (node_forget only).
    std::function<base::Result<void, control_plane::CpError>(const std::string& server_id)> dismiss;
    // Stops the connection when it is live; the failure's display text when the stop failed.
    std::function<std::optional<std::string>()> stop;
    // Sends a UI event.
    control_plane::Emit emit;
    // Where node passwords live; null: not installed.
    secrets::SecretsStore* secrets = nullptr;
};

// {"removed": bool}; a node that does not exist is {"removed": false} with nothing asked of anyone.
errors::CommandResult forget_owned_node(store::Store& store, const std::string& node_id,
                                        const NodeRemovalEffects& effects);
// {"removed": true, "was_current": bool}.
errors::CommandResult remove_custom_node(store::Store& store, const std::string& node_id,
                                         const NodeRemovalEffects& effects);

// POST "/v1/servers/{id}/dismiss" with a client of its own (10 s); an id that cannot be one path segment is
// skipped with a warning (success, nothing sent).
base::Result<void, control_plane::CpError> dismiss_server(const std::string& server_id);

}  // namespace tolm::app_commands::commands
