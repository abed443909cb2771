// The running proxy core's Clash-compatible API as the node services use it: read and point a selector
// group and list its members. Every request goes to the local controller
// over plain HTTP through one shared client that never uses a proxy (5 seconds per request); the bearer
// secret is never logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::services::clash {

// The group's current member ("now"); nothing for a 404 or a reply without one; else an error text.
base::Result<std::optional<std::string>, std::string> get_selector(const std::string& controller,
                                                                   const std::string& secret,
                                                                   const std::string& group);
// Points the group at `member`.
base::Result<void, std::string> put_selector(const std::string& controller, const std::string& secret,
                                             const std::string& group, const std::string& member);
// The string items of the group's "all" array (empty when absent); an error text (as get_selector words
// it) when the request, its status or its body fails.
base::Result<std::vector<std::string>, std::string> selector_members(const std::string& controller,
                                                                     const std::string& secret,
                                                                     const std::string& group);

}  // namespace tolm::services::clash
