// The application's 34 assistant tools in the fixed order the model is offered them, each over its own
// reference to the shared service object. Tools whose area has not built them yet stand in with their name,
// level and description and answer every call with INTERNAL {"reason": "not_built"} through the envelope.
#pragma once

#include <memory>

#include "engine/tools/tool.hpp"

namespace tolm::services {
class VpnToolServices;
}

namespace tolm::tools {

inline constexpr std::size_t kAppToolCount = 34;

// Asks the service object for its server catalogue once, then builds the tools one after the other.
ostrel::tools::ToolList vpn_tools(const std::shared_ptr<services::VpnToolServices>& services);

}  // namespace tolm::tools
