// The control-plane HTTP client: one JSON call to the backend over HTTPS under the access token that
// auth::ensure_access hands out (asked once more after a 401, naming the refused token), the reply capped at
// 1 MiB and read as UTF-8, every failure a CpError with one warning line, and the reachability record
// written on every exchange. No system proxy is ever used and no redirect is followed. The base URL and CA
// file come from the process's client settings (start-up leaves them empty: the built-in origin and the
// system's authorities; tests point them at a loopback server). A ControlPlane is cheap; callers build one
// per operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/result.hpp"
#include "src/control_plane/error.hpp"

namespace tolm::control_plane {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr const char* kClientTarget = "tolm_lib::control_plane::client";

// Where calls go: the one seam of every control-plane request.
struct ClientSettings {
    // The backend origin ("https://host[:port]"); nothing: the environment in force (env::current()).
    std::optional<std::string> base_url;
    // A PEM file of trusted authorities in place of the system's.
    std::optional<std::string> ca_file;
};

// Replaces the process's settings (tests).
void configure(ClientSettings settings);
ClientSettings client_settings();
// The base URL in force: the configured one, else that of env::current().
std::string base_url();

template <class T>
using CpResult = base::Result<T, CpError>;

// Transport options that never take the system's proxy settings; `proxy` is used when given, and only then.
base::HttpClientOptions builder(std::optional<base::HttpProxy> proxy = std::nullopt);
// A client from `builder` without a proxy, bounding every whole request (connection to last body byte) by
// `timeout`, and keeping its connections in `pool` when one is given; "INTERNAL" "创建控制面客户端失败：{}"
// when it cannot be built (an unreadable CA file).
CpResult<base::HttpClient> http_client(std::chrono::milliseconds timeout,
                                       std::shared_ptr<base::HttpConnectionPool> pool = nullptr);

// The path cut before its first "?" or "#".
std::string_view log_path(std::string_view path);
// The transport error's own text without the URL, "-" when blank.
std::string source_chain(const base::HttpError& error);
// CpError::network of the failure with "transport": true in its details.
CpError transport_error(const base::HttpError& error);
// One warning line "控制面请求失败 op={} method={} path={} kind={} status={} reason={} retryable={}
// detail={}" (path through log_path, "-" for no status).
void warn_failure(std::string_view op, std::string_view method, std::string_view path, std::string_view kind,
                  std::optional<int> status, bool retryable, std::string_view reason,
                  std::string_view detail);
// The warning of a call that got no reply, its kind ("dns", "tls", "timeout", "connect" or "other") read
// from the error.
void warn_transport(std::string_view op, std::string_view method, std::string_view path,
                    const base::HttpError& error);

// One reply as it came: the status and the body text.
struct CpReply {
    std::uint16_t status = 0;
    std::string body;
};

// A 2xx body as its JSON value (empty or blank: null; not JSON: "控制面响应格式不正确"), any other status
// as from_response; failures logged by warn_failure with op "api".
CpResult<nlohmann::json> decode_logged(std::string_view method, std::string_view path, std::uint16_t status,
                                       std::string_view body);

class ControlPlane {
  public:
    ControlPlane(std::string base_url, base::HttpClient client);

    // The base URL in force and a client from http_client(timeout, pool).
    static CpResult<ControlPlane> current(std::chrono::milliseconds timeout = kDefaultTimeout,
                                          std::shared_ptr<base::HttpConnectionPool> pool = nullptr);

    // `path` begins with "/" and may carry a query.
    CpResult<nlohmann::json> get(std::string_view path) const;
    CpResult<nlohmann::json> post(std::string_view path, std::optional<nlohmann::json> body = std::nullopt,
                                  std::optional<std::string> idempotency_key = std::nullopt) const;
    CpResult<nlohmann::json> patch(std::string_view path, nlohmann::json body) const;
    CpResult<nlohmann::json> post_with_timeout(std::string_view path, std::optional<nlohmann::json> body,
                                               std::optional<std::string> idempotency_key,
                                               std::chrono::milliseconds timeout) const;
    CpResult<nlohmann::json> request(std::string_view method, std::string_view path,
                                     std::optional<nlohmann::json> body,
                                     std::optional<std::string> idempotency_key) const;
    // An authenticated call: the access token of ensure_access, and after a 401 exactly one more exchange
    // with the token ensure_access gives when told the refused one. `timeout` replaces the client's.
    CpResult<nlohmann::json> request_with_timeout(std::string_view method, std::string_view path,
                                                  std::optional<nlohmann::json> body,
                                                  std::optional<std::string> idempotency_key,
                                                  std::optional<std::chrono::milliseconds> timeout) const;
    // One exchange, the status not judged; no Authorization header without a token.
    CpResult<CpReply> send(std::string_view method, std::string_view path,
                           const std::optional<nlohmann::json>& body,
                           const std::optional<std::string>& idempotency_key,
                           const std::optional<std::string>& bearer_token,
                           std::optional<std::chrono::milliseconds> timeout) const;

    // Exchanges sent from now on are abandoned when `cancel` fires (the caller's long operation was).
    ControlPlane& with_cancel(base::CancellationToken cancel);

    // The base URL with its trailing "/" removed.
    const std::string& base_url() const { return base_; }
    const base::HttpClient& client() const { return client_; }

  private:
    std::string base_;
    base::HttpClient client_;
    base::CancellationToken cancel_ = base::CancellationToken::none();
};

// `base` without its trailing "/" characters, followed by `path`.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace tolm::control_plane
