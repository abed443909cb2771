// Which control-plane origin is in force and which domain names belong to the control plane. The origins are
// build settings; this build always answers the production origin, whatever the environment holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::control_plane::env {

enum class ControlPlaneEnv { Dev, Prod };

// "Dev" or "Prod".
std::string_view debug_text(ControlPlaneEnv env);

struct Environment {
    std::string
        base_url;  // "https://" and a host, no path, no trailing "/" (an accepted override is kept as given)
    ControlPlaneEnv env = ControlPlaneEnv::Prod;
};

// The built-in values (build settings).
std::string_view production_origin();
std::string_view development_origin();
std::string_view control_domain();

// The environment chosen from the two switches and the two optional values (an environment name and a URL).
Environment resolve(bool allow_override, bool dev_default, const std::optional<std::string>& env_value,
                    const std::optional<std::string>& url_value);

// The environment in force: TOLM_CONTROL_PLANE_ENV and TOLM_CONTROL_PLANE_URL are read on each call and given
// to `resolve` with both switches off, so the answer is the production origin.
Environment current();

// The host of the current base URL (lower-cased) when it is not the control-plane domain or below it, then
// the control-plane domain itself, always last.
std::vector<std::string> control_domain_suffixes();
// The same for a given base URL (one that does not parse gives the control-plane domain alone).
std::vector<std::string> domain_suffixes_of(std::string_view base_url);

}  // namespace tolm::control_plane::env
