// HttpCheck: does one public HTTPS address open right now, by the road the user's own traffic takes (the
// running core's mixed port in proxy mode, the tunnel in TUN mode, else direct)? It reads only the response
// head, follows at most five redirects itself, and refuses any name that resolves to a local, private or
// special address. The network work sits behind HttpProbe; LiveHttpProbe is the application's, over base's
// HTTP client and the system resolver. CheckTarget parsing and the address rules are pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/http.hpp"
#include "base/result.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::net_tools {

inline constexpr std::uint32_t kDefaultCheckTimeoutMs = 8'000;
inline constexpr std::uint32_t kMinCheckTimeoutMs = 1'000;
inline constexpr std::uint32_t kMaxCheckTimeoutMs = 15'000;
inline constexpr std::size_t kMaxRedirects = 5;
inline constexpr std::uint64_t kMaxHeaderBytes = 65'536;

// One fetch target: always HTTPS on port 443, no user information, no fragment.
struct CheckTarget {
    std::string url;   // origin + path-and-query
    std::string host;  // lower-case, no trailing dots; an IPv6 literal without its brackets
    std::uint16_t port = 443;

    // "https://host" or "https://[host]" for a host holding ':'.
    std::string origin() const;
    // The path and query of an address text ("/" when it has none), without the fragment.
    static std::string path_and_query(std::string_view url);
};

base::Result<CheckTarget, app_tools::envelope::OrvenError> parse_https_url(std::string_view text);
// The target a Location value leads to from `current`; only https, absolute, scheme-relative or relative.
base::Result<CheckTarget, app_tools::envelope::OrvenError> next_target(const CheckTarget& current,
                                                                       std::string_view location);
// False for local, private and special addresses (IPv4-carrying IPv6 forms judged by their IPv4 address) and
// for a text that is no IP address.
bool is_public_ip(std::string_view address);

// How a request leaves the computer.
struct ProbeRoute {
    enum class Kind { Direct, Tun, Proxy };
    Kind kind = Kind::Direct;
    std::string proxy;  // Proxy only: "http://127.0.0.1:<port>"
};

// The head of one response.
struct ProbeResponse {
    std::uint16_t status = 0;
    // Names and values of every header line, in bytes; the status line is not counted.
    std::uint64_t header_bytes = 0;
    // First values made only of visible ASCII and tabs; otherwise none.
    std::optional<std::string> location;
    std::optional<std::string> server;
    std::optional<std::string> cf_mitigated;
};

// A failure text for the model; `timed_out` marks a resolution that used up its time.
struct ProbeFailure {
    std::string text;
    bool timed_out = false;
};

class HttpProbe {
  public:
    virtual ~HttpProbe() = default;
    // The addresses of the name in the resolver's order, within `timeout`.
    virtual base::Result<std::vector<std::string>, ProbeFailure> resolve(
        const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
        const base::CancellationToken& token) = 0;
    // The head of a GET of `url`, connecting only to `addresses` on the Direct and Tun routes.
    virtual base::Result<ProbeResponse, ProbeFailure> fetch(const std::string& url,
                                                            const std::vector<std::string>& addresses,
                                                            const ProbeRoute& route,
                                                            std::chrono::milliseconds timeout,
                                                            const base::CancellationToken& token) = 0;
};

// Stateless: every fetch builds its own client from the options given here (the trusted CAs among them; the
// route decides the proxy and the pinned addresses).
class LiveHttpProbe final : public HttpProbe {
  public:
    explicit LiveHttpProbe(base::HttpClientOptions options = {}) : options_(std::move(options)) {}
    base::Result<std::vector<std::string>, ProbeFailure> resolve(
        const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
        const base::CancellationToken& token) override;
    base::Result<ProbeResponse, ProbeFailure> fetch(const std::string& url,
                                                    const std::vector<std::string>& addresses,
                                                    const ProbeRoute& route,
                                                    std::chrono::milliseconds timeout,
                                                    const base::CancellationToken& token) override;

  private:
    base::HttpClientOptions options_;
};

// The counted size of a response head (every value of every header: name and value bytes).
std::uint64_t header_bytes(const base::HttpHeaders& headers);
// The failure text of a fetch error.
std::string fetch_failure_text(const base::HttpError& error);

class HttpCheckTool final : public app_tools::AppTool {
  public:
    HttpCheckTool(std::shared_ptr<HttpProbe> probe, std::shared_ptr<services::VpnToolServices> services)
        : AppTool("HttpCheck"), probe_(std::move(probe)), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

    // The outcome of one check (what execute hands to the envelope).
    app_tools::envelope::ToolOutcome check(const nlohmann::json& input,
                                           const base::CancellationToken& token) const;

  private:
    std::shared_ptr<HttpProbe> probe_;
    std::shared_ptr<services::VpnToolServices> services_;
};

}  // namespace tolm::net_tools
