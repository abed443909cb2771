// The running proxy core's Clash API as the services use it: where it is (ClashEndpoint) and the selector
// reads and switches on it, through one process-wide client that never goes through a proxy.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace tolm::base {
class HttpClient;
}

namespace tolm::services {

// The controller address ("127.0.0.1:9090") and the Bearer secret of a proxy core's Clash API.
struct ClashEndpoint {
    std::string address;
    std::string secret;
    bool operator==(const ClashEndpoint&) const = default;
};

// The client for the local Clash API: no proxy, 5 seconds per request. Built on first use and kept; a failed
// build ("创建本地 Clash 客户端失败：…") is tried again by the next call.
base::Result<const base::HttpClient*, std::string> local_clash_client();

// The selector group's current member ("now"); nothing on a 404 or when "now" is not a text. Errors:
// "读取选择器请求失败：…", "读取选择器返回 HTTP {status} {reason}", "读取选择器响应失败：…".
base::Result<std::optional<std::string>, std::string> clash_get_selector(const ClashEndpoint& endpoint,
                                                                         const std::string& group);

// Points the selector group at `member`. Errors: "切换选择器请求失败：…", "切换选择器返回 HTTP {status}
// {reason}".
base::Result<void, std::string> clash_put_selector(const ClashEndpoint& endpoint, const std::string& group,
                                                   const std::string& member);

}  // namespace tolm::services
