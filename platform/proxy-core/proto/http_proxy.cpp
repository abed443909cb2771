#include "platform/proxy-core/proto/http_proxy.hpp"

#include <fmt/format.h>

#include "platform/proxy-core/proto/http_head.hpp"

namespace tolm::proxycore::proto::http {
namespace {

ProxyRequest refused(std::string message) {
    ProxyRequest r;
    r.status = ParseStatus::Error;
    r.error = std::move(message);
    return r;
}

}  // namespace

ProxyRequest parse_proxy_request(std::string_view bytes) {
    RequestHead head = parse_request_head(bytes, kMaxHead);
    // A default ProxyRequest already has the status NeedMore, so the caller can call again with
    // more bytes.
    if (head.status == ParseStatus::NeedMore)
        return {};
    if (head.status == ParseStatus::Error)
        return refused(std::move(head.error));

    ProxyRequest r;
    r.consumed = head.consumed;
    std::string_view uri = head.target;
    if (head.method == "CONNECT") {
        if (!split_host_port(uri, r.target))
            return refused(fmt::format("bad CONNECT target \"{}\"", uri));
        // No forward head is built for a tunnel; whatever follows the consumed bytes belongs to
        // the tunnelled stream.
        r.is_connect = true;
        r.status = ParseStatus::Done;
        return r;
    }

    constexpr std::string_view kScheme = "http://";
    if (uri.size() <= kScheme.size() || !iequals(uri.substr(0, kScheme.size()), kScheme))
        return refused("only absolute http:// requests can be proxied");
    std::string_view rest = uri.substr(kScheme.size());
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    if (authority.find('@') != std::string_view::npos)
        return refused("credentials in the request target");
    // This fails for a missing port and for a bad one alike. The colon check below tells them
    // apart: "example.com" gets port 80, while "example.com:0" still holds a colon and is refused.
    if (!split_host_port(authority, r.target)) {
        std::string_view host = authority;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty() || host.find_first_of(" :[]") != std::string_view::npos)
            return refused(fmt::format("bad host \"{}\"", authority));
        r.target.host = std::string(host);
        r.target.port = 80;
    }

    std::string out = fmt::format("{} {} {}\r\n", head.method, path, head.version);
    bool has_host = false;
    for (const auto& h : head.headers) {
        if (iequals(h.name, "Proxy-Connection") || iequals(h.name, "Proxy-Authorization") ||
            iequals(h.name, "Connection") || iequals(h.name, "Keep-Alive"))
            continue;
        if (iequals(h.name, "Host"))
            has_host = true;
        out.append(h.line);
        out.append("\r\n");
    }
    if (!has_host)
        out.append(fmt::format("Host: {}\r\n", authority));
    out.append("Connection: close\r\n\r\n");
    r.forward_head = std::move(out);
    r.status = ParseStatus::Done;
    return r;
}

std::string status_response(int code, std::string_view reason) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code, reason);
}

}  // namespace tolm::proxycore::proto::http
