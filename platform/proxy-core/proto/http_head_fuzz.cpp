// The request head reader and the proxy request over any bytes. A head read whole is written back byte for
// byte from its parts, its lines hold no control byte and its names are tokens; every shorter run of the
// same bytes waits for more, and an answer once given is the one every longer run gets. A proxy request
// forwards a head that reads back whole, without the proxy's own fields, to the host and port it names.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proxy-core/proto/http_head.hpp"
#include "platform/proxy-core/proto/http_proxy.hpp"
#include "testing/fuzz_check.hpp"

namespace http = tolm::proxycore::proto::http;
using tolm::proxycore::proto::ParseStatus;

using tolm::testing::fuzz_check;

namespace {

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
        fuzz_check(head.consumed <= bytes.size() && head.consumed <= max_head);
        std::string written = std::string(head.method) + " " + std::string(head.target) + " " +
                              std::string(head.version) + "\r\n";
        for (const auto& h : head.headers) {
            fuzz_check(is_token(h.name) && clean(h.line));
            fuzz_check(h.line.substr(0, h.name.size()) == h.name && h.line[h.name.size()] == ':');
            written += std::string(h.line) + "\r\n";
        }
        fuzz_check(written + "\r\n" == bytes.substr(0, head.consumed));
        fuzz_check(is_token(head.method) && clean(head.target) && !head.target.empty());
        fuzz_check(head.target.find(' ') == std::string_view::npos);
        fuzz_check(head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
    } else {
        fuzz_check(head.consumed == 0 && head.headers.empty());
    }
    const std::size_t end = head.status == ParseStatus::Done ? head.consumed : bytes.size();
    const std::size_t step = end <= 600 ? 1 : end / 149 + 1;
    for (std::size_t k = 0; k < end; k += step) {
        const http::RequestHead part = http::parse_request_head(bytes.substr(0, k), max_head);
        if (head.status == ParseStatus::Done)
            fuzz_check(part.status == ParseStatus::NeedMore);
        else if (part.status == ParseStatus::Error)
            fuzz_check(head.status == ParseStatus::Error);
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
        fuzz_check(r.status == head.status);
        return 0;
    }
    if (r.status != ParseStatus::Done)
        return 0;
    fuzz_check(r.consumed == head.consumed);
    fuzz_check(!r.target.host.empty() && r.target.port != 0);
    fuzz_check(r.is_connect == (head.method == "CONNECT"));
    if (r.is_connect) {
        fuzz_check(r.forward_head.empty());
        return 0;
    }
    const http::RequestHead forwarded = http::parse_request_head(r.forward_head, r.forward_head.size());
    fuzz_check(forwarded.status == ParseStatus::Done && forwarded.consumed == r.forward_head.size());
    fuzz_check(forwarded.method == head.method && forwarded.version == head.version);
    fuzz_check(forwarded.target.front() == '/');
    fuzz_check(forwarded.header("Connection") == "close" && has_field(forwarded, "Host"));
    fuzz_check(!has_field(forwarded, "Proxy-Connection") && !has_field(forwarded, "Proxy-Authorization") &&
               !has_field(forwarded, "Keep-Alive"));
    return 0;
}
