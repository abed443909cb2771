// The request head reader and the proxy request over any bytes. A head read whole is written back byte for
// byte from its parts, its lines hold no control byte and its names are tokens; every shorter run of the
// same bytes waits for more, and an answer once given is the one every longer run gets. A proxy request
// forwards a head that reads back whole, without the proxy's own fields, to the host and port it names.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proxy-core/proto/http_head.hpp"
#include "platform/proxy-core/proto/http_proxy.hpp"

namespace http = tolm::proxycore::proto::http;
using tolm::proxycore::proto::ParseStatus;

namespace {

// A failed check names its line, for the finding's report.
void check(bool ok, int line = __builtin_LINE()) {
    if (ok)
        return;
    std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    std::abort();
}

bool is_token(std::string_view s) {
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

bool clean(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

void check_head(std::string_view bytes, std::size_t max_head) {
    const http::RequestHead head = http::parse_request_head(bytes, max_head);
    if (head.status == ParseStatus::Done) {
        check(head.consumed <= bytes.size() && head.consumed <= max_head);
        std::string written = std::string(head.method) + " " + std::string(head.target) + " " +
                              std::string(head.version) + "\r\n";
        for (const auto& h : head.headers) {
            check(is_token(h.name) && clean(h.line));
            check(h.line.substr(0, h.name.size()) == h.name && h.line[h.name.size()] == ':');
            written += std::string(h.line) + "\r\n";
        }
        check(written + "\r\n" == bytes.substr(0, head.consumed));
        check(is_token(head.method) && clean(head.target) && !head.target.empty());
        check(head.target.find(' ') == std::string_view::npos);
        check(head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
    } else {
        check(head.consumed == 0 && head.headers.empty());
    }
    const std::size_t end = head.status == ParseStatus::Done ? head.consumed : bytes.size();
    const std::size_t step = end <= 600 ? 1 : end / 149 + 1;
    for (std::size_t k = 0; k < end; k += step) {
        const http::RequestHead part = http::parse_request_head(bytes.substr(0, k), max_head);
        if (head.status == ParseStatus::Done)
            check(part.status == ParseStatus::NeedMore);
        else if (part.status == ParseStatus::Error)
            check(head.status == ParseStatus::Error);
    }
}

bool has_field(const http::RequestHead& head, std::string_view name) {
    return head.header(name).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_head(bytes, 1024);
    check_head(bytes, 64);

    const http::ProxyRequest r = http::parse_proxy_request(bytes);
    const http::RequestHead head = http::parse_request_head(bytes, http::kMaxHead);
    if (head.status != ParseStatus::Done) {
        check(r.status == head.status);
        return 0;
    }
    if (r.status != ParseStatus::Done)
        return 0;
    check(r.consumed == head.consumed);
    check(!r.target.host.empty() && r.target.port != 0);
    check(r.is_connect == (head.method == "CONNECT"));
    if (r.is_connect) {
        check(r.forward_head.empty());
        return 0;
    }
    const http::RequestHead forwarded = http::parse_request_head(r.forward_head, r.forward_head.size());
    check(forwarded.status == ParseStatus::Done && forwarded.consumed == r.forward_head.size());
    check(forwarded.method == head.method && forwarded.version == head.version);
    check(forwarded.target.front() == '/');
    check(forwarded.header("Connection") == "close" && has_field(forwarded, "Host"));
    check(!has_field(forwarded, "Proxy-Connection") && !has_field(forwarded, "Proxy-Authorization") &&
          !has_field(forwarded, "Keep-Alive"));
    return 0;
}
