#include "src/services/catalog_client.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"

namespace tolm::services::catalog {

namespace {

using nlohmann::json;

constexpr std::uint64_t kListBodyLimit = 524'288;
constexpr std::uint64_t kRegistrationBodyLimit = 65'536;
constexpr auto kRequestTime = std::chrono::seconds(5);

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

std::string form_encode(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

CatalogError plain(std::string code, std::string message) {
    return CatalogError{std::move(code), std::move(message), false, std::nullopt};
}

// The error object of an envelope.
CatalogError from_error_object(const json& error) {
    return CatalogError{error.value("code", "INTERNAL"), error.value("message", ""),
                        error.value("retryable", false),
                        error.contains("details") ? std::optional(error["details"]) : std::nullopt};
}

// The envelope's "data" after the checks every reply gets; `check_contract` for the list.
CatalogResult<json> envelope_data(std::string_view body, bool check_contract) {
    const json envelope = json::parse(body, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object())
        return base::err(plain("INTERNAL", "malformed response: not a JSON object"));
    if (check_contract) {
        if (!envelope.value("ok", false)) {
            const json error = envelope.value("error", json());
            if (!error.is_object())
                return base::err(plain("INTERNAL", "catalog returned ok=false"));
            return base::err(from_error_object(error));
        }
        const std::string version = envelope.value("contract_version", "");
        if (!version.empty() && !contract_compatible(version))
            return base::err(
                CatalogError{"UNSUPPORTED_CONTRACT_VERSION",
                             fmt::format("server speaks {}, client speaks {}", version, kContractVersion),
                             false, json{{"client_version", kContractVersion}, {"server_version", version}}});
    }
    const json data = envelope.value("data", json());
    if (data.is_null())
        return base::err(plain("INTERNAL", "response has no data"));
    return data;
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

}  // namespace

CatalogError CatalogError::transport(std::string_view text) {
    return CatalogError{"UPSTREAM_ERROR", fmt::format("catalog transport: {}", text), true, std::nullopt};
}

CatalogResult<std::vector<std::pair<std::string, std::string>>> NodeQuery::to_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (region) {
        const std::string code = base::utf8::to_ascii_lower(base::utf8::trim(*region));
        if (code.size() != 2 || code[0] < 'a' || code[0] > 'z' || code[1] < 'a' || code[1] > 'z')
            return base::err(plain("INVALID_ARGUMENT", "region must be a lowercase ISO 3166-1 alpha-2 code"));
        pairs.emplace_back("region", code);
    }
    if (protocol)
        pairs.emplace_back("protocol", *protocol);
    if (limit) {
        if (*limit == 0 || *limit > 50)
            return base::err(plain("INVALID_ARGUMENT", "limit must be between 1 and 50"));
        pairs.emplace_back("limit", std::to_string(*limit));
    }
    if (cursor)
        pairs.emplace_back("cursor", *cursor);
    return pairs;
}

CatalogError parse_error(int status, std::string_view body) {
    const json envelope = json::parse(body, nullptr, false);
    if (envelope.is_object() && envelope.contains("error") && envelope["error"].is_object())
        return from_error_object(envelope["error"]);
    std::string code = "INTERNAL";
    bool retryable = status == 502;
    if (status == 401)
        code = "DEVICE_TOKEN_INVALID";
    else if (status == 404)
        code = "NOT_FOUND";
    else if (status == 429)
        code = "RATE_LIMITED", retryable = true;
    else if (status == 503)
        code = "CATALOG_UNAVAILABLE", retryable = true;
    const auto phrase = base::http_reason_phrase(status);
    return CatalogError{std::move(code),
                        fmt::format("catalog returned HTTP {} {}", status,
                                    phrase.empty() ? std::string_view("<unknown status code>") : phrase),
                        retryable, std::nullopt};
}

bool contract_compatible(std::string_view version) {
    const auto theirs = major_minor(version);
    return theirs && theirs == major_minor(kContractVersion);
}

std::string device_fingerprint(std::string_view seed) {
    const auto digest = base::sha256(fmt::format("linux|x86_64|{}", seed));
    return base::base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

json register_request(std::string_view fingerprint) {
    return json{{"contract_version", kContractVersion},
                {"platform", "linux"},
                {"arch", "x86_64"},
                {"app_version", "1.1.5"},
                {"device_fingerprint", fingerprint}};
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
    std::lock_guard lock(mu_);
    token_ = std::move(token);
}

std::optional<std::string> CatalogClient::token() const {
    std::lock_guard lock(mu_);
    return token_;
}

std::optional<CatalogError> CatalogClient::refused_base() const {
    auto url = base::parse_url(base_url_);
    if (!url)
        return plain("INVALID_ARGUMENT",
                     fmt::format("catalog base URL is not a URL: {}", url.error().message()));
    if (url->scheme == "https" || (url->scheme == "http" && loopback_host(url->host)))
        return std::nullopt;
    return plain("INVALID_ARGUMENT", "catalog base URL must use https (plain http only on loopback)");
}

CatalogResult<NodeList> CatalogClient::list_nodes(const NodeQuery& query) const {
    auto pairs = query.to_pairs();
    if (!pairs)
        return base::err(std::move(pairs.error()));
    if (auto refused = refused_base())
        return base::err(std::move(*refused));
    base::HttpRequest request;
    request.url = base_url_ + "/catalog/nodes";
    for (std::size_t i = 0; i < pairs->size(); ++i)
        request.url += fmt::format("{}{}={}", i == 0 ? '?' : '&', form_encode((*pairs)[i].first),
                                   form_encode((*pairs)[i].second));
    request.headers = {
        {"Accept", "application/json"}, {"X-Request-Id", base::uuid_v4()}, {"User-Agent", "tolm/1.1.5"}};
    if (auto bearer = token())
        request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    {
        std::lock_guard lock(cache_mu_);
        if (cached_) {
            const auto etag = cached_->find("etag");
            if (etag != cached_->end() && etag->is_string())
                request.headers.emplace_back("If-None-Match", "\"" + etag->get<std::string>() + "\"");
        }
    }
    request.max_body_bytes = kListBodyLimit;
    auto response = http_.send(request);
    if (!response) {
        if (response.error().code == base::HttpErrorCode::too_large)
            return base::err(plain("PAYLOAD_TOO_LARGE", "response exceeds 512 KB"));
        return base::err(CatalogError::transport(response.error().message()));
    }
    if (response->status == 304) {
        std::lock_guard lock(cache_mu_);
        if (!cached_)
            return base::err(plain("INTERNAL", "304 without a cached node list"));
        return *cached_;
    }
    if (response->status < 200 || response->status > 299)
        return base::err(parse_error(response->status, response->body));
    auto list = envelope_data(response->body, true);
    if (list) {
        std::lock_guard lock(cache_mu_);
        cached_ = *list;
    }
    return list;
}

CatalogResult<Registration> CatalogClient::register_device(const json& body) const {
    if (auto refused = refused_base())
        return base::err(std::move(*refused));
    base::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + "/devices";
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Request-Id", base::uuid_v4()},
                       {"User-Agent", "tolm/1.1.5"}};
    request.body = body.dump();
    request.max_body_bytes = kRegistrationBodyLimit;
    auto response = http_.send(request);
    if (!response)
        return base::err(CatalogError::transport(response.error().message()));
    if (response->status < 200 || response->status > 299)
        return base::err(parse_error(response->status, response->body));
    auto data = envelope_data(response->body, false);
    if (!data)
        return base::err(std::move(data.error()));
    Registration r{data->value("device_id", ""), data->value("device_token", ""),
                   data->value("issued_at", ""), data->value("expires_at", "")};
    // A reply that grants nothing usable is no registration.
    if (base::utf8::trim(r.device_token).empty())
        return base::err(plain("INTERNAL", "registration reply has no device token"));
    return r;
}

}  // namespace tolm::services::catalog
