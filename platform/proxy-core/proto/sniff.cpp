#include "platform/proxy-core/proto/sniff.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/proxy-core/proto/http_head.hpp"

namespace tolm::proxycore::proto::sniff {
namespace {

constexpr std::size_t kMaxHttpHead = 8192;

Sniffed with(ParseStatus status) {
    Sniffed s;
    s.status = status;
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// A name, not an address literal: an IP literal names no domain to route by.
std::string domain_of(std::string_view host) {
    Target t{std::string(host), 0};
    if (host.empty() || t.host_is_ip())
        return {};
    return lower(host);
}

// The host of a Host header value: "example.com:8080" -> "example.com", "[::1]:80" -> "::1".
std::string_view host_part(std::string_view value) {
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        return close == std::string_view::npos ? value.substr(1) : value.substr(1, close - 1);
    }
    auto colon = value.find(':');
    return colon == std::string_view::npos ? value : value.substr(0, colon);
}

constexpr std::array<std::string_view, 9> kMethods = {"GET",     "POST",  "HEAD",  "PUT",    "DELETE",
                                                      "OPTIONS", "PATCH", "TRACE", "CONNECT"};

// Whether the bytes begin like a request line: a known method followed by a space, or a prefix of one.
ParseStatus method_status(std::string_view text) {
    for (auto m : kMethods) {
        if (text.size() <= m.size()) {
            if (m.substr(0, text.size()) == text)
                return ParseStatus::NeedMore;
        } else if (text.substr(0, m.size()) == m && text[m.size()] == ' ') {
            return ParseStatus::Done;
        }
    }
    return ParseStatus::Error;
}

struct Reader {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;
    bool short_ = false;

    bool need(std::size_t n) {
        if (pos + n > b.size()) {
            short_ = true;
            return false;
        }
        return true;
    }
    std::size_t u8() { return need(1) ? b[pos++] : 0; }
    std::size_t u16() {
        if (!need(2))
            return 0;
        std::size_t v = (std::size_t{b[pos]} << 8) | b[pos + 1];
        pos += 2;
        return v;
    }
    bool skip(std::size_t n) {
        if (!need(n))
            return false;
        pos += n;
        return true;
    }
};

}  // namespace

Sniffed http(std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (ParseStatus m = method_status(text); m != ParseStatus::Done)
        return with(m);
    auto head = http::parse_request_head(text, kMaxHttpHead);
    if (head.status != ParseStatus::Done)
        return with(head.status);
    Sniffed s = with(ParseStatus::Done);
    s.protocol = "http";
    if (auto host = head.header("Host"))
        s.domain = domain_of(host_part(*host));
    return s;
}

// Record header (type 22, version 3.x, length), handshake header (type 1, length), then the ClientHello:
// version, random, session id, cipher suites, compression methods and the extensions, where the
// server_name extension (type 0) holds a list of names of which type 0 is the host name.
Sniffed tls(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return with(ParseStatus::NeedMore);
    if (bytes[0] != 0x16 || (bytes.size() > 1 && bytes[1] != 0x03) || (bytes.size() > 5 && bytes[5] != 0x01))
        return with(ParseStatus::Error);
    Reader r{bytes, 9};
    r.skip(2 + 32);
    r.skip(r.u8());
    r.skip(r.u16());
    r.skip(r.u8());
    const std::size_t extensions_length = r.u16();
    const std::size_t extensions_end = r.pos + extensions_length;
    Sniffed s = with(ParseStatus::Done);
    s.protocol = "tls";
    while (!r.short_ && r.pos + 4 <= extensions_end) {
        const std::size_t type = r.u16();
        const std::size_t length = r.u16();
        if (type != 0) {
            r.skip(length);
            continue;
        }
        const std::size_t list_start = r.pos;
        const std::size_t list_length = r.u16();
        const std::size_t list_end = list_start + std::min(length, list_length + 2);
        while (!r.short_ && r.pos + 3 <= list_end) {
            const std::size_t name_type = r.u8();
            const std::size_t name_length = r.u16();
            if (!r.need(name_length))
                break;
            if (name_type == 0) {
                s.domain = domain_of(
                    std::string_view(reinterpret_cast<const char*>(bytes.data() + r.pos), name_length));
                return s;
            }
            r.pos += name_length;
        }
        break;
    }
    if (r.short_)
        return with(ParseStatus::NeedMore);
    return s;
}

Sniffed any(std::span<const std::uint8_t> bytes, bool want_http, bool want_tls) {
    bool more = false;
    for (int i = 0; i < 2; ++i) {
        if (i == 0 ? !want_http : !want_tls)
            continue;
        Sniffed s = i == 0 ? http(bytes) : tls(bytes);
        if (s.status == ParseStatus::Done)
            return s;
        more = more || s.status == ParseStatus::NeedMore;
    }
    return with(more ? ParseStatus::NeedMore : ParseStatus::Error);
}

}  // namespace tolm::proxycore::proto::sniff
