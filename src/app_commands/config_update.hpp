// The gate of the "config_update" command: it reads the request's whole argument object, refuses malformed
// input and any change of the capture mode (that is "config_set_mode"'s job), and copies the accepted fields
// into the update record the service object takes. What the fields mean is the service's to judge.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace tolm::app_commands::commands {

struct ConfigUpdateRequest {
    std::string config_id;  // trimmed, never empty
    // Only the given fields of "name", "routing_mode", "dns", "tun_excludes" and "node_ids".
    nlohmann::json input;
};

// The checks in order; the first refusal is the answer (INVALID_ARGUMENT with its reason, and the warning
// line "[config_update] {reason}: {text}"). A field is read under its camelCase key, or under its snake_case
// key only when the camelCase one is absent.
base::Result<ConfigUpdateRequest, nlohmann::json> config_update_request(const nlohmann::json& payload);

}  // namespace tolm::app_commands::commands
