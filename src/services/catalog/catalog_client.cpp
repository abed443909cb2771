#include "src/services/catalog/catalog_client.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/percent.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tolm::services::catalog {

namespace {

using nlohmann::json;

constexpr std::uint64_t kListBodyLimit = 524'288;
// Registration replies are tiny; the cap only keeps a misbehaving service from filling memory.
constexpr std::uint64_t kRegistrationBodyLimit = 65'536;
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr const char* kUserAgent = "tolm/1.1.5";

constexpr base::JsonEnumName<NodeProtocol> kProtocols[] = {{"vless_reality", NodeProtocol::VlessReality},
                                                           {"hysteria2", NodeProtocol::Hysteria2},
                                                           {"shadowsocks", NodeProtocol::Shadowsocks}};

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

CatalogError malformed(const base::JsonError& error) {
    return CatalogError::make("INTERNAL", "malformed response: " + error.to_string(), false);
}

// The reply's entity tag: visible ASCII (and tabs) only, its surrounding double quotes dropped.
std::optional<std::string> entity_tag(const base::HttpResponse& response) {
    const auto header = response.header("ETag");
    if (!header)
        return std::nullopt;
    for (const char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    std::string_view tag = *header;
    while (!tag.empty() && tag.front() == '"')
        tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"')
        tag.remove_suffix(1);
    return std::string(tag);
}

std::string if_none_match(const std::string& tag) {
    return !tag.empty() && tag.front() == '"' ? tag : "\"" + tag + "\"";
}

template <class T>
base::Result<Envelope<T>, base::JsonError> read_envelope(std::string_view body) {
    return base::json_from_text<Envelope<T>>(body);
}

std::optional<std::uint32_t> part_number(std::string_view part) {
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    if (part.empty() || part.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFF'FFFFull)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

base::JsonStatus json_read(const base::JsonNode& node, NodeProtocol& out) {
    return base::json_read_enum(node, out, kProtocols);
}

base::JsonStatus json_read(const base::JsonNode& node, NodeSummary& n) {
    return base::JsonRecord("NodeSummary")
        .no_array_form()
        .required("id", n.id)
        .required("name", n.name)
        .required("region", n.region)
        .required("city", n.city)
        .required("protocol", n.protocol)
        .optional("latency_ms", n.latency_ms)
        .defaulted("health_score", n.health_score)
        .defaulted("tags", n.tags)
        .defaulted("updated_at", n.updated_at)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, NodeListResponse& l) {
    return base::JsonRecord("NodeListResponse")
        .no_array_form()
        .required("etag", l.etag)
        .required("nodes", l.nodes)
        .optional("next_cursor", l.next_cursor)
        .defaulted("fetched_at", l.fetched_at)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, ApiErrorBody& e) {
    return base::JsonRecord("ApiErrorBody")
        .no_array_form()
        .required("code", e.code)
        .defaulted("message", e.message)
        .defaulted("retryable", e.retryable)
        .optional("details", e.details)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, RegisterDeviceResponse& r) {
    return base::JsonRecord("RegisterDeviceResponse")
        .no_array_form()
        .required("device_id", r.device_id)
        .required("device_token", r.device_token)
        .defaulted("issued_at", r.issued_at)
        .defaulted("expires_at", r.expires_at)
        .read(node);
}

template <class T>
base::JsonStatus json_read(const base::JsonNode& node, Envelope<T>& e) {
    return base::JsonRecord("Envelope")
        .no_array_form()
        .defaulted("contract_version", e.contract_version)
        .defaulted("ok", e.ok)
        .defaulted("request_id", e.request_id)
        .optional("data", e.data)
        .optional("error", e.error)
        .read(node);
}

base::Result<Envelope<NodeListResponse>, base::JsonError> read_list_envelope(std::string_view body) {
    return read_envelope<NodeListResponse>(body);
}

base::Result<Envelope<RegisterDeviceResponse>, base::JsonError> read_registration_envelope(
    std::string_view body) {
    return read_envelope<RegisterDeviceResponse>(body);
}

std::string_view protocol_name(NodeProtocol protocol) {
    for (const auto& entry : kProtocols)
        if (entry.value == protocol)
            return entry.name;
    return "shadowsocks";
}

std::optional<NodeProtocol> protocol_from_name(std::string_view name) {
    for (const auto& entry : kProtocols)
        if (entry.name == name)
            return entry.value;
    return std::nullopt;
}

json NodeSummary::to_json() const {
    return json{{"id", id},
                {"name", name},
                {"region", region},
                {"city", city},
                {"protocol", protocol_name(protocol)},
                {"latency_ms", latency_ms ? json(*latency_ms) : json()},
                {"health_score", health_score},
                {"tags", tags},
                {"updated_at", updated_at}};
}

RegisterDeviceRequest RegisterDeviceRequest::make(std::string fingerprint) {
    const auto [platform, arch] = host_platform();
    return RegisterDeviceRequest{kContractVersion, std::string(platform), std::string(arch), kAppVersion,
                                 std::move(fingerprint)};
}

std::string RegisterDeviceRequest::to_text() const {
    return nlohmann::ordered_json{{"contract_version", contract_version},
                                  {"platform", platform},
                                  {"arch", arch},
                                  {"app_version", app_version},
                                  {"device_fingerprint", device_fingerprint}}
        .dump();
}

CatalogError CatalogError::make(std::string code, std::string message, bool retryable) {
    return CatalogError{std::move(code), std::move(message), retryable, std::nullopt, std::nullopt};
}

CatalogError CatalogError::transport(const base::HttpError& error) {
    return make("UPSTREAM_ERROR", "catalog transport: " + error.message(), true);
}

CatalogError CatalogError::with_details(json value) && {
    details = std::move(value);
    return std::move(*this);
}

CatalogResult<std::vector<std::pair<std::string, std::string>>> NodeQuery::to_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (region) {
        const std::string code = base::utf8::to_ascii_lower(base::utf8::trim(*region));
        if (code.size() != 2 || code[0] < 'a' || code[0] > 'z' || code[1] < 'a' || code[1] > 'z')
            return base::err(CatalogError::make("INVALID_ARGUMENT",
                                                "region must be a lowercase ISO 3166-1 alpha-2 code", false));
        pairs.emplace_back("region", code);
    }
    if (protocol)
        pairs.emplace_back("protocol", protocol_name(*protocol));
    if (limit) {
        if (*limit == 0 || *limit > 50)
            return base::err(CatalogError::make("INVALID_ARGUMENT", "limit must be between 1 and 50", false));
        pairs.emplace_back("limit", std::to_string(*limit));
    }
    if (cursor)
        pairs.emplace_back("cursor", *cursor);
    return pairs;
}

CatalogError parse_error(int status, std::string_view body) {
    if (auto envelope = read_envelope<json>(body); envelope && envelope->error) {
        CatalogError error{envelope->error->code, envelope->error->message, envelope->error->retryable,
                           envelope->error->details, envelope->request_id};
        return error;
    }
    std::string code = "INTERNAL";
    bool retryable = status == 502;
    if (status == 401) {
        code = "DEVICE_TOKEN_INVALID";
    } else if (status == 404) {
        code = "NOT_FOUND";
    } else if (status == 429) {
        code = "RATE_LIMITED";
        retryable = true;
    } else if (status == 503) {
        code = "CATALOG_UNAVAILABLE";
        retryable = true;
    }
    const auto phrase = base::http_reason_phrase(status);
    return CatalogError::make(
        std::move(code),
        fmt::format("catalog returned HTTP {} {}", status,
                    phrase.empty() ? std::string_view("<unknown status code>") : phrase),
        retryable);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> major_minor(std::string_view version) {
    version = base::utf8::trim(version);
    const auto dot = version.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto rest = version.substr(dot + 1);
    const auto major = part_number(version.substr(0, dot));
    const auto minor = part_number(rest.substr(0, rest.find('.')));
    if (!major || !minor)
        return std::nullopt;
    return std::pair(*major, *minor);
}

bool contract_compatible(std::string_view version) {
    const auto theirs = major_minor(version);
    return theirs && theirs == major_minor(kContractVersion);
}

std::pair<std::string_view, std::string_view> host_platform() {
    return {"linux", "x86_64"};
}

std::string device_fingerprint(std::string_view seed) {
    const auto [platform, arch] = host_platform();
    const auto digest = base::sha256(fmt::format("{}|{}|{}", platform, arch, seed));
    return base::base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size()),
                                base::base64::Alphabet::UrlSafe, false);
}

std::string request_id() {
    return base::uuid_v4();
}

CatalogClient::CatalogClient(std::string base_url) : base_url_(std::move(base_url)) {
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
    base::HttpClientOptions options;
    options.total_timeout = kRequestTime;
    if (auto client = base::HttpClient::create(options))
        http_ = std::move(*client);
}

void CatalogClient::set_token(std::optional<std::string> token) {
    std::lock_guard lock(token_mu_);
    token_ = std::move(token);
}

std::optional<std::string> CatalogClient::token() const {
    std::lock_guard lock(token_mu_);
    return token_;
}

std::optional<CatalogError> CatalogClient::refused_base() const {
    auto url = base::parse_url(base_url_);
    if (!url)
        return CatalogError::make("INVALID_ARGUMENT",
                                  fmt::format("catalog base URL is not a URL: {}", url.error().message()),
                                  false);
    if (url->scheme == "https" || (url->scheme == "http" && loopback_host(url->host)))
        return std::nullopt;
    return CatalogError::make("INVALID_ARGUMENT",
                              "catalog base URL must use https (plain http only on loopback)", false);
}

CatalogResult<std::optional<std::pair<NodeListResponse, std::optional<std::string>>>> CatalogClient::fetch(
    const std::vector<std::pair<std::string, std::string>>& pairs,
    const std::optional<std::string>& tag) const {
    base::HttpRequest request;
    request.url = base_url_ + "/catalog/nodes";
    for (std::size_t i = 0; i < pairs.size(); ++i)
        request.url += fmt::format("{}{}={}", i == 0 ? '?' : '&', base::form_urlencode(pairs[i].first),
                                   base::form_urlencode(pairs[i].second));
    request.headers = {
        {"Accept", "application/json"}, {"X-Request-Id", request_id()}, {"User-Agent", kUserAgent}};
    if (auto bearer = token())
        request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    if (tag)
        request.headers.emplace_back("If-None-Match", if_none_match(*tag));
    request.max_body_bytes = kListBodyLimit;
    auto response = http_.send(request);
    if (!response) {
        if (response.error().code == base::HttpErrorCode::too_large)
            return base::err(CatalogError::make("PAYLOAD_TOO_LARGE", "response exceeds 512 KB", false));
        return base::err(CatalogError::transport(response.error()));
    }
    if (response->status == 304)
        return std::nullopt;
    const auto reply_tag = entity_tag(*response);
    if (response->status < 200 || response->status > 299)
        return base::err(parse_error(response->status, response->body));
    auto envelope = read_list_envelope(response->body);
    if (!envelope)
        return base::err(malformed(envelope.error()));
    if (!envelope->ok) {
        const auto& e = envelope->error;
        return base::err(CatalogError{e ? e->code : "INTERNAL", e ? e->message : "catalog returned ok=false",
                                      e && e->retryable, e ? e->details : std::nullopt,
                                      envelope->request_id});
    }
    const std::string& version = envelope->contract_version;
    if (!version.empty() && !contract_compatible(version)) {
        CatalogError error = CatalogError::make(
            "UNSUPPORTED_CONTRACT_VERSION",
            fmt::format("server speaks {}, client speaks {}", version, kContractVersion), false);
        error.request_id = envelope->request_id;
        return base::err(std::move(error).with_details(
            json{{"client_version", kContractVersion}, {"server_version", version}}));
    }
    if (!envelope->data)
        return base::err(CatalogError::make("INTERNAL", "response has no data", false));
    return std::optional(std::pair(std::move(*envelope->data), reply_tag));
}

CatalogResult<NodeListResponse> CatalogClient::list_nodes(const NodeQuery& query) const {
    auto pairs = query.to_pairs();
    if (!pairs)
        return base::err(std::move(pairs.error()));
    if (auto refused = refused_base())
        return base::err(std::move(*refused));
    std::optional<Cache> kept;
    {
        std::lock_guard lock(cache_mu_);
        kept = cache_;
    }
    auto fetched = fetch(*pairs, kept ? std::optional(kept->tag) : std::nullopt);
    if (!fetched)
        return base::err(std::move(fetched.error()));
    if (!*fetched) {
        if (!kept)
            return base::err(CatalogError::make("NOT_MODIFIED", "server returned 304 with no cache", false));
        NodeListResponse list = std::move(kept->list);
        list.fetched_at = base::format_rfc3339_ms(base::now_ms());
        std::lock_guard lock(cache_mu_);
        cache_ = Cache{list.etag, list};
        return list;
    }
    auto& [list, header_tag] = **fetched;
    std::string tag = !list.etag.empty() ? list.etag : header_tag.value_or("");
    {
        std::lock_guard lock(cache_mu_);
        cache_ = Cache{std::move(tag), list};
    }
    return std::move(list);
}

CatalogResult<RegisterDeviceResponse> CatalogClient::register_device(
    const RegisterDeviceRequest& body) const {
    if (auto refused = refused_base())
        return base::err(std::move(*refused));
    base::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + "/devices";
    request.headers = {
        {"Content-Type", "application/json"}, {"X-Request-Id", request_id()}, {"User-Agent", kUserAgent}};
    request.body = body.to_text();
    request.max_body_bytes = kRegistrationBodyLimit;
    auto response = http_.send(request);
    if (!response)
        return base::err(CatalogError::transport(response.error()));
    if (response->status < 200 || response->status > 299)
        return base::err(parse_error(response->status, response->body));
    auto envelope = read_registration_envelope(response->body);
    if (!envelope)
        return base::err(malformed(envelope.error()));
    if (!envelope->data)
        return base::err(CatalogError::make("INTERNAL", "response has no data", false));
    // A reply that grants nothing usable is no registration.
    if (base::utf8::trim(envelope->data->device_token).empty())
        return base::err(CatalogError::make("INTERNAL", "registration reply has no device token", false));
    return std::move(*envelope->data);
}

}  // namespace tolm::services::catalog
