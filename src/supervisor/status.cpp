/*
 * Maps the supervisor's enums to and from their wire words, fills in status records and event
 * payloads, and writes them as JSON. The word tables near the top serve both directions: to_string
 * indexes them by enumerator value, the parse functions search them, and the JSON overloads for
 * enums go through to_string. The record overloads build on these and on one another, so
 * converting a state-changed payload also converts its snapshot and the health inside it. Times
 * written here come from now_iso, apart from those a caller passes in. The functions keep no state
 * between calls.
 */
#include "src/supervisor/status.hpp"

#include <array>
#include <utility>

#include "base/json_optional.hpp"
#include "base/time.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime {

namespace {

// The position of a word is the numeric value of its enumerator, so this order must follow
// RuntimeState: Degraded is 3 and reads "degraded". A new enumerator needs its word at the same
// place and a larger array size.
constexpr std::array<std::string_view, 7> kStateWords = {"idle",       "starting", "running", "degraded",
                                                         "restarting", "stopping", "failed"};
constexpr std::array<std::string_view, 2> kModeWords = {"system_proxy", "tun"};
// Indexed by RuntimeEventKind in the same way: HealthFail is 3, GiveUp is 8.
constexpr std::array<std::string_view, 9> kEventWords = {"start_req",   "process_ready", "health_ok",
                                                         "health_fail", "crash",         "stop_req",
                                                         "restart_req", "stopped",       "give_up"};
constexpr std::array<std::string_view, 2> kFallbackWords = {"occupied", "unavailable"};

// The result points into a string literal, so it stays valid for the whole run and callers may
// keep it.
template <class E, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
    // The unsigned cast turns a negative value into a huge one, so the single bound check below
    // covers both ends.
    auto i = static_cast<std::size_t>(value);
    return i < N ? words[i] : std::string_view("unknown");
}

// The reverse of word_of: the index of the matching word becomes the enumerator. The match is
// exact and case-sensitive. E occurs only in the return type, so callers have to name it.
// "unknown" is in none of the tables and therefore does not parse back.
template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(RuntimeState s) {
    return word_of(kStateWords, s);
}
std::string debug_name(RuntimeState s) {
    std::string word(to_string(s));
    if (!word.empty())
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}
std::string_view to_string(RuntimeMode m) {
    return word_of(kModeWords, m);
}
std::string_view to_string(RuntimeEventKind k) {
    return word_of(kEventWords, k);
}
std::string_view to_string(PortFallbackReason r) {
    return word_of(kFallbackWords, r);
}

std::optional<RuntimeState> parse_runtime_state(std::string_view text) {
    return parse_word<RuntimeState>(kStateWords, text);
}
std::optional<RuntimeMode> parse_runtime_mode(std::string_view text) {
    return parse_word<RuntimeMode>(kModeWords, text);
}
std::optional<RuntimeEventKind> parse_runtime_event_kind(std::string_view text) {
    return parse_word<RuntimeEventKind>(kEventWords, text);
}
std::optional<PortFallbackReason> parse_port_fallback_reason(std::string_view text) {
    return parse_word<PortFallbackReason>(kFallbackWords, text);
}

bool is_active(RuntimeState s) {
    // There is no default case, so a compiler that checks enum switches can point out an
    // enumerator not listed here. The return after the switch handles values outside the
    // enumeration.
    switch (s) {
        case RuntimeState::Starting:
        case RuntimeState::Running:
        case RuntimeState::Degraded:
        case RuntimeState::Restarting:
        case RuntimeState::Stopping:
            return true;
        case RuntimeState::Idle:
        case RuntimeState::Failed:
            return false;
    }
    return false;
}

// Narrower than is_active: Starting, Restarting and Stopping are active but not serving.
bool is_serving(RuntimeState s) {
    return s == RuntimeState::Running || s == RuntimeState::Degraded;
}

std::string now_iso() {
    return base::format_rfc3339_ms(base::now_ms());
}

HealthSnapshot HealthSnapshot::make_default() {
    // The remaining fields keep their initialisers, so process and clash_api start false while
    // data_plane starts true.
    HealthSnapshot h;
    h.checked_at = now_iso();
    return h;
}

RuntimeErrorInfo RuntimeErrorInfo::make(std::string code, std::string message) {
    RuntimeErrorInfo e;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

RuntimeErrorInfo RuntimeErrorInfo::from_error(const RuntimeError& error) {
    // Only code and text are taken over; retryable stays false and details stay null whatever the
    // error was.
    return make(error.code(), error.display());
}

RuntimeStatus RuntimeStatus::tun(const TunStatusInputs& in) {
    RuntimeStatus s;
    s.state = RuntimeState::Running;
    s.mode = RuntimeMode::Tun;
    // The input pid is a plain number, so the optional is filled even when it is 0 and the JSON
    // then shows 0, not null.
    s.pid = in.pid;
    s.uptime_seconds = in.uptime_seconds;
    s.applied_route_revision = in.applied_route_revision;
    s.config_id = in.config_id;
    s.config_name = in.config_name;
    s.node_id = in.node_id;
    s.node_name = in.node_name;
    s.route_region = in.route_region;
    s.connected_since = in.connected_since;
    s.system_dns = in.dns_label;
    s.health.process = true;
    // The inputs hold no Clash API result, so a TUN record reports false here even while running.
    s.health.clash_api = false;
    s.health.data_plane = in.data_plane;
    s.health.checked_at = in.checked_at;
    // The moment of connecting counts as the change into Running. Without it the current time is
    // used, so two records built from equal inputs may then differ.
    s.last_transition_at = in.connected_since ? *in.connected_since : now_iso();
    return s;
}

RuntimeStatus RuntimeStatus::tun_pending(RuntimeState state, std::optional<std::string> config_id,
                                         std::optional<std::string> upstream_version) {
    RuntimeStatus s;
    s.state = state;
    // Idle and Failed leave the mode empty, which becomes null in the JSON.
    if (is_active(state))
        s.mode = RuntimeMode::Tun;
    s.config_id = std::move(config_id);
    s.upstream_version = std::move(upstream_version);
    // Has to be set explicitly, because a fresh HealthSnapshot assumes a good data plane.
    s.health.data_plane = false;
    s.health.checked_at = now_iso();
    // Copied instead of asking the clock again, so that both stamps are identical.
    s.last_transition_at = s.health.checked_at;
    return s;
}

base::UiEvent RuntimeEvent::ui_event() const {
    return as_state_changed() ? base::UiEvents::kRuntimeStateChanged : base::UiEvents::kRuntimeHealthChanged;
}

nlohmann::json RuntimeEvent::payload_json() const {
    // The generic lambda is instantiated for both payload types, and each picks its own to_json
    // overload. Keep the parentheses: with braces, nlohmann::json may wrap the value in a
    // one-element array.
    return std::visit([](const auto& p) { return nlohmann::json(p); }, payload);
}

RuntimeStateChangedPayload state_payload(RuntimeState from, RuntimeState to, RuntimeEventKind event,
                                         std::optional<std::string> reason, std::optional<std::uint32_t> pid,
                                         std::optional<std::string> upstream_version,
                                         RuntimeStatus snapshot) {
    RuntimeStateChangedPayload p;
    p.from = from;
    p.to = to;
    p.event = event;
    p.pid = pid;
    p.upstream_version = std::move(upstream_version);
    p.reason = std::move(reason);
    p.snapshot = std::move(snapshot);
    // Stamped separately from the times inside the snapshot, which are passed on unchanged.
    p.emitted_at = now_iso();
    return p;
}

// Without these enum overloads nlohmann::json would write the underlying integer, for example 2 in
// place of "running".
void to_json(nlohmann::json& j, RuntimeState s) {
    j = std::string(to_string(s));
}
void to_json(nlohmann::json& j, RuntimeMode m) {
    j = std::string(to_string(m));
}
void to_json(nlohmann::json& j, RuntimeEventKind k) {
    j = std::string(to_string(k));
}
void to_json(nlohmann::json& j, PortFallbackReason r) {
    j = std::string(to_string(r));
}

void to_json(nlohmann::json& j, const HealthSnapshot& h) {
    // Starting from a fresh object drops whatever j held before.
    j = nlohmann::json::object();
    j["contract_version"] = h.contract_version;
    j["process"] = h.process;
    j["clash_api"] = h.clash_api;
    j["data_plane"] = h.data_plane;
    j["exit_ip"] = base::or_null(h.exit_ip);
    j["consecutive_failures"] = h.consecutive_failures;
    j["checked_at"] = h.checked_at;
}

void to_json(nlohmann::json& j, const PortFallback& p) {
    j = nlohmann::json::object();
    j["requested"] = p.requested;
    j["actual"] = p.actual;
    j["reason"] = p.reason;
}

void to_json(nlohmann::json& j, const RuntimeErrorInfo& e) {
    j = nlohmann::json::object();
    j["contract_version"] = e.contract_version;
    j["code"] = e.code;
    j["message"] = e.message;
    j["retryable"] = e.retryable;
    // Written as it is: details never filled in come out as null, whereas an unset request_id
    // comes out as an empty string.
    j["details"] = e.details;
    j["request_id"] = e.request_id;
}

void to_json(nlohmann::json& j, const RuntimeStatus& s) {
    // The order of the assignments does not affect the output, since nlohmann::json keeps object
    // keys sorted. A new field needs a line here, as nothing derives the keys from the struct.
    j = nlohmann::json::object();
    j["contract_version"] = s.contract_version;
    j["state"] = s.state;
    j["mode"] = base::or_null(s.mode);
    j["pid"] = base::or_null(s.pid);
    j["upstream_version"] = base::or_null(s.upstream_version);
    j["uptime_seconds"] = base::or_null(s.uptime_seconds);
    j["config_id"] = base::or_null(s.config_id);
    j["mixed_port"] = base::or_null(s.mixed_port);
    j["port_fallback"] = base::or_null(s.port_fallback);
    j["config_name"] = base::or_null(s.config_name);
    j["node_id"] = base::or_null(s.node_id);
    j["node_name"] = base::or_null(s.node_name);
    j["applied_route_revision"] = base::or_null(s.applied_route_revision);
    j["route_region"] = base::or_null(s.route_region);
    j["connected_since"] = base::or_null(s.connected_since);
    j["latency_ms"] = base::or_null(s.latency_ms);
    j["node_latency_ms"] = base::or_null(s.node_latency_ms);
    j["direct_ip"] = base::or_null(s.direct_ip);
    j["config_hash"] = base::or_null(s.config_hash);
    j["system_proxy_enabled"] = s.system_proxy_enabled;
    j["system_dns"] = base::or_null(s.system_dns);
    j["health"] = s.health;
    j["traffic"] = base::or_null(s.traffic);
    j["connections"] = base::or_null(s.connections);
    j["restart_count"] = s.restart_count;
    j["last_error"] = base::or_null(s.last_error);
    j["last_transition_at"] = s.last_transition_at;
}

void to_json(nlohmann::json& j, const RuntimeStateChangedPayload& p) {
    j = nlohmann::json::object();
    j["contract_version"] = p.contract_version;
    j["from"] = p.from;
    j["to"] = p.to;
    j["event"] = p.event;
    j["pid"] = base::or_null(p.pid);
    j["upstream_version"] = base::or_null(p.upstream_version);
    j["reason"] = base::or_null(p.reason);
    j["error"] = base::or_null(p.error);
    // The nested record brings its own contract_version, that of the status shape, next to the
    // event version written above.
    j["snapshot"] = p.snapshot;
    j["emitted_at"] = p.emitted_at;
}

void to_json(nlohmann::json& j, const RuntimeHealthChangedPayload& p) {
    j = nlohmann::json::object();
    j["contract_version"] = p.contract_version;
    j["health"] = p.health;
    j["traffic"] = base::or_null(p.traffic);
    j["connections"] = base::or_null(p.connections);
    j["latency_ms"] = base::or_null(p.latency_ms);
    j["node_latency_ms"] = base::or_null(p.node_latency_ms);
    j["emitted_at"] = p.emitted_at;
}

}  // namespace tolm::runtime
