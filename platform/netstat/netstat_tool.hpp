// The netstat stand-in's one verb, "-rn -f inet": the IPv4 routing table of every Linux routing table
// (unicast routes) and the fixture rows, in macOS's columns (destination, gateway, flags, interface).
#pragma once

#include <string>
#include <vector>

#include "platform/standin/routes.hpp"

namespace tolm::platform::netstat {

// The table text for these rows, with macOS's section titles and column-title line.
std::string render(const std::vector<standin::MacRow>& rows);

standin::Answer run_netstat(const nlohmann::json& routes_state, const std::vector<std::string>& args);

}  // namespace tolm::platform::netstat
