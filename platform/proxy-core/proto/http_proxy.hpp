// The HTTP side of the mixed inbound: parses a proxy request head (CONNECT host:port, or an absolute-form
// request such as "GET http://host/path") and rewrites a plain request into the origin form the server
// expects.
#pragma once

#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore::proto::http {

// A head larger than this is refused rather than buffered without end.
inline constexpr std::size_t kMaxHead = 64 * 1024;

struct ProxyRequest {
    ParseStatus status = ParseStatus::NeedMore;
    bool is_connect = false;
    Target target;
    // Plain requests only: the head to send upstream (origin-form target, proxy headers dropped,
    // "Connection: close" so that one upstream connection serves exactly this request).
    std::string forward_head;
    std::size_t consumed = 0;  // bytes of the head, including the blank line
    std::string error;
};

ProxyRequest parse_proxy_request(std::string_view bytes);

// "HTTP/1.1 200 Connection established\r\n\r\n" and friends.
std::string status_response(int code, std::string_view reason);

}  // namespace tolm::proxycore::proto::http
