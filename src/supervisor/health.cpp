#include "src/supervisor/health.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/supervisor/manager.hpp"

namespace tolm::runtime {
namespace {

using base::err;
using base::HttpClient;
using base::HttpClientOptions;
using base::HttpError;
using base::HttpRequest;
using base::HttpStream;
using base::Result;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kHealthLog = "tolm_lib::runtime::health";

constexpr auto kConnectionsTimeout = 2000ms;
constexpr auto kDelayRequestTimeout = 6000ms;
constexpr auto kProbeTimeout = 5000ms;
// How long sing-box itself may take over a delay test, well inside the request's own time-out.
constexpr std::string_view kDelayTestTimeoutMs = "3000";
// The probes follow redirects as an ordinary client would.
constexpr int kProbeMaxRedirects = 10;

// Caps on what an answer may hold. The connection list grows with open connections, so it gets room for
// tens of thousands of them; the rest are a few bytes.
constexpr std::uint64_t kSmallBodyCap = 1 << 20;
constexpr std::uint64_t kConnectionsBodyCap = 64ull << 20;
constexpr std::uint64_t kIpBodyCap = 64 << 10;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// "500 Internal Server Error"; the bare number for a code without a standard phrase.
std::string status_text(int status) {
    std::string_view phrase = base::http_reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

Result<std::string, HttpError> read_body(HttpStream& stream) {
    std::string out;
    for (;;) {
        auto piece = stream.next_chunk();
        if (!piece)
            return err(piece.error());
        if (piece->kind == base::StreamRead::Kind::end)
            return out;
        out += piece->bytes;
    }
}

HttpRequest api_request(std::string url, const std::string& secret, std::chrono::milliseconds timeout,
                        std::uint64_t body_cap) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer " + secret}};
    r.total_timeout = timeout;
    r.max_body_bytes = body_cap;
    return r;
}

HttpClientOptions probe_options() {
    HttpClientOptions o;
    o.total_timeout = kProbeTimeout;
    return o;
}

HttpRequest probe_request(const std::string& url, std::optional<std::uint64_t> body_cap) {
    HttpRequest r;
    r.url = url;
    r.redirects = base::RedirectPolicy{kProbeMaxRedirects, {}};
    r.max_body_bytes = body_cap;
    return r;
}

// The client of a probe that goes through the local mixed port. `invalid` and `broken` start the two
// failure texts ("invalid probe proxy", "probe client").
Result<HttpClient, RuntimeError> proxied_client(std::uint16_t mixed_port, std::string_view invalid,
                                                std::string_view broken) {
    std::string proxy_url = fmt::format("http://127.0.0.1:{}", mixed_port);
    if (mixed_port == 0)
        return err(RuntimeError::clash(fmt::format("{}: {}: the port must not be 0", invalid, proxy_url)));
    HttpClientOptions o = probe_options();
    o.proxy = base::HttpProxy{base::HttpProxy::Kind::http, "127.0.0.1", mixed_port, true};
    auto client = HttpClient::create(std::move(o));
    if (!client)
        return err(RuntimeError::clash(fmt::format("{}: {}", broken, client.error().message())));
    return std::move(client).value();
}

Result<HttpClient, RuntimeError> direct_client(std::string_view broken) {
    auto client = HttpClient::create(probe_options());
    if (!client)
        return err(RuntimeError::clash(fmt::format("{}: {}", broken, client.error().message())));
    return std::move(client).value();
}

// The shared steps of the two IP lookups; `who` is "exit" or "direct".
Result<std::optional<std::string>, RuntimeError> ip_lookup(const HttpClient& client, const std::string& url,
                                                           std::string_view who,
                                                           const base::CancellationToken& cancel) {
    auto stream = client.open_stream(probe_request(url, kIpBodyCap), cancel);
    if (!stream)
        return err(RuntimeError::clash(fmt::format("{} ip probe: {}", who, stream.error().message())));
    if (!is_success(stream->status()))
        return err(RuntimeError::clash(
            fmt::format("{} ip probe returned HTTP {}", who, status_text(stream->status()))));
    auto body = read_body(*stream);
    if (!body)
        return err(RuntimeError::clash(fmt::format("{} ip probe body: {}", who, body.error().message())));
    return parse_exit_ip(base::utf8::lossy(*body));
}

std::string invalid_type(std::string_view key, const json& v, std::string_view expected) {
    return fmt::format("invalid type for `{}`: {}, expected {}", key, base::json_type_name(v), expected);
}

Result<json, std::string> parse_object(std::string_view body, std::string_view what) {
    auto doc = base::parse_json(body);
    if (!doc)
        return err(doc.error().to_string());
    if (!doc->is_object())
        return err(fmt::format("invalid type: {}, expected {}", base::json_type_name(*doc), what));
    return std::move(doc).value();
}

// Canonical IPv6 text: lower-case hex, the first longest run of two or more zero groups as "::", and the
// IPv4-mapped range in its dotted form.
std::string format_ipv6(const std::array<unsigned char, 16>& b) {
    std::array<unsigned, 8> w{};
    for (int i = 0; i < 8; ++i)
        w[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
    if (mapped)
        return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0)
            ++j;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        out += fmt::format("{:x}", w[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_exit_ip(std::string_view body) {
    std::string_view text = base::utf8::trim(body);
    // inet_pton reads a C string: an embedded NUL would hide whatever follows it.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string s(text);
    std::array<unsigned char, 16> raw{};
    if (s.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, s.c_str(), raw.data()) != 1)
            return std::nullopt;
        return fmt::format("{}.{}.{}.{}", raw[0], raw[1], raw[2], raw[3]);
    }
    if (inet_pton(AF_INET6, s.c_str(), raw.data()) != 1)
        return std::nullopt;
    return format_ipv6(raw);
}

// ---- answers ---------------------------------------------------------------------------------------------

Result<VersionInfo, std::string> VersionInfo::parse(std::string_view body) {
    auto doc = parse_object(body, "struct VersionInfo");
    if (!doc)
        return err(doc.error());
    VersionInfo info;
    if (auto it = doc->find("version"); it != doc->end()) {
        if (!it->is_string())
            return err(invalid_type("version", *it, "a string"));
        info.version = it->get<std::string>();
    }
    for (auto [key, field] : {std::pair{"premium", &info.premium}, std::pair{"meta", &info.meta}}) {
        if (auto it = doc->find(key); it != doc->end()) {
            if (!it->is_boolean())
                return err(invalid_type(key, *it, "a boolean"));
            *field = it->get<bool>();
        }
    }
    return info;
}

Result<ConnectionsResponse, std::string> ConnectionsResponse::parse(std::string_view body) {
    auto doc = parse_object(body, "struct ConnectionsResponse");
    if (!doc)
        return err(doc.error());
    ConnectionsResponse r;
    for (auto [key, field] :
         {std::pair{"uploadTotal", &r.upload_total}, std::pair{"downloadTotal", &r.download_total}}) {
        auto it = doc->find(key);
        if (it == doc->end() || it->is_null())
            continue;
        if (!it->is_number_unsigned())
            return err(invalid_type(key, *it, "u64"));
        *field = it->get<std::uint64_t>();
    }
    if (auto it = doc->find("connections"); it != doc->end() && !it->is_null()) {
        if (!it->is_array())
            return err(invalid_type("connections", *it, "a sequence"));
        r.connections = it->get<std::vector<json>>();
    }
    return r;
}

std::optional<ConnectionSample> ConnectionsResponse::into_sample() && {
    if (!upload_total || !download_total)
        return std::nullopt;
    ConnectionSample s;
    s.upload_total = *upload_total;
    s.download_total = *download_total;
    if (connections) {
        // More open connections than a u32 holds cannot happen on one machine; saturate rather than wrap.
        s.connections = static_cast<std::uint32_t>(
            std::min<std::size_t>(connections->size(), std::numeric_limits<std::uint32_t>::max()));
    }
    return s;
}

std::string DelayError::display() const {
    return kind == DelayErrorKind::NotFound ? std::string("proxy not found in the running config") : message;
}

// ---- ClashApi --------------------------------------------------------------------------------------------

ClashApi::ClashApi(std::string address, std::string secret, std::optional<std::string> delay_test_url)
    : base_("http://" + std::move(address)),
      secret_(std::move(secret)),
      delay_test_url_(delay_test_url ? std::move(*delay_test_url)
                                     : fmt::format("http://{}/generate_204", kDefaultConnectivityCheckHost)) {
    // The API is on loopback: never through a proxy (the default), and each request brings its own time-out.
    HttpClientOptions o;
    o.total_timeout = 0ms;
    auto client = HttpClient::create(o);
    client_ = client ? std::move(client).value() : HttpClient();
}

Result<VersionInfo, RuntimeError> ClashApi::version(const base::CancellationToken& cancel) const {
    auto stream =
        client_.open_stream(api_request(base_ + "/version", secret_, timeout_, kSmallBodyCap), cancel);
    if (!stream)
        return err(RuntimeError::clash("GET /version: " + stream.error().message()));
    if (!is_success(stream->status()))
        return err(RuntimeError::clash("GET /version returned HTTP " + status_text(stream->status())));
    auto body = read_body(*stream);
    if (!body)
        return err(RuntimeError::clash("GET /version body: " + body.error().message()));
    auto info = VersionInfo::parse(*body);
    if (!info)
        return err(RuntimeError::clash("GET /version body: " + info.error()));
    return std::move(info).value();
}

bool ClashApi::healthy(const base::CancellationToken& cancel) const {
    return version(cancel).ok();
}

Result<std::uint64_t, DelayError> ClashApi::delay(std::string_view name,
                                                  const base::CancellationToken& cancel) const {
    // The tag is encoded as one path segment so that no tag can reach another endpoint or add query terms.
    std::string url = fmt::format("{}/proxies/{}/delay?timeout={}&url={}", base_, base::percent_encode(name),
                                  kDelayTestTimeoutMs, base::percent_encode(delay_test_url_));
    auto stream = client_.open_stream(
        api_request(std::move(url), secret_, kDelayRequestTimeout, kSmallBodyCap), cancel);
    if (!stream)
        return err(
            DelayError::other(fmt::format("GET /proxies/{}/delay: {}", name, stream.error().message())));
    const int status = stream->status();
    // A body that cannot be read still leaves the status to go by.
    auto raw = read_body(*stream);
    std::string body = raw ? base::utf8::lossy(*raw) : std::string();
    if (status == 404)
        return err(DelayError::not_found());
    if (!is_success(status))
        return err(DelayError::other(fmt::format("GET /proxies/{}/delay returned HTTP {}: {}", name,
                                                 status_text(status), base::utf8::truncate(body, 200))));
    base::JsonParseOptions options;
    options.duplicates = base::DuplicateKeys::LastWins;
    auto doc = base::parse_json(body, options);
    if (!doc)
        return err(DelayError::other("delay response is not valid JSON"));
    if (!doc->is_object())
        return err(DelayError::other("delay response missing delay"));
    auto it = doc->find("delay");
    if (it == doc->end() || !it->is_number_unsigned())
        return err(DelayError::other("delay response missing delay"));
    return it->get<std::uint64_t>();
}

Result<std::optional<ConnectionSample>, RuntimeError> ClashApi::connection_sample(
    const base::CancellationToken& cancel) const {
    auto stream = client_.open_stream(
        api_request(base_ + "/connections", secret_, kConnectionsTimeout, kConnectionsBodyCap), cancel);
    if (!stream)
        return err(RuntimeError::clash("GET /connections: " + stream.error().message()));
    if (!is_success(stream->status()))
        return err(RuntimeError::clash("GET /connections returned HTTP " + status_text(stream->status())));
    auto body = read_body(*stream);
    if (!body)
        return err(RuntimeError::clash("GET /connections body: " + body.error().message()));
    auto parsed = ConnectionsResponse::parse(*body);
    if (!parsed)
        return err(RuntimeError::clash("GET /connections body: " + parsed.error()));
    return std::move(parsed).value().into_sample();
}

// ---- probes ----------------------------------------------------------------------------------------------

Result<DataPlaneProbe, RuntimeError> DataPlaneProbe::create(std::string url, std::uint16_t mixed_port) {
    auto client = proxied_client(mixed_port, "invalid probe proxy", "probe client");
    if (!client)
        return err(client.error());
    return DataPlaneProbe(std::move(url), std::move(client).value());
}

Result<DataPlaneProbe, RuntimeError> DataPlaneProbe::direct(std::string url) {
    auto client = direct_client("probe client");
    if (!client)
        return err(client.error());
    return DataPlaneProbe(std::move(url), std::move(client).value());
}

bool DataPlaneProbe::ok(const base::CancellationToken& cancel) const {
    // Only the final status counts; the body is never read (dropping the stream abandons it).
    auto stream = client_.open_stream(probe_request(url_, std::nullopt), cancel);
    if (!stream)
        return false;
    return stream->status() >= 200 && stream->status() <= 399;
}

Result<ExitIpProbe, RuntimeError> ExitIpProbe::create(std::string url, std::uint16_t mixed_port) {
    auto client = proxied_client(mixed_port, "invalid exit ip proxy", "exit ip client");
    if (!client)
        return err(client.error());
    return ExitIpProbe(std::move(url), std::move(client).value());
}

Result<std::optional<std::string>, RuntimeError> ExitIpProbe::check(
    const base::CancellationToken& cancel) const {
    return ip_lookup(client_, url_, "exit", cancel);
}

Result<DirectIpProbe, RuntimeError> DirectIpProbe::create(std::string url) {
    auto client = direct_client("direct ip client");
    if (!client)
        return err(client.error());
    return DirectIpProbe(std::move(url), std::move(client).value());
}

Result<std::optional<std::string>, RuntimeError> DirectIpProbe::check(
    const base::CancellationToken& cancel) const {
    return ip_lookup(client_, url_, "direct", cancel);
}

// ---- the supervisor's latency and health figures ---------------------------------------------------------

void probe_latency(const std::shared_ptr<RuntimeManager>& manager, StartPlan plan, std::uint64_t generation,
                   const base::CancellationToken& cancel) {
    if (!plan.node_id)
        return;
    const std::string tag = "node-" + *plan.node_id;
    ClashApi api(plan.controller, plan.secret, manager->config.connectivity_check_url);
    auto measured = api.delay(tag, cancel);
    std::optional<std::uint64_t> value;
    if (measured)
        value = *measured;
    else
        base::log::debug(kHealthLog, "节点延迟测试失败（{}）：{}", tag, measured.error().display());

    {
        auto inner = manager->inner.lock();
        // A late answer for an earlier launch, or for a node that has since been switched, changes nothing.
        const bool current = inner->generation == generation && is_serving(inner->state) && inner->plan &&
                             inner->plan->node_id == plan.node_id;
        if (!current)
            return;
        inner->node_latency_ms = value;
    }
    emit_health(*manager);
}

void emit_health(RuntimeManager& manager) {
    RuntimeHealthChangedPayload payload;
    {
        auto inner = manager.inner.lock();
        payload.health = inner->health;
        if (is_serving(inner->state)) {
            payload.traffic = inner->traffic;
            payload.connections = inner->connections;
            payload.node_latency_ms = inner->node_latency_ms;
            if (inner->health.exit_ip)
                payload.latency_ms = inner->latency_ms;
        }
    }
    payload.contract_version = kEventContractVersion;
    payload.emitted_at = now_iso();
    manager.emit(RuntimeEvent::health_changed(std::move(payload)));
}

}  // namespace tolm::runtime
