// The only code that reads or changes the system proxy: it drives the `networksetup` command (the system's
// own on a Mac, the stand-in of platform/networksetup here) to list the enabled network services, read their
// web, secure-web and SOCKS proxy settings, point all three at a local endpoint and write saved settings
// back. MacPayload is the snapshot the application keeps to give the settings back. Every call blocks until
// its networksetup runs end. Where the tool takes a batch of commands ("-batch") an operation's steps go in
// one run instead of one run per step; the only state kept is whether it does and the service names it
// listed last (a guess that lets a listing and the readings share a run). Errors are plain texts; callers
// wrap them.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tolm::proxy_shared::macos_wire {

inline constexpr const char* kLogTarget = "tolm_lib::proxy::macos_wire";

// Always handled in this order.
enum class ProxyKind { Http, Https, Socks };
inline constexpr ProxyKind kKinds[] = {ProxyKind::Http, ProxyKind::Https, ProxyKind::Socks};

struct KindVerbs {
    std::string_view read;     // "-getwebproxy"
    std::string_view set;      // "-setwebproxy"
    std::string_view toggle;   // "-setwebproxystate"
    std::string_view key;      // "http"
    std::string_view display;  // "HTTP 代理"
};
const KindVerbs& verbs(ProxyKind kind);

// One proxy setting of one service; port 0 when networksetup shows no usable port.
struct Setting {
    bool enabled = false;
    std::string server;
    std::uint16_t port = 0;
    bool operator==(const Setting&) const = default;
};

struct ServiceState {
    std::string service;  // exactly as networksetup lists it
    Setting http;
    Setting https;
    Setting socks;
    const Setting& get(ProxyKind kind) const;
    Setting& get(ProxyKind kind);
    bool operator==(const ServiceState&) const = default;
};

// The snapshot of all services, in the order networksetup listed them (may be empty).
struct MacPayload {
    std::vector<ServiceState> services;
    bool operator==(const MacPayload&) const = default;
};

// Readers: every key required, unknown keys skipped, a repeated key or a wrong type refused, and the array
// form (field values in declaration order) accepted.
base::JsonStatus json_read(const base::JsonNode& node, Setting& out);
base::JsonStatus json_read(const base::JsonNode& node, ServiceState& out);
base::JsonStatus json_read(const base::JsonNode& node, MacPayload& out);

// The payload as a generic JSON value (keys sorted when written out), and back.
nlohmann::json to_json(const MacPayload& payload);
base::Result<MacPayload, base::JsonError> payload_from_json(const nlohmann::json& value);

// "{server}:{port}", nothing added.
std::string endpoint_text(std::string_view server, std::uint16_t port);

// The time limit of one networksetup run (15 s); tests shorten it.
inline constexpr std::chrono::milliseconds kDefaultRunTimeout{15000};
void set_run_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds run_timeout();

using Error = std::string;
template <class T>
using WireResult = base::Result<T, Error>;

// One networksetup run with these arguments (the first is the verb); its trimmed standard output.
WireResult<std::string> run(const std::vector<std::string>& args);

// Runs `commands` (argument lists, verb first) in order and stops at the first that fails: the trimmed
// standard output of each command that succeeded, and the failing one's error, as run() words it. One run of
// the tool where it takes a batch, else one run per command.
struct Batch {
    std::vector<std::string> outputs;
    std::optional<Error> error;
};
Batch run_batch(const std::vector<std::vector<std::string>>& commands);
// Forgets what run_batch learnt about the tool (tests that swap the tool).
void forget_tool();
// Takes the services of a snapshot as those the next listing will name, for a process that has listed none
// yet: the listing and the readings then share one run. Anything that does not read changes nothing.
void expect_services(const nlohmann::json& payload);

WireResult<std::vector<std::string>> list_services();
WireResult<Setting> read(const std::string& service, ProxyKind kind);
WireResult<void> set_endpoint(const std::string& service, ProxyKind kind, const std::string& server,
                              std::uint16_t port);
// Puts one saved setting back; the switch always ends in the saved state.
WireResult<void> restore_one(const std::string& service, ProxyKind kind, const Setting& saved);

// Snapshot of every enabled service.
WireResult<nlohmann::json> capture();
// Points every enabled service's three kinds at 127.0.0.1:port (a listing, then the settings). No roll-back.
WireResult<void> apply(std::uint16_t port);
// Writes a snapshot back; stops at the first failure.
WireResult<void> restore(const nlohmann::json& payload);

// restore() followed by a reading of every enabled service (active_endpoints()), in one run of the tool
// where it takes a batch.
struct Withdrawal {
    std::optional<Error> restore_error;  // the restore failed (nothing was read)
    std::optional<Error> read_error;     // restored, but the reading after it failed
    std::vector<std::string> active;     // the endpoints in use after the restore
};
Withdrawal withdraw(const nlohmann::json& payload);
// The first enabled setting with a non-zero port, as endpoint text.
WireResult<std::optional<std::string>> current();
// Every enabled setting with a non-zero port, by service then kind; not de-duplicated.
WireResult<std::vector<std::string>> active_endpoints();
// The first enabled setting with a non-zero port of a snapshot; none for anything that does not read.
std::optional<std::string> original_endpoint(const nlohmann::json& payload);
// The snapshot with every setting whose address is one of `endpoints` (endpoint texts) read as no proxy: off,
// no server, port 0. What the application pointed a service at itself is never a setting of the user's to
// give back. A snapshot that does not read comes back as it is; nothing is run.
nlohmann::json forget_endpoints(const nlohmann::json& payload, const std::vector<std::string>& endpoints);

// The parsers behind list_services and read.
std::vector<std::string> parse_service_list(std::string_view output);
Setting parse_setting(std::string_view output);

}  // namespace tolm::proxy_shared::macos_wire
