// The bodies of the own-server and billing commands: each runs one operation of control_plane::servers (or
// billing, or the service object's catalog source), logs what the user may need to trace, and answers the
// written record or the control plane's error envelope. Around them: the clean-up of pool nodes whose
// server is gone after a list, the connection stops around a destroy, and the browser step of a top-up.
// The calls block; arguments are borrowed for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/app_commands/errors.hpp"
#include "src/app_commands/topup.hpp"
#include "src/control_plane/servers.hpp"

namespace tolm::services {
class VpnToolServices;
}

namespace tolm::app_commands::commands {

using errors::CommandResult;

// The list, mirrored; then, with a store, every owned node whose server is not listed is checked with the
// control plane and, when that server is gone, removed (the connection stopped first when it runs over it).
CommandResult my_server_list(services::VpnToolServices* services, const control_plane::Emit& emit);
// One server; the connection is looked after when it runs over a server the control plane calls destroyed.
CommandResult my_server_get(const std::shared_ptr<services::VpnToolServices>& services,
                            const std::string& server_id);
// The full sync, "node-list-changed" "node_synced" through `emit` when nodes changed.
CommandResult my_server_sync(const control_plane::Emit& emit);
CommandResult my_server_credentials(const std::string& server_id);
// The rename, then "my-server-renamed".
CommandResult my_server_rename(const std::string& server_id, const std::string& name);
CommandResult my_server_events(const std::string& server_id);

// The catalog through the service object's source; an error answers the command error value (its message
// only logged).
CommandResult my_server_catalog(services::VpnToolServices* services, bool fresh);

CommandResult my_server_create(const std::string& region, const std::string& plan,
                               const std::string& idempotency_key);
CommandResult my_server_checkout(const std::string& order_id);
CommandResult my_server_cancel_order(const std::string& order_id);
CommandResult my_server_order_get(const std::string& order_id);

CommandResult my_server_rebuild(const std::string& server_id, bool confirm);
// The destroy with its connection stops: an id that cannot be a path segment is refused before anything;
// with `confirm`, the connection over this server stops before the request, and once more after it when
// the first stop failed or the outcome is uncertain. Without a service object nothing is stopped.
CommandResult destroy_server_with(services::VpnToolServices* services, const std::string& server_id,
                                  bool confirm, const control_plane::Emit& emit);

CommandResult my_server_wallet();
// The top-up, then its checkout page handed to `opener` (https only).
CommandResult my_server_topup(std::int64_t denomination_cents,
                              const std::optional<std::string>& referral_code, const topup::Opener& opener);
CommandResult my_server_billing_ledger(std::optional<std::int64_t> days);

}  // namespace tolm::app_commands::commands
