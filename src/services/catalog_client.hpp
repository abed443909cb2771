// The node-catalog client: the device registration (a device token in return) and the node list, whose
// requests carry that token as bearer. Every reply is an envelope {"ok", "data", "error", "request_id",
// "contract_version"}; errors are CatalogError values whose display text is "catalog {code}: {message}".
// The base URL may be plain http only for a loopback host; any other must be https.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"

namespace tolm::services::catalog {

inline constexpr const char* kContractVersion = "1.0.10";

struct CatalogError {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<nlohmann::json> details;

    std::string display() const { return "catalog " + code + ": " + message; }
    // "UPSTREAM_ERROR", "catalog transport: {text}", retryable.
    static CatalogError transport(std::string_view text);
};

template <class T>
using CatalogResult = base::Result<T, CatalogError>;

struct NodeQuery {
    std::optional<std::string> region;
    std::optional<std::string> cursor;
    std::optional<std::uint8_t> limit;
    std::optional<std::string> protocol;  // "vless_reality", "hysteria2" or "shadowsocks"

    // ("region", lower-cased two letters), ("protocol"), ("limit", 1..50), ("cursor"), present ones only.
    CatalogResult<std::vector<std::pair<std::string, std::string>>> to_pairs() const;
};

// The node list: "etag", "nodes" (each with "id", "name", "region", "city", "protocol", "latency_ms",
// "health_score", "tags", "updated_at"), "next_cursor", "fetched_at".
using NodeList = nlohmann::json;

struct Registration {
    std::string device_id;
    std::string device_token;
    std::string issued_at;
    std::string expires_at;
};

// The error of a reply outside 2xx: the envelope's error object when it has one, else by status (401
// DEVICE_TOKEN_INVALID, 404 NOT_FOUND, 429 RATE_LIMITED, 503 CATALOG_UNAVAILABLE, else INTERNAL).
CatalogError parse_error(int status, std::string_view body);
// Major 1, minor 0.
bool contract_compatible(std::string_view version);
// The fingerprint sent at registration: base64 of the SHA-256 of "linux|x86_64|{seed}".
std::string device_fingerprint(std::string_view seed);
// The registration body.
nlohmann::json register_request(std::string_view fingerprint);

class CatalogClient {
  public:
    // Trailing "/" removed from the base URL; nothing is sent.
    explicit CatalogClient(std::string base_url);

    const std::string& base_url() const { return base_url_; }
    void set_token(std::optional<std::string> token);
    // GET {base}/catalog/nodes with the token as bearer; the last list is kept with its "etag" and asked for
    // with If-None-Match, so that a 304 answers it again (an error when none is kept).
    CatalogResult<NodeList> list_nodes(const NodeQuery& query) const;
    // POST {base}/devices; the token is not kept here (the caller stores and sets it). A 2xx reply without a
    // token is a failure.
    CatalogResult<Registration> register_device(const nlohmann::json& request) const;

  private:
    std::optional<CatalogError> refused_base() const;
    std::optional<std::string> token() const;

    std::string base_url_;
    base::HttpClient http_;
    mutable std::mutex mu_;
    std::optional<std::string> token_;
    // The last list read and its entity tag: sent as If-None-Match, answered again on a 304.
    mutable std::mutex cache_mu_;
    mutable std::optional<NodeList> cached_;
};

}  // namespace tolm::services::catalog
