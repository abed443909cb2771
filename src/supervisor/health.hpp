// Asking a running sing-box about itself and about the network behind it: a small client of its
// Clash-compatible API (version as the liveness check, the delay test of one outbound, the traffic and
// connection totals) and three probes that do not involve the API (fetching a 204 page through the local
// mixed port or directly, and reading the public address with and without the proxy).
//
// Every call blocks the calling task until its own time-out passes (1 s for the version, 2 s for the
// connections, 6 s for a delay test, 5 s for a probe) or the token fires; nothing here retries. Clients are
// cheap values; each request opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/http.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime {

class RuntimeManager;
struct StartPlan;

// The answer of GET /version. Only a successful parse matters to the callers.
struct VersionInfo {
    std::string version;
    bool premium = false;
    bool meta = false;

    // A JSON object; absent keys take the defaults, other keys are ignored. The error is the decoding text.
    static base::Result<VersionInfo, std::string> parse(std::string_view body);
};

struct ConnectionSample {
    std::optional<std::uint32_t> connections;  // absent when the answer had no "connections" array
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
};

// The answer of GET /connections. A null counts as absent; a negative or fractional total is a parse error.
struct ConnectionsResponse {
    std::optional<std::uint64_t> upload_total;
    std::optional<std::uint64_t> download_total;
    std::optional<std::vector<nlohmann::json>> connections;

    static base::Result<ConnectionsResponse, std::string> parse(std::string_view body);
    // No sample unless both totals are present.
    std::optional<ConnectionSample> into_sample() &&;
};

enum class DelayErrorKind { NotFound, Other };

// A failed delay test. Kept apart from RuntimeError: "not found" means the running configuration has no such
// outbound, which callers treat differently from a transport failure.
struct DelayError {
    DelayErrorKind kind = DelayErrorKind::Other;
    std::string message;  // Other only

    static DelayError not_found() { return {DelayErrorKind::NotFound, {}}; }
    static DelayError other(std::string m) { return {DelayErrorKind::Other, std::move(m)}; }
    // "proxy not found in the running config", or the message unchanged.
    std::string display() const;
};

// A client of one sing-box's Clash API. `address` is the controller's host and port exactly as configured
// ("127.0.0.1:9090"); `secret` goes out as a bearer token on every request. `delay_test_url` is the page the
// core fetches for a delay test (the connectivity-check setting, RuntimeConfig::connectivity_check_url).
// Never goes through a proxy and never follows a redirect.
class ClashApi {
  public:
    // Without a `delay_test_url`, the default connectivity-check page.
    ClashApi(std::string address, std::string secret,
             std::optional<std::string> delay_test_url = std::nullopt);

    const std::string& base() const { return base_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Errors are RuntimeError::Clash with "GET /version: ...", "GET /version returned HTTP ..." or
    // "GET /version body: ...".
    base::Result<VersionInfo, RuntimeError> version(
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;
    // True exactly when version() succeeds.
    bool healthy(const base::CancellationToken& cancel = base::CancellationToken::none()) const;
    // The delay of the outbound tagged `name`, in milliseconds, as the core measured it (the core gives up
    // after 3 s, the request after 6 s). A 404 is NotFound whatever the body says.
    base::Result<std::uint64_t, DelayError> delay(
        std::string_view name, const base::CancellationToken& cancel = base::CancellationToken::none()) const;
    // Traffic totals and the open-connection count; nothing when the answer lacks a total.
    base::Result<std::optional<ConnectionSample>, RuntimeError> connection_sample(
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

  private:
    std::string base_;
    std::string secret_;
    std::string delay_test_url_;
    std::chrono::milliseconds timeout_{1000};
    base::HttpClient client_;
};

// Can `url` be fetched: through the local mixed port (new) or with no proxy at all (direct, for TUN mode,
// where the tunnel captures traffic without a proxy setting). Any final status from 200 to 399 counts.
class DataPlaneProbe {
  public:
    // Errors: "invalid probe proxy: ..." (a port that cannot be a proxy), "probe client: ...".
    static base::Result<DataPlaneProbe, RuntimeError> create(std::string url, std::uint16_t mixed_port);
    static base::Result<DataPlaneProbe, RuntimeError> direct(std::string url);

    const std::string& url() const { return url_; }
    // Every failure, a time-out after 5 s included, is false.
    bool ok(const base::CancellationToken& cancel = base::CancellationToken::none()) const;

  private:
    DataPlaneProbe(std::string url, base::HttpClient client)
        : url_(std::move(url)), client_(std::move(client)) {}
    std::string url_;
    base::HttpClient client_;
};

// The public address traffic leaves from when it goes through the local mixed port, read from an IP-echo
// page that answers with the caller's address as plain text.
class ExitIpProbe {
  public:
    // Errors: "invalid exit ip proxy: ...", "exit ip client: ...".
    static base::Result<ExitIpProbe, RuntimeError> create(std::string url, std::uint16_t mixed_port);

    const std::string& url() const { return url_; }
    // The address in canonical form; nothing when the page answered something that is not an address.
    // Errors: "exit ip probe: ...", "exit ip probe returned HTTP ...", "exit ip probe body: ...".
    base::Result<std::optional<std::string>, RuntimeError> check(
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

  private:
    ExitIpProbe(std::string url, base::HttpClient client)
        : url_(std::move(url)), client_(std::move(client)) {}
    std::string url_;
    base::HttpClient client_;
};

// The computer's public address without any proxy.
class DirectIpProbe {
  public:
    // Errors: "direct ip client: ...".
    static base::Result<DirectIpProbe, RuntimeError> create(std::string url);

    const std::string& url() const { return url_; }
    // As ExitIpProbe::check, with "direct ip probe" in the texts.
    base::Result<std::optional<std::string>, RuntimeError> check(
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

  private:
    DirectIpProbe(std::string url, base::HttpClient client)
        : url_(std::move(url)), client_(std::move(client)) {}
    std::string url_;
    base::HttpClient client_;
};

// The IPv4 (dotted decimal) or IPv6 address that `body` holds once Unicode white space is trimmed from both
// ends, in canonical text form (IPv6 compressed, lower case). Nothing for anything else: host names, ports,
// brackets, zones, an empty body.
std::optional<std::string> parse_exit_ip(std::string_view body);

// Measures the delay of the plan's node ("node-" + node_id) through its Clash API and stores it as the node
// latency, then publishes the health, but only while the launch that asked is still the current one: same
// run generation, running or degraded, same node. A failed measurement clears the stored value. Does nothing
// for a plan without a node. Holds no lock during the request; run it as a task of its own.
void probe_latency(const std::shared_ptr<RuntimeManager>& manager, StartPlan plan, std::uint64_t generation,
                   const base::CancellationToken& cancel = base::CancellationToken::none());

// Publishes the current health snapshot with the traffic, connection and latency figures as one
// "runtime-health-changed" event. The figures are sent only while the core serves (running or degraded), and
// the exit-address latency only while the exit address is known; otherwise they are null.
void emit_health(RuntimeManager& manager);

}  // namespace tolm::runtime
