/*
 * Checks the words, the JSON shapes and the record builders of the status module against literal
 * expectations. Wire words, key lists and version strings are written out by hand instead of being
 * taken from the code under test, so a change to the wire format makes a test fail. Two helpers
 * carry the shape checks: one lists an object's keys in iteration order, the other matches the
 * form of a timestamp. Since builders read the real clock, tests compare such times by form, by
 * bounds or with each other, and use fixed strings where the caller supplies the time.
 */
#include "src/supervisor/status.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "base/time.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime {
namespace {

using nlohmann::json;

// Keeps the order in which the object is walked, so comparing the result with a list checks the
// key order as well as the set of keys.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items())
        out.push_back(k);
    return out;
}

// Checks the form only: a month of 99 would pass. Exactly three fractional digits and a final Z
// are required, so "08:30:00Z" or an offset such as "+00:00" fails. The pattern is static so that
// it is compiled once.
bool is_iso_ms(const std::string& text) {
    static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
    return std::regex_match(text, re);
}

TEST(RuntimeStatusWords, EveryEnumeratorHasItsWireWordAndParsesBack) {
    // Pairs each enumerator with its word by name. Two words swapped in the lookup table would
    // still survive a round trip, but they would fail against this list.
    const std::vector<std::pair<RuntimeState, const char*>> states = {
        {RuntimeState::Idle, "idle"},
        {RuntimeState::Starting, "starting"},
        {RuntimeState::Running, "running"},
        {RuntimeState::Degraded, "degraded"},
        {RuntimeState::Restarting, "restarting"},
        {RuntimeState::Stopping, "stopping"},
        {RuntimeState::Failed, "failed"}};
    for (auto [s, word] : states) {
        EXPECT_EQ(to_string(s), word);
        EXPECT_EQ(parse_runtime_state(word), s);
        // Goes through the to_json overload; without it the value would be a number and not equal
        // the word.
        EXPECT_EQ(json(s), word);
    }
    const std::vector<std::pair<RuntimeEventKind, const char*>> kinds = {
        {RuntimeEventKind::StartReq, "start_req"},
        {RuntimeEventKind::ProcessReady, "process_ready"},
        {RuntimeEventKind::HealthOk, "health_ok"},
        {RuntimeEventKind::HealthFail, "health_fail"},
        {RuntimeEventKind::Crash, "crash"},
        {RuntimeEventKind::StopReq, "stop_req"},
        {RuntimeEventKind::RestartReq, "restart_req"},
        {RuntimeEventKind::Stopped, "stopped"},
        {RuntimeEventKind::GiveUp, "give_up"}};
    for (auto [k, word] : kinds) {
        EXPECT_EQ(to_string(k), word);
        EXPECT_EQ(parse_runtime_event_kind(word), k);
    }
    // The two smaller enums are sampled, with one word written and another parsed for each.
    EXPECT_EQ(json(RuntimeMode::SystemProxy), "system_proxy");
    EXPECT_EQ(parse_runtime_mode("tun"), RuntimeMode::Tun);
    EXPECT_EQ(json(PortFallbackReason::Occupied), "occupied");
    EXPECT_EQ(parse_port_fallback_reason("unavailable"), PortFallbackReason::Unavailable);

    // Near misses must yield nothing: a capital letter, an empty text, and "start", which is only
    // the beginning of "start_req".
    EXPECT_EQ(parse_runtime_state("Idle"), std::nullopt);
    EXPECT_EQ(parse_runtime_mode(""), std::nullopt);
    EXPECT_EQ(parse_runtime_event_kind("start"), std::nullopt);
}

// Starting and Stopping are the telling cases: both are active, yet neither counts as serving.
TEST(RuntimeStatusWords, ActiveAndServingStates) {
    for (auto s : {RuntimeState::Starting, RuntimeState::Running, RuntimeState::Degraded,
                   RuntimeState::Restarting, RuntimeState::Stopping})
        EXPECT_TRUE(is_active(s)) << to_string(s);
    EXPECT_FALSE(is_active(RuntimeState::Idle));
    EXPECT_FALSE(is_active(RuntimeState::Failed));
    EXPECT_TRUE(is_serving(RuntimeState::Running));
    EXPECT_TRUE(is_serving(RuntimeState::Degraded));
    EXPECT_FALSE(is_serving(RuntimeState::Starting));
    EXPECT_FALSE(is_serving(RuntimeState::Stopping));
}

TEST(NowIso, UtcWithExactlyThreeFractionalDigits) {
    // The two clock readings bracket the call. The bounds include equality because all three may
    // fall within the same millisecond, and the text keeps whole milliseconds, so parsing it back
    // loses nothing.
    auto before = base::now_ms();
    auto text = now_iso();
    auto after = base::now_ms();
    EXPECT_TRUE(is_iso_ms(text)) << text;
    auto parsed = base::parse_rfc3339(text);
    // Fatal on failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

TEST(HealthSnapshot, DefaultAssumesTheDataPlaneGoodAndWritesEveryKey) {
    auto h = HealthSnapshot::make_default();
    EXPECT_TRUE(is_iso_ms(h.checked_at));
    json j = h;
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"checked_at", "clash_api", "consecutive_failures",
                                                    "contract_version", "data_plane", "exit_ip", "process"}));
    // A literal instead of kStatusContractVersion, so that changing the constant has to be matched
    // here deliberately.
    EXPECT_EQ(j["contract_version"], "2.8.0");
    EXPECT_EQ(j["process"], false);
    EXPECT_EQ(j["clash_api"], false);
    EXPECT_EQ(j["data_plane"], true);
    EXPECT_TRUE(j["exit_ip"].is_null());
    EXPECT_EQ(j["consecutive_failures"], 0);
}

TEST(RuntimeErrorInfo, MakeAndFromErrorCarryCodeAndDisplayText) {
    auto e = RuntimeErrorInfo::make("RUNTIME_EXITED", "process exited with exit status: 1");
    // Compared as parsed JSON, so the line break and spacing in the literal do not matter. It pins
    // that missing details are null and a missing request id is an empty string.
    EXPECT_EQ(json(e), json::parse(R"({"code":"RUNTIME_EXITED","contract_version":"2.8.0","details":null,
        "message":"process exited with exit status: 1","request_id":"","retryable":false})"));

    // The 10000 given here has to reappear in the display text, which shows that the message comes
    // from this particular error and not from a fixed string.
    auto t = RuntimeErrorInfo::from_error(RuntimeError::start_timeout(10000));
    EXPECT_EQ(t.code, "RUNTIME_START_TIMEOUT");
    EXPECT_EQ(t.message, "runtime startup timed out after 10000 ms");
    EXPECT_FALSE(t.retryable);
}

TEST(RuntimeStatusJson, EveryKeyIsPresentAndListedAlphabetically) {
    // Left at its defaults apart from the transition time, so the optional fields are empty and
    // must still appear as keys.
    RuntimeStatus s;
    s.last_transition_at = "2024-05-01T08:30:00.123Z";
    json j = s;
    const std::vector<std::string> expected = {"applied_route_revision",
                                               "config_hash",
                                               "config_id",
                                               "config_name",
                                               "connected_since",
                                               "connections",
                                               "contract_version",
                                               "direct_ip",
                                               "health",
                                               "last_error",
                                               "last_transition_at",
                                               "latency_ms",
                                               "mixed_port",
                                               "mode",
                                               "node_id",
                                               "node_latency_ms",
                                               "node_name",
                                               "pid",
                                               "port_fallback",
                                               "restart_count",
                                               "route_region",
                                               "state",
                                               "system_dns",
                                               "system_proxy_enabled",
                                               "traffic",
                                               "upstream_version",
                                               "uptime_seconds"};
    EXPECT_EQ(keys_of(j), expected);
    auto text = j.dump();
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // test. Together with the next check it pins the order in the dumped text itself, at both
    // ends.
    EXPECT_EQ(text.rfind(R"({"applied_route_revision":null,)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("upstream_version":null,"uptime_seconds":null})"), std::string::npos) << text;
    EXPECT_EQ(j["state"], "idle");
    EXPECT_EQ(j["contract_version"], "2.8.0");
    EXPECT_EQ(j["restart_count"], 0);
    EXPECT_EQ(j["system_proxy_enabled"], false);
}

TEST(RuntimeStatusJson, FilledFieldsKeepTheirTypes) {
    RuntimeStatus s;
    s.state = RuntimeState::Running;
    s.mode = RuntimeMode::SystemProxy;
    s.pid = 4242;
    // Far above the 32-bit limit of 4,294,967,295, so a narrowing anywhere on the way to JSON
    // would change the value.
    s.uptime_seconds = 18'000'000'000ULL;
    s.mixed_port = 7891;
    s.port_fallback = PortFallback{7890, 7891, PortFallbackReason::Unavailable};
    // Negative on purpose: a conversion to an unsigned type would not compare equal to -3.
    s.applied_route_revision = -3;
    s.traffic = json{{"up", 1}};
    s.last_error = RuntimeErrorInfo::make("X", "y");
    json j = s;
    EXPECT_EQ(j["mode"], "system_proxy");
    EXPECT_EQ(j["pid"], 4242);
    EXPECT_EQ(j["uptime_seconds"].get<std::uint64_t>(), 18'000'000'000ULL);
    // The struct declares requested, actual, reason; the dumped text has them sorted, with the
    // reason as its word and not a number.
    EXPECT_EQ(j["port_fallback"].dump(), R"({"actual":7891,"reason":"unavailable","requested":7890})");
    EXPECT_EQ(j["applied_route_revision"], -3);
    EXPECT_EQ(j["traffic"], (json{{"up", 1}}));
    EXPECT_EQ(j["last_error"]["code"], "X");
}

TEST(RuntimeStatusTun, RunningConnectionFromTheSessionInputs) {
    // The check time is 30 seconds later than the connection time. As the two differ, the
    // assertions below can tell whether the transition time was taken from connected_since and the
    // health time from checked_at, or the other way round.
    TunStatusInputs in;
    in.applied_route_revision = 12;
    in.uptime_seconds = 30;
    in.checked_at = "2024-05-01T08:30:00.000Z";
    in.config_id = "cfg-1";
    in.node_id = "n-9";
    in.route_region = "cn";
    in.connected_since = "2024-05-01T08:29:30.000Z";
    in.dns_label = "tunnel";
    in.pid = 777;
    in.data_plane = true;
    auto s = RuntimeStatus::tun(in);
    EXPECT_EQ(s.state, RuntimeState::Running);
    EXPECT_EQ(s.mode, RuntimeMode::Tun);
    EXPECT_EQ(s.pid, 777u);
    EXPECT_EQ(s.system_dns, "tunnel");
    EXPECT_EQ(s.last_transition_at, "2024-05-01T08:29:30.000Z");
    EXPECT_EQ(s.connected_since, "2024-05-01T08:29:30.000Z");
    EXPECT_EQ(s.applied_route_revision, 12);
    EXPECT_EQ(s.node_id, "n-9");
    EXPECT_TRUE(s.health.process);
    // Stays false although the connection is running, since the TUN inputs say nothing about the
    // Clash API.
    EXPECT_FALSE(s.health.clash_api);
    EXPECT_TRUE(s.health.data_plane);
    EXPECT_EQ(s.health.checked_at, in.checked_at);
    // The optionals are tested for presence, so one filled field among them is enough to fail.
    // These are fields the TUN inputs cannot supply.
    EXPECT_FALSE(s.upstream_version || s.mixed_port || s.config_hash || s.last_error || s.latency_ms);
    EXPECT_FALSE(s.system_proxy_enabled);

    // The same inputs without a connection time: the record must keep connected_since empty and
    // still carry a transition time, taken from the clock.
    in.connected_since.reset();
    in.data_plane = false;
    auto t = RuntimeStatus::tun(in);
    EXPECT_FALSE(t.connected_since);
    EXPECT_TRUE(is_iso_ms(t.last_transition_at)) << t.last_transition_at;
    EXPECT_FALSE(t.health.data_plane);
}

TEST(RuntimeStatusTun, PendingHasAModeOnlyWhileActive) {
    // Idle is not an active state, so no mode is set, yet the config id and the upstream version
    // passed in are kept.
    auto idle = RuntimeStatus::tun_pending(RuntimeState::Idle, "cfg", "1.12.3");
    EXPECT_FALSE(idle.mode);
    EXPECT_EQ(idle.config_id, "cfg");
    EXPECT_EQ(idle.upstream_version, "1.12.3");
    // A new snapshot would say true here, so this shows that the builder overrides the default.
    EXPECT_FALSE(idle.health.data_plane);
    EXPECT_FALSE(idle.health.process);
    // Holds reliably because one stamp is copied to the other; two clock readings could differ by
    // a millisecond.
    EXPECT_EQ(idle.last_transition_at, idle.health.checked_at);
    EXPECT_TRUE(is_iso_ms(idle.last_transition_at));

    // The active counterpart: Stopping still has the TUN mode, while the pid, DNS label and
    // connection time stay empty.
    auto stopping = RuntimeStatus::tun_pending(RuntimeState::Stopping, std::nullopt, std::nullopt);
    EXPECT_EQ(stopping.mode, RuntimeMode::Tun);
    EXPECT_EQ(stopping.state, RuntimeState::Stopping);
    EXPECT_FALSE(stopping.pid || stopping.system_dns || stopping.connected_since);
}

TEST(RuntimeEvents, StatePayloadJsonAndUiName) {
    RuntimeStatus snap;
    snap.state = RuntimeState::Starting;
    snap.last_transition_at = now_iso();
    auto p = state_payload(RuntimeState::Failed, RuntimeState::Starting, RuntimeEventKind::StartReq,
                           std::nullopt, std::nullopt, "1.12.3", snap);
    // The event payload has its own version, distinct from the "2.8.0" of the status record nested
    // in it.
    EXPECT_EQ(p.contract_version, "2.32.0");
    EXPECT_FALSE(p.error);
    EXPECT_TRUE(is_iso_ms(p.emitted_at));

    auto ev = RuntimeEvent::state_changed(p);
    EXPECT_EQ(ev.ui_event().name(), "runtime-state-changed");
    auto j = ev.payload_json();
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"contract_version", "emitted_at", "error", "event", "from", "pid",
                                        "reason", "snapshot", "to", "upstream_version"}));
    EXPECT_EQ(j["from"], "failed");
    EXPECT_EQ(j["to"], "starting");
    EXPECT_EQ(j["event"], "start_req");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_TRUE(j["reason"].is_null());
    EXPECT_TRUE(j["pid"].is_null());
    EXPECT_EQ(j["upstream_version"], "1.12.3");
    // Compares the whole nested object with the snapshot converted on its own, so nesting must
    // neither drop nor change a field.
    EXPECT_EQ(j["snapshot"], json(snap));
}

TEST(RuntimeEvents, HealthPayloadJsonAndUiName) {
    RuntimeHealthChangedPayload p;
    p.health = HealthSnapshot::make_default();
    p.connections = 3;
    p.emitted_at = now_iso();
    auto ev = RuntimeEvent::health_changed(p);
    EXPECT_EQ(ev.ui_event().name(), "runtime-health-changed");
    // Asking for the alternative that is not held gives a null pointer and does not throw.
    EXPECT_EQ(ev.as_state_changed(), nullptr);
    // The event was built from a health payload, so this accessor must find it.
    ASSERT_NE(ev.as_health_changed(), nullptr);
    auto j = ev.payload_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"connections", "contract_version", "emitted_at", "health",
                                                    "latency_ms", "node_latency_ms", "traffic"}));
    EXPECT_EQ(j["contract_version"], "2.32.0");
    EXPECT_EQ(j["connections"], 3);
    EXPECT_TRUE(j["traffic"].is_null());
    // The nested snapshot keeps the status version while the payload around it shows the event
    // version, so the two must not be merged.
    EXPECT_EQ(j["health"]["contract_version"], "2.8.0");
}

}  // namespace
}  // namespace tolm::runtime
