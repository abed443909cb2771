// The control-plane HTTP client: one JSON call to the backend over HTTPS, the base URL and the user's bearer
// token taken from the process's client settings, the reply capped at 1 MiB and every failure turned into a
// CpError. No system proxy is ever used. Settings are filled once by start-up (tests point them at a
// loopback server); a ControlPlane is cheap, and callers build one per operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/control_plane/error.hpp"

namespace tolm::control_plane {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr const char* kClientTarget = "tolm_lib::control_plane::client";

// Where calls go and what they carry.
struct ClientSettings {
    // The backend origin ("https://host[:port]"); nothing: the environment in force (env::current()).
    std::optional<std::string> base_url;
    // A PEM file of trusted authorities in place of the system's.
    std::optional<std::string> ca_file;
    // The user's access token when one is held; asked once per call. Empty: no token.
    std::function<std::optional<std::string>()> bearer_token;
};

// Replaces the process's settings (start-up, tests).
void configure(ClientSettings settings);
ClientSettings client_settings();

template <class T>
using CpResult = base::Result<T, CpError>;

class ControlPlane {
  public:
    // A client over the process's settings with `timeout` for each call; "INTERNAL" when the transport
    // cannot be built (an unreadable CA file).
    static CpResult<ControlPlane> current(std::chrono::milliseconds timeout = kDefaultTimeout);
    static CpResult<ControlPlane> with(const ClientSettings& settings,
                                       std::chrono::milliseconds timeout = kDefaultTimeout);

    // `path` begins with "/" and is joined to the base URL with its trailing "/" removed. Replies of 2xx
    // decode to their JSON value (an empty or blank body to null); other statuses to from_response.
    CpResult<nlohmann::json> get(std::string_view path) const;
    CpResult<nlohmann::json> post(std::string_view path, std::optional<nlohmann::json> body = std::nullopt,
                                  std::optional<std::string> idempotency_key = std::nullopt) const;
    CpResult<nlohmann::json> post_with_timeout(std::string_view path, std::optional<nlohmann::json> body,
                                               std::optional<std::string> idempotency_key,
                                               std::chrono::milliseconds timeout) const;
    CpResult<nlohmann::json> request(std::string_view method, std::string_view path,
                                     std::optional<nlohmann::json> body,
                                     std::optional<std::string> idempotency_key,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    const std::string& base_url() const;

    struct Impl;

  private:
    explicit ControlPlane(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace tolm::control_plane
