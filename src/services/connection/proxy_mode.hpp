// The local ports of a proxy-mode connection: the mixed ports a connect tries one after another, the Clash
// API port beside them, the test that recognises a port taken while the core started, the error when no port
// worked, and the endpoints read back from a rendered configuration.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/services/error.hpp"

namespace tolm::services {

// At most three ports, in order, from the preferred port and then 7890 to 7899: the own port (held by the
// instance the launch will replace) without a probe when `keep_own`, any other port only when it can be bound
// now; one port the system assigns when none can; empty when even that fails.
std::vector<std::uint16_t> proxy_port_trials(std::uint16_t preferred, bool keep_own, std::uint16_t own);

// "address already in use" or "only one usage of each socket address", in any ASCII letter case.
bool is_bind_conflict_text(std::string_view text);

// "RUNTIME_PORT_UNAVAILABLE" naming the tried ports, details {"tried_ports": [...]}.
Error port_unavailable_error(const std::vector<std::uint16_t>& tried);

// A free local port for the Clash API other than `proxy_port`: up to six picks outside `avoid` and the proxy
// port, then any free port.
ServiceResult<std::uint16_t> clash_port_for(std::uint16_t proxy_port,
                                            const std::vector<std::uint16_t>& avoid);

struct ConfigEndpoints {
    std::uint16_t mixed_port = 0;
    std::uint16_t clash_port = 0;
    std::string secret;
};

// The first inbound's "listen_port", the port of experimental.clash_api.external_controller and its "secret";
// nothing when one of them is missing or malformed.
std::optional<ConfigEndpoints> config_endpoints(const nlohmann::json& config);

}  // namespace tolm::services
