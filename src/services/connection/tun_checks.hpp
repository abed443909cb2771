// The checks after a TUN start: whether the tunnel took over IPv4 routing, whether its routes are gone after
// a failed launch was stopped, whether the system resolver answers, and whether the TUN interface came up.
// Each runs its blocking check on the blocking pool, one check at a time, and never fails: errors become part
// of the answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/services/connection/tun_client.hpp"

namespace tolm::base {
class Runtime;
}

namespace tolm::services {

// The takeover items still missing when the check first comes back complete or the time limit has passed
// (empty: complete). A routing table that cannot be read leaves the one item "无法读取路由表：{error}".
std::vector<std::string> wait_for_takeover(base::Runtime& tasks,
                                           const std::shared_ptr<tun::TunNetwork>& network,
                                           const std::string& tun, const std::vector<std::string>& excludes,
                                           std::chrono::milliseconds limit, std::chrono::milliseconds poll);

// Whether routes through `tun` are still present at the limit, or their absence could not be confirmed.
bool wait_until_routes_gone(base::Runtime& tasks, const std::shared_ptr<tun::TunNetwork>& network,
                            const std::string& tun, std::chrono::milliseconds limit,
                            std::chrono::milliseconds poll);

// Whether a look-up of the probe name completes within `limit` (given up 200 ms after it at the latest).
bool probe_dns_once(base::Runtime& tasks, const std::shared_ptr<tun::TunNetwork>& network,
                    std::chrono::milliseconds limit);

// The TUN interface's name once it shows up within `limit`, looking at once and then every `poll`.
std::optional<std::string> wait_until_device_up(base::Runtime& tasks,
                                                const std::shared_ptr<tun::TunNetwork>& network,
                                                std::chrono::milliseconds limit,
                                                std::chrono::milliseconds poll);

}  // namespace tolm::services
