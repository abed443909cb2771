// The platform command bodies that need no service object, for their tests.
#pragma once

#include <cstdint>
#include <string>

#include "src/commands/registry.hpp"
#include "src/probe/reachability.hpp"

namespace tolm::commands {

// "node_probe_reachability" with the ping tool given (tests point it elsewhere).
CommandResult node_probe_reachability(const std::string& server_ip, std::uint16_t control_port,
                                      const probe::PingTool& tool);

// "tun_helper_uninstall": {"ok": true}, or the privilege error's code with the reason "internal".
CommandResult tun_helper_uninstall();

}  // namespace tolm::commands
