// The public fetcher: downloads one document from an address a user or a remote list supplied (subscription
// links, the community list, the free-node document, import links). Such addresses are not trusted, so only
// HTTPS to public addresses is allowed: the host is checked when it is an IP literal and every address it
// resolves to is checked too, the connection goes to the checked address alone, at most 3 redirects are
// followed and each one is checked again, and the body is capped while it arrives. Never uses a proxy.
// Every failure is one Chinese text that callers show or log unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace tolm::public_http {

struct PublicResponse {
    std::uint16_t status = 0;         // a 2xx code, or 304
    std::optional<std::string> etag;  // visible ASCII only
    std::string body;                 // empty for 304
};

// Which resolved or literal addresses a fetch may reach, and how names are resolved. Production code passes
// nothing and gets is_public_ip with the system resolver. Tests that serve from loopback inject a policy
// here; no setting or environment variable can widen it.
struct FetchOptions {
    std::function<bool(std::string_view ip)> address_allowed;
    // Host, port, time limit; gives IP texts or the resolver's error text.
    std::function<base::Result<std::vector<std::string>, std::string>(const std::string&, std::uint16_t,
                                                                      std::chrono::milliseconds)>
        resolver;
    std::optional<std::string> ca_file;  // trusted CAs in place of the system's
    // Bounds each request (connect to last body byte) and, separately, each name look-up.
    std::chrono::milliseconds time_limit{10'000};
};

inline constexpr int kMaxRedirects = 3;
inline constexpr std::string_view kAccept = "application/json, text/plain;q=0.9, */*;q=0.1";

// GET `url`; If-None-Match with `etag` on the first request only; a body above `max_body_bytes` fails.
base::Result<PublicResponse, std::string> get(
    std::string_view url, const std::optional<std::string>& etag, std::uint64_t max_body_bytes,
    const base::CancellationToken& cancel = base::CancellationToken::none());
base::Result<PublicResponse, std::string> get(
    std::string_view url, const std::optional<std::string>& etag, std::uint64_t max_body_bytes,
    const FetchOptions& options, const base::CancellationToken& cancel = base::CancellationToken::none());

bool is_public_v4(const std::array<std::uint8_t, 4>& ip);
bool is_public_v6(const std::array<std::uint8_t, 16>& ip);
// An IPv4 or IPv6 literal (no brackets); false for anything that is not one.
bool is_public_ip(std::string_view ip);

struct Decision {
    enum class Kind { NotModified, Redirect, Success, Failure };
    Kind kind = Kind::Failure;
    std::string location;  // Redirect
    std::string error;     // Failure: "重定向缺少 Location" or "远程返回 HTTP {}"
};
Decision decide(int status, const std::optional<std::string>& location);

}  // namespace tolm::public_http
