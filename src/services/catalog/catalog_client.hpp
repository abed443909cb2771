// The node-catalog client: the device registration (a device token in return) and the node list, whose
// requests carry that token as bearer and the last list's entity tag, so that an unchanged list comes back
// as an empty 304 and is served from the copy kept here. Every reply is an envelope {"ok", "data", "error",
// "request_id", "contract_version"} read strictly into the records below; errors are CatalogError values
// whose display text is "catalog {code}: {message}". The base URL may be plain http only for a loopback host;
// any other must be https. The client never retries, logs or registers again by itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"

namespace tolm::base {
class JsonNode;
struct JsonError;
}  // namespace tolm::base

namespace tolm::services::catalog {

inline constexpr const char* kContractVersion = "1.0.10";
inline constexpr const char* kAppVersion = "1.1.5";

struct CatalogError {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<nlohmann::json> details;
    std::optional<std::string> request_id;

    static CatalogError make(std::string code, std::string message, bool retryable);
    // "UPSTREAM_ERROR", "catalog transport: {error}", retryable, no details, no request id.
    static CatalogError transport(const base::HttpError& error);
    // The same error with its details replaced.
    CatalogError with_details(nlohmann::json details) &&;
    std::string display() const { return "catalog " + code + ": " + message; }
};

template <class T>
using CatalogResult = base::Result<T, CatalogError>;

// ---- wire records ----

enum class NodeProtocol { VlessReality, Hysteria2, Shadowsocks };
// "vless_reality", "hysteria2", "shadowsocks".
std::string_view protocol_name(NodeProtocol protocol);
std::optional<NodeProtocol> protocol_from_name(std::string_view name);

struct NodeSummary {
    std::string id;
    std::string name;
    std::string region;
    std::string city;
    NodeProtocol protocol = NodeProtocol::Shadowsocks;
    std::optional<std::uint32_t> latency_ms;
    double health_score = 0;
    std::vector<std::string> tags;
    std::string updated_at;

    // All nine members ("latency_ms" null when none).
    nlohmann::json to_json() const;
};

struct NodeListResponse {
    std::string etag;
    std::vector<NodeSummary> nodes;
    std::optional<std::string> next_cursor;
    std::string fetched_at;
};

struct ApiErrorBody {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<nlohmann::json> details;
};

struct RegisterDeviceResponse {
    std::string device_id;
    std::string device_token;
    std::string issued_at;
    std::string expires_at;
};

// The registration body, written compact in this order.
struct RegisterDeviceRequest {
    std::string contract_version;
    std::string platform;
    std::string arch;
    std::string app_version;
    std::string device_fingerprint;

    static RegisterDeviceRequest make(std::string fingerprint);
    std::string to_text() const;
};

template <class T>
struct Envelope {
    std::string contract_version;
    bool ok = false;
    std::string request_id;
    std::optional<T> data;
    std::optional<ApiErrorBody> error;
};

// Readers of the records above under the catalog's reading rules (a member twice, of the wrong type or a
// required one missing makes the whole body unreadable; unknown members are skipped).
base::Result<Envelope<NodeListResponse>, base::JsonError> read_list_envelope(std::string_view body);
base::Result<Envelope<RegisterDeviceResponse>, base::JsonError> read_registration_envelope(
    std::string_view body);

// ---- the client ----

struct NodeQuery {
    std::optional<std::string> region;
    std::optional<std::string> cursor;
    std::optional<std::uint8_t> limit;
    std::optional<NodeProtocol> protocol;

    // ("region", lower-cased two letters), ("protocol"), ("limit", 1..50), ("cursor"), present ones only.
    CatalogResult<std::vector<std::pair<std::string, std::string>>> to_pairs() const;
};

// The error of a reply outside 2xx: the envelope's error object when it has one, else by status (401
// DEVICE_TOKEN_INVALID, 404 NOT_FOUND, 429 RATE_LIMITED, 503 CATALOG_UNAVAILABLE, 502 INTERNAL retryable,
// else INTERNAL).
CatalogError parse_error(int status, std::string_view body);
// Major 1, minor 0; `major_minor` reads the first two parts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> major_minor(std::string_view version);
bool contract_compatible(std::string_view version);
// ("linux", "x86_64").
std::pair<std::string_view, std::string_view> host_platform();
// URL-safe base64 without padding of the SHA-256 of "{platform}|{arch}|{seed}".
std::string device_fingerprint(std::string_view seed);
// A random UUID version 4.
std::string request_id();

class CatalogClient {
  public:
    // Trailing "/" removed from the base URL; nothing is sent.
    explicit CatalogClient(std::string base_url);

    const std::string& base_url() const { return base_url_; }
    void set_token(std::optional<std::string> token);
    // GET {base}/catalog/nodes with the token as bearer and the kept entity tag as If-None-Match; a 304
    // answers the kept list with a new "fetched_at" (NOT_MODIFIED when none is kept).
    CatalogResult<NodeListResponse> list_nodes(const NodeQuery& query) const;
    // POST {base}/devices; the token is not kept here (the caller stores and sets it).
    CatalogResult<RegisterDeviceResponse> register_device(const RegisterDeviceRequest& request) const;

  private:
    struct Cache {
        std::string tag;
        NodeListResponse list;
    };
    // The list exchange: nothing for "not modified", else the list and the reply's ETag.
    CatalogResult<std::optional<std::pair<NodeListResponse, std::optional<std::string>>>> fetch(
        const std::vector<std::pair<std::string, std::string>>& pairs,
        const std::optional<std::string>& tag) const;
    std::optional<CatalogError> refused_base() const;
    std::optional<std::string> token() const;

    std::string base_url_;
    base::HttpClient http_;
    mutable std::mutex token_mu_;
    std::optional<std::string> token_;
    mutable std::mutex cache_mu_;
    mutable std::optional<Cache> cache_;
};

}  // namespace tolm::services::catalog
