// The errors of a failed TUN-mode connection: the details that tell a permission problem from a failure of
// the tunnel and carry the helper's own code, the launch error, the node-unresolved error and the error of a
// tunnel that started without taking over routing (with what the rollback achieved). Pure values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/services/connection/tun_client.hpp"
#include "src/services/error.hpp"

namespace tolm::services {

// {"detail", "local_code", "permission_problem", "reason", "wire_code"}.
nlohmann::json tun_error_details(const tun::TunError& e);

// The service code of a launch error: "tun_start_failed", "tun_denied" or "helper_missing". Cancelled is not
// mapped (the connection reports the cancelled error instead) and gives "tun_start_failed".
const char* tun_launch_code(tun::TunErrorCode code);

// The launch error: the mapped code, the TunError's message and its details.
Error tun_launch_error(const tun::TunError& e);

// "tun_start_failed" for a primary node whose host name did not resolve; `name` is the node's name or id.
Error node_unresolved_error(const std::string& name);

// The tunnel came up but did not take over routing; the message says what the rollback did.
Error takeover_incomplete_error(const std::vector<std::string>& missing,
                                const std::optional<tun::TunError>& stop_error, bool residual_routes,
                                const std::optional<std::string>& flush_error);

}  // namespace tolm::services
