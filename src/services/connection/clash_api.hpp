// The member list of a selector group on a running core's Clash API (the node switch's pre-check), through
// the one local Clash client.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/services/connection/clash.hpp"

namespace tolm::services {

// The string items of the group's "all" array (empty when absent); an error text worded as the selector read
// words it when the request, its status or its body fails.
base::Result<std::vector<std::string>, std::string> clash_selector_members(const ClashEndpoint& endpoint,
                                                                           const std::string& group);

}  // namespace tolm::services
