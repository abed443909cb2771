#include "platform/proxy-core/proto/sniff.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/proxy-core/proto/http_head.hpp"

namespace tolm::proxycore::proto::sniff {
namespace {

constexpr std::size_t kMaxHttpHead = 8192;

Sniffed with(ParseStatus status) {
    Sniffed s;
    s.status = status;
    return s;
}

// A name, not an address literal: an IP literal names no domain to route by, with or without the trailing dot
// of a fully qualified name ("1.2.3.4.", "[2001:db8::1.]").
std::string domain_of(std::string_view host) {
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    Target t{std::string(host), 0};
    if (host.empty() || t.host_is_ip())
        return {};
    std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t.host;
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

// Reads big-endian numbers and skips fields within nested bounds. A field that runs past the bound its
// enclosing length sets can never be part of a valid message (Error); one that runs past the bytes so far
// may still arrive (NeedMore). Once a read fails, every later one fails the same way.
struct Fields {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;
    std::optional<ParseStatus> failed;

    bool fits(std::size_t n, std::size_t end) {
        if (failed)
            return false;
        if (n > end - pos)
            failed = ParseStatus::Error;
        else if (n > b.size() - pos)
            failed = ParseStatus::NeedMore;
        return !failed;
    }
    bool number(std::size_t n, std::size_t end, std::size_t& out) {
        if (!fits(n, end))
            return false;
        out = 0;
        for (std::size_t i = 0; i < n; ++i)
            out = (out << 8) | b[pos++];
        return true;
    }
    bool skip(std::size_t n, std::size_t end) {
        if (!fits(n, end))
            return false;
        pos += n;
        return true;
    }
    // A length field of `n` bytes and the end of the field it measures, which must lie within `end`.
    bool length(std::size_t n, std::size_t end, std::size_t& field_end) {
        std::size_t len = 0;
        if (!number(n, end, len))
            return false;
        if (len > end - pos) {
            failed = ParseStatus::Error;
            return false;
        }
        field_end = pos + len;
        return true;
    }
};

// The payloads of the leading handshake records joined, up to the end of the first handshake message once its
// length is known: Done when the whole message is there, NeedMore while records may still add to it, Error
// when the next record cannot carry the rest of it (what came before still counts).
struct Handshake {
    ParseStatus status = ParseStatus::NeedMore;
    std::vector<std::uint8_t> bytes;
};

Handshake handshake_of(std::span<const std::uint8_t> b) {
    Handshake h;
    std::size_t pos = 0;
    std::size_t want = 4;  // the message header until its length is read
    while (h.bytes.size() < want) {
        if ((pos < b.size() && b[pos] != 0x16) || (pos + 1 < b.size() && b[pos + 1] != 0x03)) {
            h.status = ParseStatus::Error;
            return h;
        }
        if (pos + 5 > b.size())
            return h;
        const std::size_t length = (std::size_t{b[pos + 3]} << 8) | b[pos + 4];
        if (length == 0) {  // handshake records are never empty
            h.status = ParseStatus::Error;
            return h;
        }
        pos += 5;
        const std::size_t have = std::min(length, b.size() - pos);
        h.bytes.insert(h.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
                       b.begin() + static_cast<std::ptrdiff_t>(pos + have));
        pos += have;
        if (h.bytes.size() >= 4)
            want = 4 + ((std::size_t{h.bytes[1]} << 16) | (std::size_t{h.bytes[2]} << 8) | h.bytes[3]);
        if (have < length)
            break;
    }
    if (h.bytes.size() >= want) {
        h.bytes.resize(want);
        h.status = ParseStatus::Done;
    }
    return h;
}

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

// TLS records of type 22 carry the handshake, whose first message must be a ClientHello (type 1, a 3-byte
// length): version, random, session id, cipher suites, compression methods and the extensions, where the
// server_name extension (type 0) holds a list of names of which type 0 is the host name. The message may
// span several records.
Sniffed tls(std::span<const std::uint8_t> bytes) {
    const Handshake h = handshake_of(bytes);
    if (!h.bytes.empty() && h.bytes[0] != 0x01)
        return with(ParseStatus::Error);
    Fields r{h.bytes, 0, std::nullopt};
    std::size_t end = 0;
    std::size_t n = 0;
    Sniffed s = with(ParseStatus::Done);
    s.protocol = "tls";
    if (r.skip(1, 4) && r.length(3, SIZE_MAX, end) && r.skip(2 + 32, end) && r.number(1, end, n) &&
        r.skip(n, end) && r.number(2, end, n) && r.skip(n, end) && r.number(1, end, n) && r.skip(n, end)) {
        std::size_t extensions_end = 0;
        if (r.pos == end)
            return s;  // no extensions
        if (r.length(2, end, extensions_end)) {
            std::size_t type = 0, extension_end = 0, list_end = 0, name_end = 0;
            while (r.pos < extensions_end && r.number(2, extensions_end, type) &&
                   r.length(2, extensions_end, extension_end)) {
                if (type != 0) {
                    r.skip(extension_end - r.pos, extension_end);
                    continue;
                }
                if (!r.length(2, extension_end, list_end))
                    break;
                while (r.pos < list_end && r.number(1, list_end, type) && r.length(2, list_end, name_end) &&
                       r.fits(name_end - r.pos, name_end)) {
                    if (type == 0) {
                        s.domain = domain_of(std::string_view(
                            reinterpret_cast<const char*>(h.bytes.data() + r.pos), name_end - r.pos));
                        return s;
                    }
                    r.pos = name_end;
                }
                break;
            }
        }
    }
    if (!r.failed)
        return s;
    // Short of bytes that the records can no longer bring: it will never be a ClientHello.
    if (*r.failed == ParseStatus::NeedMore && h.status == ParseStatus::Error)
        return with(ParseStatus::Error);
    return with(*r.failed);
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
