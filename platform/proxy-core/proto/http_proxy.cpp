#include "platform/proxy-core/proto/http_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tolm::proxycore::proto::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

ProxyRequest fail(std::string message) {
    ProxyRequest r;
    r.status = ParseStatus::Error;
    r.error = std::move(message);
    return r;
}

}  // namespace

ProxyRequest parse_proxy_request(std::string_view bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (bytes.size() > kMaxHead)
            return fail("request head too large");
        return {};
    }
    if (end + 4 > kMaxHead)
        return fail("request head too large");
    std::string_view head = bytes.substr(0, end + 2);  // every line ends with CRLF

    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return fail("malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || uri.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return fail("malformed request line");

    ProxyRequest r;
    r.consumed = end + 4;
    if (method == "CONNECT") {
        if (!split_host_port(uri, r.target))
            return fail(fmt::format("bad CONNECT target \"{}\"", uri));
        r.is_connect = true;
        r.status = ParseStatus::Done;
        return r;
    }

    constexpr std::string_view kScheme = "http://";
    if (uri.size() <= kScheme.size() || !iequals(uri.substr(0, kScheme.size()), kScheme))
        return fail("only absolute http:// requests can be proxied");
    std::string_view rest = uri.substr(kScheme.size());
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    if (authority.find('@') != std::string_view::npos)
        return fail("credentials in the request target");
    if (!split_host_port(authority, r.target)) {
        std::string_view host = authority;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty() || host.find_first_of(" :[]") != std::string_view::npos)
            return fail(fmt::format("bad host \"{}\"", authority));
        r.target.host = std::string(host);
        r.target.port = 80;
    }

    std::string out = fmt::format("{} {} {}\r\n", method, path, version);
    std::size_t pos = line_end + 2;
    bool has_host = false;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        std::string_view header = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return fail("malformed header line");
        std::string_view name = header.substr(0, colon);
        if (iequals(name, "Proxy-Connection") || iequals(name, "Proxy-Authorization") ||
            iequals(name, "Connection") || iequals(name, "Keep-Alive"))
            continue;
        if (iequals(name, "Host"))
            has_host = true;
        out.append(header);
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
