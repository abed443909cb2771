// The user's own servers as nodes of the pool (source "owned", source key = the server id): which own server
// the running profile uses, the quiet check that stops the connection once the control plane says that server
// is destroyed (or no longer knows it), the clean-up at sign-out that removes every own-server node, and the
// stop step around a server's destroy. Nothing here answers an error: failures are logged and the caller
// carries on. Store lookups hold the store lock only for their own reads, never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/control_plane/servers.hpp"

namespace tolm::services {
class VpnToolServices;
}
namespace tolm::store {
class Conn;
class Store;
}  // namespace tolm::store

namespace tolm::app_commands::server_watch {

inline constexpr const char* kTarget = "tolm_lib::agent::server_watch";
inline constexpr std::chrono::milliseconds kCheckLimit{5'000};

// The server id behind an own-server node; nothing for another source, no source key or a failed read.
std::optional<std::string> owned_server_of_node_in(store::Conn& conn, const std::string& node_id);
// The same with the process-wide store (nothing without one).
std::optional<std::string> owned_server_of_node(const std::string& node_id);
// The own server behind the active profile's current node.
std::optional<std::string> current_owned_server();
// Whether the server's node (linked in the mirror, else found by its source key) is the active profile's
// current node.
bool is_current_server(const std::string& server_id);

struct OwnedNodes {
    std::vector<control_plane::OrphanOwnedNode> nodes;  // oldest first
    bool current_is_owned = false;
};
// Every own-server node (an empty list when the listing fails), and whether the current node is one.
OwnedNodes owned_nodes_to_forget(store::Store& store);

// The "state" text of runtime_status; nothing when the call fails or has none.
std::optional<std::string> runtime_state_of(services::VpnToolServices& services);
// "running", "starting", "degraded" or "restarting".
bool is_live(const std::optional<std::string>& state);
bool runtime_is_live(services::VpnToolServices& services);
// The server is current, "destroyed", and the runtime live.
bool should_stop(const std::optional<std::string>& runtime_state, bool server_is_current,
                 std::string_view server_state);
// Asks the control plane for the server ("NOT_FOUND" counts as destroyed; other failures log at debug and
// answer false), then decides afresh with the runtime state and the current own server.
bool decide_stop(const std::string& server_id, services::VpnToolServices& services);

// When the server is the current own server and the runtime is live: decide_stop within `limit`, and on yes
// a detached runtime_stop (its failure logged). A late answer only leaves a debug line.
void ensure_current_server_alive(const std::shared_ptr<services::VpnToolServices>& services,
                                 const std::string& server_id, std::chrono::milliseconds limit = kCheckLimit);
// The same with the service object the commands were given (nothing without one).
void check_server_alive_quietly(const std::shared_ptr<services::VpnToolServices>& services,
                                const std::string& server_id);

// Sign-out: stops the connection when its node is an own-server node (a failure is logged and the clean-up
// goes on), then forgets every own-server node, each with its password and its "node-list-changed".
void forget_all_owned_nodes(services::VpnToolServices& services, const control_plane::Emit& emit);

inline constexpr std::size_t kOrphanChecksAtOnce = 8;
inline constexpr std::chrono::milliseconds kOrphanCheckLimit{10'000};

// After a list: every owned node whose server is not among `listed_ids` is checked with the control plane,
// up to kOrphanChecksAtOnce servers at once and all within `limit` (a stalled server must not hold the list);
// when its server is gone ("NOT_FOUND" or "destroyed") the connection over it stops (when live and current)
// and the node goes with its password and its "node-list-changed". Other answers leave the node alone, and
// so does no answer within `limit` (one warning names those left unchecked for the next list). Nothing
// without a store; failures are logged.
void reconcile_orphan_owned_nodes(services::VpnToolServices* services,
                                  const std::vector<std::string>& listed_ids, const control_plane::Emit& emit,
                                  std::chrono::milliseconds limit = kOrphanCheckLimit);

// The stop step of a server's destroy: one runtime_stop; false (logged) when it failed.
bool stop_for_destroy(services::VpnToolServices& services);

}  // namespace tolm::app_commands::server_watch
