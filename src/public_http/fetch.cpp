/*
 * Turns an address into a response through a loop in which each pass handles one parsed URL: check
 * the scheme and host, resolve, connect to the address that was checked, then let decide choose
 * between returning, failing and going round again with the redirect target. Url is the value
 * handed from step to step; it is read out of a short-lived libcurl handle and replaced whole on a
 * redirect. The checks must run before the client is built, because the pinned address comes from
 * them.
 */
#include "src/public_http/fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/http.hpp"

namespace tolm::public_http {

namespace {

using base::err;

constexpr std::string_view kRefusedLiteral = "地址指向内网或保留地址，已拒绝";

bool is_visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F)))
            return false;
    return true;
}

// A header with any byte outside printable ASCII and tab reads as absent, so a Location holding
// raw UTF-8 ends up as a missing Location instead of being followed.
std::optional<std::string> visible_header(const base::HttpHeaders& headers, std::string_view name) {
    auto v = base::find_header(headers, name);
    if (!v || !is_visible_ascii(*v))
        return std::nullopt;
    return std::string(*v);
}

// Owns one libcurl URL handle. Copying is deleted because two owners would both run
// curl_url_cleanup on it. h is null when libcurl cannot allocate, so parse_url tests it before
// use.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, what, &out, flags) != CURLUE_OK || out == nullptr)
            return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

struct Url {
    std::string full;
    std::string scheme;
    std::string host;  // as written: an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;
    bool has_credentials = false;

    std::string host_bare() const {
        std::string_view h = host;
        if (!h.empty() && h.front() == '[')
            h.remove_prefix(1);
        if (!h.empty() && h.back() == ']')
            h.remove_suffix(1);
        return std::string(h);
    }
    // port stays empty when the URL names none, so origin() prints it only if written, while
    // look-ups and pinning still get a number: 443 for https.
    std::uint16_t effective_port() const { return port.value_or(scheme == "http" ? 80 : 443); }
    std::string origin() const {
        std::string o = fmt::format("{}://{}", scheme, host.empty() ? "-" : host);
        if (port)
            o += fmt::format(":{}", *port);
        return o;
    }
};

std::optional<Url> read_url(const UrlHandle& u) {
    Url url;
    auto full = u.part(CURLUPART_URL);
    auto scheme = u.part(CURLUPART_SCHEME);
    if (!full || !scheme)
        return std::nullopt;
    url.full = *full;
    url.scheme = *scheme;
    url.host = u.part(CURLUPART_HOST).value_or("");
    if (auto p = u.part(CURLUPART_PORT)) {
        try {
            unsigned long v = std::stoul(*p);
            if (v > 65535)
                return std::nullopt;
            url.port = static_cast<std::uint16_t>(v);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.has_credentials = u.part(CURLUPART_USER).has_value() || u.part(CURLUPART_PASSWORD).has_value();
    return url;
}

// With base_url, libcurl resolves text against the URL already in the handle: a base path of /a/b
// and the text "final" give /a/final. Without a base, a relative text fails.
// CURLU_NON_SUPPORT_SCHEME lets unsupported schemes parse, so ensure_allowed_url can refuse them
// with its own message.
std::optional<Url> parse_url(std::string_view text, const std::string* base_url = nullptr) {
    UrlHandle u;
    if (u.h == nullptr)
        return std::nullopt;
    constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (base_url != nullptr && curl_url_set(u.h, CURLUPART_URL, base_url->c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    return read_url(u);
}

bool allowed(const FetchOptions& o, std::string_view ip) {
    // An injected policy replaces is_public_ip outright; it has to call it itself if public
    // addresses should stay allowed.
    return o.address_allowed ? o.address_allowed(ip) : is_public_ip(ip);
}

// inet_pton takes only the full dotted or IPv6 form, so a host text of 127.1 counts as a name here
// and is judged by what it resolves to.
bool is_ip_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

base::Result<void, std::string> ensure_allowed_url(const Url& url, const FetchOptions& o) {
    if (url.scheme != "https")
        return err(std::string("只允许 HTTPS 地址"));
    if (url.has_credentials)
        return err(std::string("地址里不能包含用户名或密码"));
    if (url.host.empty())
        return err(std::string("地址缺少主机名"));
    // Only literals can be judged at this point. Names pass and are judged by resolve_public,
    // which get must therefore call before any connection.
    std::string bare = url.host_bare();
    if (is_ip_literal(bare) && !allowed(o, bare))
        return err(std::string(kRefusedLiteral));
    return {};
}

base::Result<std::string, std::string> resolve_public(const Url& url, const FetchOptions& o,
                                                      const base::CancellationToken& cancel) {
    if (url.host.empty())
        return err(std::string("地址缺少主机名"));
    // A bracketed IPv6 literal is looked up without its brackets: it comes back as itself and is judged
    // like any other address.
    std::string host = url.host_bare();
    std::vector<std::string> addresses;
    if (o.resolver) {
        auto r = o.resolver(host, url.effective_port(), o.time_limit);
        if (!r)
            return err("域名解析失败：" + r.error());
        addresses = std::move(*r);
    } else {
        auto r = base::resolve_host(host, url.effective_port(), o.time_limit, cancel);
        if (!r)
            return err("域名解析失败：" +
                       (r.error().detail.empty() ? r.error().message() : r.error().detail));
        addresses = std::move(*r);
    }
    if (addresses.empty())
        return err(std::string("域名没有解析到任何地址"));
    for (const auto& a : addresses)
        if (!allowed(o, a))
            return err(std::string("域名解析到内网或保留地址，已拒绝"));
    return addresses.front();
}

std::string describe_send_error(const base::HttpError& e, const Url& url) {
    std::string_view label = "请求失败";
    using C = base::HttpErrorCode;
    // Order matters: a timeout while the body is arriving has in_body set as well, and must still
    // read as a timeout.
    if (e.code == C::timeout)
        label = "请求超时";
    else if (e.code == C::connect_failed || e.code == C::tls || e.code == C::resolve_failed)
        label = "连接失败";
    else if (e.in_body || e.code == C::receive_failed)
        label = "响应读取失败";
    return fmt::format("{}（{}）", label, url.origin());
}

std::string status_text(int status) {
    auto phrase = base::http_reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still fits
    // in 64 bits, while some twenty-digit values do not. A longer value gives nullopt, meaning no
    // usable length rather than a large one.
    if (v.empty() || v.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string too_large(std::uint64_t cap) {
    return fmt::format("响应超过上限（{} 字节）", cap);
}

}  // namespace

bool is_public_v4(const std::array<std::uint8_t, 4>& ip) {
    const auto a = ip[0], b = ip[1], c = ip[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return false;
    if (a == 100 && b >= 64 && b <= 127)
        return false;
    if (a == 169 && b == 254)
        return false;
    if (a == 172 && b >= 16 && b <= 31)
        return false;
    if (a == 192 && (b == 0 || b == 168 || (b == 88 && c == 99)))
        return false;
    if (a == 198 && (b == 18 || b == 19 || (b == 51 && c == 100)))
        return false;
    if (a == 203 && b == 0 && c == 113)
        return false;
    return true;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& ip) {
    bool first_ten_zero = true;
    for (int i = 0; i < 10; ++i)
        first_ten_zero &= ip[i] == 0;
    if (first_ten_zero && ip[10] == 0xFF && ip[11] == 0xFF)
        return is_public_v4({ip[12], ip[13], ip[14], ip[15]});
    // ::/96: the unspecified and loopback addresses and the deprecated IPv4-compatible form (::127.0.0.1),
    // which some stacks still route to the embedded IPv4 address.
    if (first_ten_zero && ip[10] == 0 && ip[11] == 0)
        return false;
    if ((ip[0] & 0xFE) == 0xFC)  // fc00::/7
        return false;
    if (ip[0] == 0xFE && (ip[1] & 0x80) == 0x80)  // fe80::/9
        return false;
    if (ip[0] == 0xFF)
        return false;
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0D && ip[3] == 0xB8)
        return false;
    // Addresses under 64:ff9b and 2002 carry an IPv4 address for a translator or tunnel to reach;
    // both are refused whole, with no look at the embedded one.
    if (ip[0] == 0x00 && ip[1] == 0x64 && ip[2] == 0xFF && ip[3] == 0x9B)
        return false;
    if (ip[0] == 0x20 && ip[1] == 0x02)
        return false;
    return true;
}

bool is_public_ip(std::string_view ip) {
    std::string text(ip);
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1)
        return is_public_v4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1)
        return is_public_v6(v6);
    return false;
}

Decision decide(int status, const std::optional<std::string>& location) {
    // 304 lies within 300 to 399, so it has to be tested first or it would be handled as a
    // redirect. Every other code in that range, 300 and 305 included, is followed the same way.
    if (status == 304)
        return {Decision::Kind::NotModified, {}, {}};
    if (status >= 300 && status <= 399) {
        if (!location)
            return {Decision::Kind::Failure, {}, "重定向缺少 Location"};
        return {Decision::Kind::Redirect, *location, {}};
    }
    if (status >= 200 && status <= 299)
        return {Decision::Kind::Success, {}, {}};
    return {Decision::Kind::Failure, {}, "远程返回 HTTP " + status_text(status)};
}

base::Result<PublicResponse, std::string> get(std::string_view url, const std::optional<std::string>& etag,
                                              std::uint64_t max_body_bytes,
                                              const base::CancellationToken& cancel) {
    return get(url, etag, max_body_bytes, FetchOptions{}, cancel);
}

base::Result<PublicResponse, std::string> get(std::string_view address,
                                              const std::optional<std::string>& etag,
                                              std::uint64_t max_body_bytes, const FetchOptions& options,
                                              const base::CancellationToken& cancel) {
    auto parsed = parse_url(address);
    if (!parsed)
        return err(std::string("地址无效"));
    Url url = std::move(*parsed);

    // hop counts the redirects already followed. With kMaxRedirects at 3, requests go out at hops
    // 0 to 3, four in all, and a redirect answered at hop 3 is refused.
    for (int hop = 0;; ++hop) {
        if (auto ok = ensure_allowed_url(url, options); !ok)
            return err(std::move(ok).error());
        auto pinned_ip = resolve_public(url, options, cancel);
        if (!pinned_ip)
            return err(std::move(pinned_ip).error());

        base::HttpClientOptions client_options;
        client_options.ca_file = options.ca_file;
        // A new client is made for each hop, so the limit starts over: at the default 10 s, four
        // requests and four look-ups may add up to about 80 s.
        client_options.connect_timeout = options.time_limit;
        client_options.total_timeout = options.time_limit;
        // A body must end in a way that tells it from a cut (over HTTP/1.1; a close-delimited one with TLS's
        // close_notify): a list cut short would otherwise read as the whole list, and a refresh would delete
        // the nodes it lost.
        client_options.require_known_end = true;
        std::string bare_host = url.host_bare();
        // The URL keeps the name, so TLS verifies against it, while the pin fixes where the
        // connection goes; a second look-up could return a different, unchecked address. A literal
        // already is the checked address.
        if (!is_ip_literal(bare_host))
            client_options.pinned.push_back({bare_host, url.effective_port(), {*pinned_ip}});
        auto client = base::HttpClient::create(std::move(client_options));
        if (!client)
            return err("创建下载客户端失败：" + client.error().message());

        base::HttpRequest request;
        request.url = url.full;
        request.headers.emplace_back("Accept", std::string(kAccept));
        // The tag belongs with the first address, so a redirect target is asked unconditionally.
        if (hop == 0 && etag)
            request.headers.emplace_back("If-None-Match", *etag);
        auto stream = client->open_stream(request, cancel);
        if (!stream)
            return err(describe_send_error(stream.error(), url));

        int status = stream->status();
        Decision d = decide(status, visible_header(stream->headers(), "Location"));
        switch (d.kind) {
            case Decision::Kind::Failure:
                return err(std::move(d.error));
            case Decision::Kind::NotModified: {
                auto tag = visible_header(stream->headers(), "ETag");
                // A tag in the 304 itself wins. Otherwise the caller's tag still holds at hop 0,
                // where it was sent; after a redirect nothing was sent, so none is returned.
                return PublicResponse{304, tag ? tag : (hop == 0 ? etag : std::nullopt), {}};
            }
            case Decision::Kind::Redirect: {
                if (hop >= kMaxRedirects)
                    return err(std::string("重定向次数过多"));
                auto next = parse_url(d.location, &url.full);
                if (!next)
                    return err(std::string("重定向地址无效"));
                // continue acts on the for loop, not the switch, so the new URL goes through every
                // check at the top again.
                url = std::move(*next);
                continue;
            }
            case Decision::Kind::Success:
                break;
        }

        if (auto declared = base::find_header(stream->headers(), "Content-Length");
            declared && is_visible_ascii(*declared)) {
            // Refuses before any of the body is read. A length that is missing or unreadable
            // leaves the decision to the running count below.
            if (auto n = parse_length(*declared); n && *n > max_body_bytes)
                return err(too_large(max_body_bytes));
        }
        PublicResponse out;
        out.status = static_cast<std::uint16_t>(status);
        out.etag = visible_header(stream->headers(), "ETag");
        for (;;) {
            auto chunk = stream->next_chunk();
            if (!chunk) {
                auto e = std::move(chunk).error();
                e.in_body = true;
                return err(describe_send_error(e, url));
            }
            if (chunk->kind == base::StreamRead::Kind::end)
                break;
            if (chunk->kind != base::StreamRead::Kind::data)
                continue;
            // Checked before appending, so body never grows past the cap; a body of exactly
            // max_body_bytes passes.
            if (out.body.size() + chunk->bytes.size() > max_body_bytes)
                return err(too_large(max_body_bytes));
            out.body += chunk->bytes;
        }
        return out;
    }
}

}  // namespace tolm::public_http
