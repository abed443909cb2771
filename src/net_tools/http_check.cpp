/*
 * Decides whether one HTTPS address answers: it checks the arguments, picks a route from the
 * runtime status, then loops over resolving, judging the addresses and fetching until a response
 * is not a redirect to follow. Each hop's target comes out of parse_https_url and has its resolved
 * addresses judged by is_public_ip before the fetch, so a redirect meets the same rules as the
 * argument. A CheckRun carries the argument, route word, start time and redirect count across hops
 * and builds the JSON from them. Refused input or targets end as a tool failure, while a site that
 * could not be reached ends as a successful outcome with an error inside. One deadline covers the
 * whole chain.
 */
#include "src/net_tools/http_check.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kUserAgent = "Tolm-Check/1.0";
// Shared by a timed-out resolution, a timed-out fetch and a spent budget, so the three read alike
// to the model.
constexpr std::string_view kTimeoutText = "等响应超时";

// Decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint32_t> port_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value is at most 655359 before it is refused and a long run
        // of digits cannot overflow. Leading zeros pass: "0443" gives 443.
        if (value > 65535)
            return std::nullopt;
    }
    return value;
}

// The length of the host-and-port part: "h.example?x=1" gives 9, and a text with none of the three
// marks is authority to its end.
std::size_t authority_end(std::string_view rest) {
    const auto end = rest.find_first_of("/?#");
    return end == std::string_view::npos ? rest.size() : end;
}

// Takes the address in host byte order, first octet in the high bits; both callers convert before
// they call.
bool ipv4_refused(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a & mask) == net;
    };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
           in(0xC0A80000, 16) || in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) ||
           a == 0xFFFFFFFF;
}

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
// An empty value passes.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// A missing header and one with other bytes both come back as none, so a 3xx with such a Location
// is reported as it stands instead of being followed.
std::optional<std::string> visible_header(const base::HttpHeaders& headers, std::string_view name) {
    const auto value = base::find_header(headers, name);
    if (!value || !visible_ascii(*value))
        return std::nullopt;
    return std::string(*value);
}

// Callers read false as IPv6. That holds because they ask only after is_public_ip has refused any
// text that is no IP address.
bool is_ipv4(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1;
}

// How one check ended without a tool error.
enum class Verdict { Reached, Timeout, HeadersTooLarge, Network };

// These words reach the display through the HttpError fact; outcome_of returns before asking for
// one on Reached.
std::string_view verdict_reason(Verdict verdict) {
    switch (verdict) {
        case Verdict::Reached:
            return "";
        case Verdict::Timeout:
            return "timeout";
        case Verdict::HeadersTooLarge:
            return "headers_too_large";
        case Verdict::Network:
            return "network";
    }
    // An enum can hold a value without an enumerator, so a return is still needed after the
    // switch.
    return "network";
}

// The state that outlives a hop. Any exit of the loop can call result(), which changes nothing and
// measures the elapsed time at that moment.
struct CheckRun {
    std::string url;  // the argument, trimmed
    std::string via;
    Clock::time_point started;
    std::size_t redirects = 0;
    std::optional<json> families;  // of the hop's checked addresses, once there were any

    // response is null when the check ended before a head arrived. HeadersTooLarge passes one, so
    // status and server are filled in next to the error.
    json result(Verdict verdict, const ProbeResponse* response, std::string_view error_message) const {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        const auto optional_text = [](const std::optional<std::string>& v) {
            return v ? json(*v) : json(nullptr);
        };
        // tls_ok follows from the verdict alone: true for the two verdicts that come with a
        // response head, false for the others.
        json out{{"url", url},
                 {"via", via},
                 {"status", response ? json(response->status) : json(nullptr)},
                 {"elapsed_ms", elapsed},
                 {"redirects", redirects},
                 {"server", response ? optional_text(response->server) : json(nullptr)},
                 {"cf_mitigated", response ? optional_text(response->cf_mitigated) : json(nullptr)},
                 {"tls_ok", verdict == Verdict::Reached || verdict == Verdict::HeadersTooLarge},
                 {"error", verdict == Verdict::Reached
                               ? json(nullptr)
                               : json{{"code", "HTTP_CHECK_FAILED"}, {"message", error_message}}}};
        // Left out on success, and also on a failure that came before the hop's addresses were
        // judged, such as an unknown name.
        if (verdict != Verdict::Reached && families)
            out["address_families"] = *families;
        return out;
    }
};

// Keeps the verdict beside the JSON because the JSON does not hold it, and outcome_of needs it to
// choose the wording and the fact.
struct CheckEnd {
    Verdict verdict = Verdict::Reached;
    json result;
};

// Returns the route and writes the matching word into via. The two must agree on every branch,
// since outcome_of tells the user "VPN" or "direct" from the word alone.
ProbeRoute route_of(const json& status, std::string& via) {
    const auto* state = text_at(status, "state");
    // Any other state, or a status without one, counts as not connected and goes direct.
    const bool live = state && (*state == "running" || *state == "starting" || *state == "degraded" ||
                                *state == "restarting");
    if (!live) {
        via = "direct";
        return {};
    }
    const auto* mode = text_at(status, "mode");
    if (mode && *mode == "system_proxy") {
        const auto port = count_at(status, "mixed_port");
        if (port && *port <= 65535) {
            via = "tunnel";
            return ProbeRoute{ProbeRoute::Kind::Proxy, fmt::format("http://127.0.0.1:{}", *port)};
        }
        via = "direct";
        return {};
    }
    // Reached for a live state whose mode is missing or is anything but "system_proxy".
    via = "tunnel";
    return ProbeRoute{ProbeRoute::Kind::Tun, {}};
}

// An absent timeout_ms and an explicit null both mean the default of 8000.
base::Result<std::uint32_t, OrvenError> check_timeout(const json& input) {
    const auto it = input.find("timeout_ms");
    if (it == input.end() || it->is_null())
        return kDefaultCheckTimeoutMs;
    // 5000.0, -1 and "5000" give no count here, so they get the integer message and not the range
    // message.
    const auto value = count_at(input, "timeout_ms");
    if (!value)
        return base::err(app_tools::invalid_argument("invalid_timeout", "timeout_ms 必须是整数"));
    if (*value < kMinCheckTimeoutMs || *value > kMaxCheckTimeoutMs)
        return base::err(app_tools::invalid_argument(
            "invalid_timeout",
            fmt::format("timeout_ms 要在 {}–{} 之间", kMinCheckTimeoutMs, kMaxCheckTimeoutMs)));
    // The range test has capped the value at 15000, so the narrowing cast loses nothing.
    return static_cast<std::uint32_t>(*value);
}

// Reads its values back out of the JSON that CheckRun::result built, so the keys in both places
// must change together. A key that no longer matches raises no error: the number falls to 0 or the
// fact disappears.
ToolOutcome outcome_of(const CheckEnd& end) {
    const auto& r = end.result;
    const auto* via = text_at(r, "via");
    const std::string route_word = via && *via == "tunnel" ? "走 VPN" : "直连";
    if (end.verdict == Verdict::Reached) {
        const auto status = count_at(r, "status").value_or(0);
        std::string summary = fmt::format("网页返回 {}（{}）", status, route_word);
        // Only the value "challenge" adds the sentence to the summary, while any value present
        // adds the fact below. "managed" therefore gives the fact without the sentence.
        const auto* cf = text_at(r, "cf_mitigated");
        if (cf && *cf == "challenge")
            summary += "；站点要求人机验证";
        std::vector<app_tools::display::Fact> facts{
            fact(FactKey::HttpStatusCode, json{{"code", status}}),
            fact(FactKey::HttpElapsedMs, json{{"ms", count_at(r, "elapsed_ms").value_or(0)}}),
            fact(FactKey::HttpRedirects, json{{"count", count_at(r, "redirects").value_or(0)}})};
        if (const auto* server = text_at(r, "server"))
            facts.push_back(fact(FactKey::HttpServer, json{{"name", *server}}));
        if (cf)
            facts.push_back(fact(FactKey::HttpCaptchaRequired));
        return ToolOutcome::success(std::move(summary), r).with_display(std::move(facts), Changed::Unknown);
    }
    const json* error = object_at(r, "error");
    const auto* message = error ? nonempty_text_at(*error, "message") : nullptr;
    // A missing or empty message gives the shorter sentence, without a dangling colon.
    std::string summary = message ? fmt::format("没访问成功（{}）：{}", route_word, *message)
                                  : fmt::format("没访问成功（{}）", route_word);
    // Still a success: the check did its work, and the result is that the site could not be
    // reached. Tool failures are left to refused input and an unreadable status.
    return ToolOutcome::success(std::move(summary), r)
        .with_display({fact(FactKey::HttpError, json{{"reason", verdict_reason(end.verdict)}})},
                      Changed::Unknown);
}

}  // namespace

std::string CheckTarget::origin() const {
    // A colon in host can only come from a bracketed literal, because parse_https_url has already
    // split off a port or refused the text.
    return host.find(':') == std::string::npos ? fmt::format("https://{}", host)
                                               : fmt::format("https://[{}]", host);
}

std::string CheckTarget::path_and_query(std::string_view url) {
    // A text without the https prefix is treated as having no path and yields "/".
    std::string_view rest = url.starts_with(kHttps) ? url.substr(kHttps.size()) : std::string_view();
    const auto start = rest.find_first_of("/?#");
    std::string out = start == std::string_view::npos ? std::string("/") : std::string(rest.substr(start));
    if (const auto hash = out.find('#'); hash != std::string::npos)
        out.resize(hash);
    return out.starts_with('/') ? out : "/" + out;
}

// The order of the tests decides which reason the caller sees when several apply; each one also
// guards the slicing that follows it.
base::Result<CheckTarget, OrvenError> parse_https_url(std::string_view text) {
    const auto trimmed = base::utf8::trim(text);
    if (!trimmed.starts_with(kHttps))
        return base::err(app_tools::invalid_argument("insecure_scheme", "只支持 https:// 开头的地址"));
    const auto rest = trimmed.substr(kHttps.size());
    const auto authority = rest.substr(0, authority_end(rest));
    if (authority.empty())
        return base::err(app_tools::invalid_argument("invalid_url", "地址里缺少主机名"));
    // Only the authority is searched, so an "@" in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos)
        return base::err(app_tools::invalid_argument("invalid_url", "地址里不能带用户名或密码"));
    std::string_view host;
    // Starts at 443 so that only a written port can change it; nullopt marks a written port that
    // could not be read.
    std::optional<std::uint32_t> port = 443;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']', 1);
        if (close == std::string_view::npos)
            return base::err(app_tools::invalid_argument("invalid_url", "IPv6 地址格式不对"));
        host = authority.substr(1, close - 1);
        // After "]" only ":" and a port may follow. A bare "]:" slices exactly at the end, which
        // gives an empty text that port_number refuses.
        if (close + 1 < authority.size())
            port = authority[close + 1] == ':' ? port_number(authority.substr(close + 2)) : std::nullopt;
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        // Without this test "2001:db8::1" would split at its last colon into the host "2001:db8:"
        // and port 1.
        if (authority.substr(0, colon).find(':') != std::string_view::npos)
            return base::err(app_tools::invalid_argument("invalid_url", "IPv6 地址要加方括号"));
        host = authority.substr(0, colon);
        port = port_number(authority.substr(colon + 1));
    } else {
        host = authority;
    }
    if (!port)
        return base::err(app_tools::invalid_argument("invalid_url", "端口格式不对"));
    if (*port != 443)
        return base::err(app_tools::invalid_argument("unsupported_port", "只允许 443 端口"));
    while (host.ends_with('.'))
        host.remove_suffix(1);
    // The authority was not empty, but ":443" has nothing before the colon and "..." has just lost
    // all its dots.
    if (host.empty())
        return base::err(app_tools::invalid_argument("invalid_url", "地址里缺少主机名"));
    std::string lowered;
    for (const char c : host) {
        // The cast matters where char is signed: such a byte would be negative and slip past the
        // comparison.
        if (static_cast<unsigned char>(c) >= 0x80)
            return base::err(
                app_tools::invalid_argument("invalid_url", "这个工具只接受 ASCII 域名，请用 punycode 形式"));
        lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    CheckTarget target;
    target.host = std::move(lowered);
    target.url = target.origin() + CheckTarget::path_and_query(trimmed);
    return target;
}

// Each accepted form is expanded to an absolute address and parsed again, so the port,
// user-information and host rules hold for redirects too.
base::Result<CheckTarget, OrvenError> next_target(const CheckTarget& current, std::string_view location) {
    const auto loc = base::utf8::trim(location);
    if (loc.empty())
        return base::err(app_tools::invalid_argument("invalid_url", "跳转地址为空"));
    if (loc.starts_with(kHttps))
        return parse_https_url(loc);
    if (loc.find("://") != std::string_view::npos)
        return base::err(app_tools::invalid_argument("insecure_scheme", "重定向到了非 https 地址，不跟"));
    // Must come before the single-slash test, which would otherwise take "//cdn.example/x" for a
    // path on the current host.
    if (loc.size() >= 2 && loc.starts_with("//"))
        return parse_https_url("https:" + std::string(loc));
    const auto origin = current.origin();
    const auto pq = CheckTarget::path_and_query(current.url);
    if (loc.starts_with('/'))
        return parse_https_url(origin + std::string(loc));
    // From "/a/b?x=1", "?page=2" keeps "/a/b" and replaces the query, giving "/a/b?page=2".
    if (loc.starts_with('?'))
        return parse_https_url(origin + pq.substr(0, pq.find('?')) + std::string(loc));
    // From "/a/b?x=1", "c" keeps "/a/" and gives "/a/c". pq begins with "/", so there is a slash
    // to cut after.
    return parse_https_url(origin + pq.substr(0, pq.rfind('/') + 1) + std::string(loc));
}

bool is_public_ip(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    in_addr v4{};
    // s_addr is in network byte order and the ranges are written in host order.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return !ipv4_refused(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    const auto* b = v6.s6_addr;
    const bool first80_zero = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
    if (first80_zero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
        const std::uint32_t a = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                                (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
        return !ipv4_refused(a);
    }
    // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
    if ((b[0] & 0xFE) == 0xFC)  // fc00::/7
        return false;
    // Looks at the top two bits of the second byte: 0x80 to 0xBF match, 0xC0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)  // fe80::/10
        return false;
    return b[0] != 0xFF;  // ff00::/8
}

// Repeated headers count each time; colons, spaces and line ends are not counted.
std::uint64_t header_bytes(const base::HttpHeaders& headers) {
    std::uint64_t total = 0;
    for (const auto& [name, value] : headers)
        total += name.size() + value.size();
    return total;
}

// The tests run from specific to general. Words in the message are searched before the connection
// codes, because a certificate problem can arrive under a general code.
std::string fetch_failure_text(const base::HttpError& error) {
    using base::HttpErrorCode;
    if (error.code == HttpErrorCode::timeout)
        return std::string(kTimeoutText);
    const auto lowered = base::utf8::to_ascii_lower(error.message());
    if (error.code == HttpErrorCode::tls || lowered.find("tls") != std::string::npos ||
        lowered.find("certificate") != std::string::npos || lowered.find("handshake") != std::string::npos)
        return "TLS 握手失败";
    if (error.code == HttpErrorCode::connect_failed || error.code == HttpErrorCode::proxy_failed)
        return "连接没有建立（被拒绝或不可达）";
    if (error.in_body || error.code == HttpErrorCode::receive_failed ||
        error.code == HttpErrorCode::protocol || error.code == HttpErrorCode::too_large)
        return "响应无法解析";
    return "请求失败";
}

base::Result<std::vector<std::string>, ProbeFailure> LiveHttpProbe::resolve(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    const base::CancellationToken& token) {
    auto found = base::resolve_host(host, port, timeout, token);
    if (found)
        return std::move(*found);
    // timed_out lets check tell a slow resolver from an unknown name; for other failures the text
    // names just the host.
    if (found.error().code == base::HttpErrorCode::timeout)
        return base::err(ProbeFailure{std::string(kTimeoutText), true});
    return base::err(ProbeFailure{fmt::format("解析不了 {}", host), false});
}

base::Result<ProbeResponse, ProbeFailure> LiveHttpProbe::fetch(const std::string& url,
                                                               const std::vector<std::string>& addresses,
                                                               const ProbeRoute& route,
                                                               std::chrono::milliseconds timeout,
                                                               const base::CancellationToken& token) {
    // Works on a copy, which is moved into the client below, so options_ stays as configured. Pins
    // and proxy are cleared because the route alone decides them.
    auto options = options_;
    options.pinned.clear();
    options.proxy.reset();
    // On this route addresses goes unused: the client gets the proxy's host and port and no pinned
    // entry.
    if (route.kind == ProbeRoute::Kind::Proxy) {
        auto proxy = base::parse_url(route.proxy);
        if (!proxy || !proxy->port || proxy->host.empty())
            return base::err(ProbeFailure{fmt::format(
                "代理地址不合法：{}", proxy ? std::string("缺少主机或端口") : proxy.error().message())});
        options.proxy = base::HttpProxy{base::HttpProxy::Kind::http, proxy->host, *proxy->port};
    } else {
        if (!std::string_view(url).starts_with(kHttps))
            return base::err(ProbeFailure{"只支持 https"});
        std::string_view authority = std::string_view(url).substr(kHttps.size());
        authority = authority.substr(0, authority_end(authority));
        // The host goes in without brackets or port, the same form CheckTarget::host has. With no
        // colon, find gives npos and the whole authority is taken.
        std::string_view host = authority.starts_with('[') ? authority.substr(1, authority.find(']') - 1)
                                                           : authority.substr(0, authority.find(':'));
        if (host.empty())
            return base::err(ProbeFailure{"地址里缺少主机名"});
        // Ties the name to the addresses check has judged. If the client looked the name up again,
        // it could get others that nobody judged.
        options.pinned.push_back(base::PinnedAddress{std::string(host), 443, addresses});
    }
    // timeout is what remains of the whole check, so neither connecting nor the full exchange may
    // take longer than that.
    options.connect_timeout = timeout;
    options.total_timeout = timeout;
    auto client = base::HttpClient::create(std::move(options));
    if (!client)
        return base::err(ProbeFailure{client.error().message()});
    base::HttpRequest request;
    request.url = url;
    request.headers = {{"user-agent", std::string(kUserAgent)}};
    auto stream = client->open_stream(request, token);
    if (!stream)
        return base::err(ProbeFailure{fetch_failure_text(stream.error())});
    ProbeResponse response;
    response.status = static_cast<std::uint16_t>(stream->status());
    response.header_bytes = header_bytes(stream->headers());
    response.location = visible_header(stream->headers(), "location");
    response.server = visible_header(stream->headers(), "server");
    response.cf_mitigated = visible_header(stream->headers(), "cf-mitigated");
    return response;  // the stream goes here, with its body unread
}

nlohmann::json HttpCheckTool::input_schema() const {
    // The limits are the constants check_timeout tests, so schema and check move together.
    return {{"type", "object"},
            {"properties",
             {{"url", {{"type", "string"}, {"minLength", 1}, {"maxLength", 2048}}},
              {"timeout_ms",
               {{"type", "integer"}, {"minimum", kMinCheckTimeoutMs}, {"maximum", kMaxCheckTimeoutMs}}}}},
            {"required", {"url"}},
            {"additionalProperties", false}};
}

ToolOutcome HttpCheckTool::check(const json& input, const base::CancellationToken& token) const {
    if (!input.is_object())
        return ToolOutcome::fail(app_tools::invalid_argument("invalid_argument", "参数必须是一个对象"));
    // nlohmann's default object keeps its keys sorted, so with unknown "b" and "a" the message
    // names "a".
    for (const auto& [key, value] : input.items()) {
        if (key != "url" && key != "timeout_ms")
            return ToolOutcome::fail(
                app_tools::invalid_argument("unknown_argument", fmt::format("不支持的参数 {}", key)));
    }
    const auto* url_text = text_at(input, "url");
    // A missing, non-text or blank url all become an empty string and share one message.
    const auto url = url_text ? std::string(base::utf8::trim(*url_text)) : std::string();
    if (url.empty())
        return ToolOutcome::fail(app_tools::invalid_argument("invalid_url", "缺少要检查的地址"));
    const auto timeout_ms = check_timeout(input);
    if (!timeout_ms)
        return ToolOutcome::fail(std::move(timeout_ms.error()));
    // The last of the argument checks; bad input returns before the services are asked for
    // anything.
    auto first = parse_https_url(url);
    if (!first)
        return ToolOutcome::fail(std::move(first.error()));

    CheckRun run;
    run.url = url;
    run.started = Clock::now();
    // Fixed before the status is read, so a slow status call also uses up the budget.
    const auto deadline = run.started + std::chrono::milliseconds(*timeout_ms);
    auto status = services_->runtime_status();
    if (!status)
        return ToolOutcome::fail(OrvenError::make("INTERNAL", "读不到连接状态，稍后再试"));
    // Chosen once and kept for all redirects, so a connection that changes midway does not change
    // the route.
    const ProbeRoute route = route_of(*status, run.via);
    const auto left = [&] {
        // Never negative, and rounded down: with less than a millisecond left it gives 0.
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(0));
    };

    CheckTarget target = std::move(*first);
    for (;;) {
        // Without the reset, a redirect to a name that does not resolve would report the previous
        // host's families.
        run.families.reset();
        auto resolved = probe_->resolve(target.host, 443, left(), token);
        if (!resolved) {
            const auto verdict = resolved.error().timed_out ? Verdict::Timeout : Verdict::Network;
            return outcome_of({verdict, run.result(verdict, nullptr, resolved.error().text)});
        }
        // Must come before the address test, because all_of holds for an empty list.
        if (resolved->empty())
            return outcome_of({Verdict::Network, run.result(Verdict::Network, nullptr, "解析不到这个域名")});
        if (!std::all_of(resolved->begin(), resolved->end(),
                         [](const std::string& a) { return is_public_ip(a); }))
            return ToolOutcome::fail(
                app_tools::invalid_argument("private_address", "这个地址指向本机或内网，不能访问"));
        std::vector<std::string> checked = *resolved;
        if (route.kind == ProbeRoute::Kind::Direct) {
            // Puts IPv4 first but keeps the resolver's order within each family.
            std::stable_partition(checked.begin(), checked.end(), is_ipv4);
        } else if (route.kind == ProbeRoute::Kind::Tun) {
            std::erase_if(checked, [](const std::string& a) { return !is_ipv4(a); });
            if (checked.empty()) {
                // Set by hand because the list is now empty, though the name did have IPv6
                // addresses.
                run.families = json::array({"ipv6"});
                return outcome_of(
                    {Verdict::Network, run.result(Verdict::Network, nullptr,
                                                  "TUN 模式下不接管 IPv6，这个域名只有 IPv6 地址，测不了")});
            }
        }
        // Filled before the fetch so that a failure can name them, and from the filtered list, so
        // the TUN route shows just "ipv4".
        run.families = json::array();
        if (std::any_of(checked.begin(), checked.end(), is_ipv4))
            run.families->push_back("ipv4");
        if (!std::all_of(checked.begin(), checked.end(), is_ipv4))
            run.families->push_back("ipv6");
        // Read once, so the value tested for zero is the one handed to fetch.
        const auto remaining = left();
        if (remaining.count() == 0)
            return outcome_of({Verdict::Timeout, run.result(Verdict::Timeout, nullptr, kTimeoutText)});
        auto fetched = probe_->fetch(target.url, checked, route, remaining, token);
        // Each fetch failure gets the Network verdict, even one whose text speaks of a timeout.
        if (!fetched)
            return outcome_of(
                {Verdict::Network, run.result(Verdict::Network, nullptr, fetched.error().text)});
        const ProbeResponse& response = *fetched;
        // Comes before the redirect test, so an oversized head is not followed. 65536 bytes pass,
        // 65537 do not.
        if (response.header_bytes > kMaxHeaderBytes)
            return outcome_of({Verdict::HeadersTooLarge, run.result(Verdict::HeadersTooLarge, &response,
                                                                    "响应头异常大，没有按完整响应判断")});
        if (response.status >= 300 && response.status <= 399 && response.location) {
            // Tested before counting: with five redirects already followed, a sixth ends the check
            // without another request.
            if (run.redirects == kMaxRedirects)
                return ToolOutcome::fail(app_tools::invalid_argument(
                    "invalid_url", fmt::format("跳转超过 {} 次，放弃", kMaxRedirects)));
            ++run.redirects;
            auto next = next_target(target, *response.location);
            if (!next)
                return ToolOutcome::fail(std::move(next.error()));
            // next holds its own strings, so target may be replaced while response still belongs
            // to this pass.
            target = std::move(*next);
            continue;
        }
        // Any status that gets here counts as reached, 403 or 500 as much as 200.
        return outcome_of({Verdict::Reached, run.result(Verdict::Reached, &response, "")});
    }
}

ostrel::tools::ToolResult HttpCheckTool::execute(nlohmann::json input,
                                                 const ostrel::tools::ToolContext& ctx) const {
    // The context's cancel token is passed down to both resolve and fetch.
    return app_tools::finish(ctx, "HttpCheck", check(input, ctx.cancel_token));
}

}  // namespace tolm::net_tools
