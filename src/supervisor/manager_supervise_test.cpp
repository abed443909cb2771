#include "src/supervisor/manager_supervise.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/supervisor/manager_test_support.hpp"

namespace tolm::runtime {
namespace {

using namespace std::chrono_literals;
using launch_test::EventLog;
using launch_test::ScopedEnv;
using launch_test::Supervisor;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

// Hands `child` to the supervisor as the running launch of a new generation, the way the launch engine
// leaves it after entering running.
std::uint64_t hold_running(Supervisor& s, const StartPlan& plan, process::ChildHandle child) {
    auto inner = s.manager->inner.lock();
    const std::uint64_t generation = ++inner->generation;
    inner->stop_requested = false;
    inner->state = RuntimeState::Running;
    inner->plan = plan;
    if (auto pid = child.pid())
        inner->pid = static_cast<std::uint32_t>(*pid);
    inner->child = std::move(child);
    inner->started_at = std::chrono::steady_clock::now();
    inner->connected_since = now_iso();
    inner->health = HealthSnapshot::make_default();
    return generation;
}

process::ChildHandle sleeper() {
    return base::Child::spawn("/bin/sleep", {"600"}).value();
}

// A plan whose Clash API is `api`; `proxy` (if any) stands in for the mixed port.
StartPlan plan_with(const ScriptedHttpServer& api, std::uint16_t proxy = 0) {
    StartPlan p;
    p.version = "1.14.4";
    p.binary = "/nonexistent/sing-box";
    p.controller = "127.0.0.1:" + std::to_string(api.port());
    p.secret = launch_test::kSecret;
    p.node_id = "n-1";
    p.mixed_port = proxy;
    return p;
}

// Answers from a list, one per request, repeating the last one.
testing::ScriptHandler sequence(std::vector<ScriptedResponse> answers) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto list = std::make_shared<std::vector<ScriptedResponse>>(std::move(answers));
    return [next, list](const RecordedRequest&) {
        std::size_t i = next->fetch_add(1);
        return (*list)[std::min(i, list->size() - 1)];
    };
}

ScriptedResponse version_ok() {
    return ScriptedResponse::json(200, R"({"version":"sing-box 1.14.4","premium":false,"meta":true})");
}
ScriptedResponse version_down() {
    return ScriptedResponse::json(503, "{}");
}

bool is_state(const RuntimeEvent& e, RuntimeEventKind kind) {
    const auto* p = e.as_state_changed();
    return p && p->event == kind;
}

TEST(SupervisionRates, RatesFromTotalGrowth) {
    struct Case {
        std::uint64_t previous, current;
        double seconds;
        std::uint64_t rate;
    } cases[] = {
        {0, 1000, 2.0, 500},   // 1000 more bytes over 2 seconds
        {5000, 5000, 1.0, 0},  // no growth
        {5000, 4000, 1.0, 0},  // a total that went down (core restarted) is no growth
        {0, 3, 2.0, 2},        // 1.5 rounds away from zero
        {0, 5, 2.0, 3},        // 2.5 as well
        {0, 1, 0.0, 1000},     // a span below a millisecond counts as one
        {10, 11, 0.0000001, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(traffic_rate(c.previous, c.current, c.seconds), c.rate)
            << c.previous << " -> " << c.current << " in " << c.seconds << " s";
}

// The real core with its Clash API answering 500: two failures keep it running, the third makes it degraded
// (and forgets the exit address), and once degraded for the time-out the loop asks for a restart.
TEST(Supervision, CoreWhoseApiAnswers500GoesDegradedThenAsksForARestart) {
    Supervisor s([](RuntimeConfig& c) {
        c.tick = 50ms;
        c.health_interval = 100ms;
        c.degraded_timeout = 1s;
        c.connectivity_check_url.reset();
    });
    StartPlan plan = s.plan();
    std::optional<process::ChildHandle> child;
    {
        ScopedEnv api_500("TOLM_STANDIN_API_500", "1");
        auto spawned = process::spawn({plan.binary, plan.config, plan.work_dir, plan.log});
        ASSERT_TRUE(spawned) << spawned.error().display();
        child.emplace(std::move(spawned).value());
    }
    const auto api_port =
        static_cast<std::uint16_t>(std::stoi(plan.controller.substr(plan.controller.find(':') + 1)));
    ASSERT_TRUE(testing::wait_until_listening(api_port, 30s));

    const auto generation = hold_running(s, plan, std::move(*child));
    set_exit_ip(*s.manager, "198.51.100.1");

    auto loop = base::spawn([&] { return supervise(s.manager, generation, plan); });
    auto reason = loop.join(60s);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, std::optional<std::string>(kDegradedRestartReason));

    s.events->drain();
    const auto& all = s.events->all();
    std::vector<std::uint32_t> failures_before;
    std::size_t degraded_at = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (is_state(all[i], RuntimeEventKind::HealthFail)) {
            degraded_at = i;
            break;
        }
        if (const auto* h = all[i].as_health_changed()) {
            failures_before.push_back(h->health.consecutive_failures);
            EXPECT_FALSE(h->health.clash_api);
            EXPECT_TRUE(h->health.process);
            EXPECT_EQ(h->health.exit_ip, std::optional<std::string>("198.51.100.1"));
        }
    }
    ASSERT_LT(degraded_at, all.size());
    EXPECT_EQ(failures_before, (std::vector<std::uint32_t>{1, 2}));
    const auto* degraded = all[degraded_at].as_state_changed();
    EXPECT_EQ(degraded->from, RuntimeState::Running);
    EXPECT_EQ(degraded->to, RuntimeState::Degraded);
    EXPECT_EQ(degraded->reason, std::optional<std::string>("clash_api_unavailable"));
    EXPECT_FALSE(degraded->snapshot.health.exit_ip.has_value());
    EXPECT_EQ(degraded->snapshot.health.consecutive_failures, 3u);
    // Only one transition however long it stayed degraded.
    EXPECT_EQ(s.events->states().size(), 1u);
}

// Two failures and an answer change nothing; three make it degraded; the next answer brings it back. The
// answers that succeed take traffic samples.
TEST(Supervision, ApiFailuresRecoveryAndTraffic) {
    Supervisor s([](RuntimeConfig& c) {
        c.tick = 50ms;
        c.health_interval = 50ms;
        c.connectivity_check_url.reset();
    });
    ScriptedHttpServer api;
    api.on("GET", "/version",
           sequence({version_down(), version_down(), version_ok(), version_down(), version_down(),
                     version_down(), version_ok()}));
    api.on("GET", "/connections",
           ScriptedResponse::json(200, R"({"uploadTotal":1000,"downloadTotal":4000,"connections":[{},{}]})"));
    StartPlan plan = plan_with(api);
    const auto generation = hold_running(s, plan, sleeper());

    auto loop = base::spawn([&] { return supervise(s.manager, generation, plan); });
    ASSERT_TRUE(s.events->wait_state(RuntimeState::Running, RuntimeEventKind::HealthOk, 60s));
    s.end_launch();
    auto reason = loop.join(60s);
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->has_value());

    s.events->drain();
    std::vector<std::uint32_t> failures;
    std::vector<std::string> transitions;
    for (const auto& e : s.events->all()) {
        if (const auto* h = e.as_health_changed())
            failures.push_back(h->health.consecutive_failures);
        if (const auto* st = e.as_state_changed())
            transitions.push_back(std::string(to_string(st->from)) + ">" + std::string(to_string(st->to)));
    }
    ASSERT_GE(failures.size(), 7u);
    EXPECT_EQ(std::vector<std::uint32_t>(failures.begin(), failures.begin() + 7),
              (std::vector<std::uint32_t>{1, 2, 0, 1, 2, 3, 0}));
    EXPECT_EQ(transitions, (std::vector<std::string>{"running>degraded", "degraded>running"}));

    // The first sample of a launch has no rates; the count comes from the connections list.
    const auto health = s.events->healths();
    const auto first_ok = health[2];
    ASSERT_TRUE(first_ok.traffic.has_value());
    EXPECT_EQ((*first_ok.traffic)["up_bytes"], 1000);
    EXPECT_EQ((*first_ok.traffic)["down_bytes"], 4000);
    EXPECT_EQ((*first_ok.traffic)["up_rate"], 0);
    EXPECT_EQ((*first_ok.traffic)["down_rate"], 0);
    EXPECT_TRUE((*first_ok.traffic)["sampled_at"].is_string());
    EXPECT_EQ(first_ok.connections, std::optional<std::uint32_t>(2));
}

// A connections answer without totals leaves the previous traffic value in place.
TEST(Supervision, SampleWithoutTotalsKeepsTheStoredTraffic) {
    Supervisor s([](RuntimeConfig& c) {
        c.tick = 50ms;
        c.health_interval = 50ms;
        c.connectivity_check_url.reset();
    });
    ScriptedHttpServer api;
    api.on("GET", "/version", version_ok());
    api.on("GET", "/connections", ScriptedResponse::json(200, R"({"uploadTotal":null,"connections":[]})"));
    StartPlan plan = plan_with(api);
    const auto generation = hold_running(s, plan, sleeper());
    const nlohmann::json kept = {{"up_bytes", 7},
                                 {"down_bytes", 9},
                                 {"up_rate", 1},
                                 {"down_rate", 2},
                                 {"sampled_at", "2026-01-01T00:00:00.000Z"}};
    s.manager->inner.lock()->traffic = kept;

    auto loop = base::spawn([&] { return supervise(s.manager, generation, plan); });
    ASSERT_TRUE(api.wait_for_requests(6, 60s));  // three health checks, each with its sample
    s.end_launch();
    ASSERT_TRUE(loop.join(60s));
    EXPECT_EQ(s.manager->inner.lock()->traffic, std::optional<nlohmann::json>(kept));
}

// One failed data-plane probe keeps the flag, the second clears it, a success sets it again. A node switch
// resets it, wakes the loop and measures the new node at once.
TEST(Supervision, DataPlaneFlagAndNodeSwitch) {
    ScriptedHttpServer web;  // the page to fetch, and the "mixed port" the probe goes through
    // A request sent to a proxy names the whole address, which no exact route matches.
    web.on("GET", "*",
           sequence({ScriptedResponse::text(500, ""), ScriptedResponse::text(500, ""),
                     ScriptedResponse::text(204, "")}));
    Supervisor s([&](RuntimeConfig& c) {
        c.tick = 50ms;
        c.health_interval = std::chrono::hours(1);
        c.connectivity_check_url = web.url("/generate_204");
    });
    ScriptedHttpServer api;
    api.on("GET", "/proxies/node-n-2/delay", ScriptedResponse::json(200, R"({"delay":42})"));
    StartPlan plan = plan_with(api, web.port());
    const auto generation = hold_running(s, plan, sleeper());
    SupervisionTimings timings;
    timings.data_plane_period = 100ms;
    timings.latency_period = std::chrono::hours(1);

    auto loop = base::spawn([&] { return supervise(s.manager, generation, plan, timings); });
    // Only data-plane probes publish health so far (the health check is an hour away).
    int seen = 0;
    ASSERT_TRUE(
        s.events->wait_for([&](const RuntimeEvent& e) { return e.as_health_changed() && ++seen == 3; }, 60s));
    std::vector<bool> flags;
    for (const auto& h : s.events->healths())
        flags.push_back(h.health.data_plane);
    ASSERT_GE(flags.size(), 3u);
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.begin() + 3), (std::vector<bool>{true, false, true}));

    // A node switch: the latency is dropped, and the loop (woken) measures the new node at once.
    s.manager->inner.lock()->node_latency_ms = 77;
    set_plan_node(s.manager, "n-2", "Node 2");
    EXPECT_FALSE(s.manager->inner.lock()->node_latency_ms.has_value());
    EXPECT_EQ(s.manager->inner.lock()->plan->node_name, std::optional<std::string>("Node 2"));
    ASSERT_TRUE(s.events->wait_for(
        [](const RuntimeEvent& e) {
            const auto* h = e.as_health_changed();
            return h && h->node_latency_ms == std::optional<std::uint64_t>(42);
        },
        60s));
    EXPECT_EQ(api.requests().front().path, "/proxies/node-n-2/delay");

    s.end_launch();
    ASSERT_TRUE(loop.join(60s));
}

// A process killed from outside: a health event with process false, then the exit text for the engine.
TEST(Supervision, ProcessEndIsReported) {
    Supervisor s([](RuntimeConfig& c) {
        c.tick = 50ms;
        c.health_interval = std::chrono::hours(1);
        c.connectivity_check_url.reset();
    });
    ScriptedHttpServer api;
    StartPlan plan = plan_with(api);
    auto child = sleeper();
    const pid_t pid = *child.pid();
    const auto generation = hold_running(s, plan, std::move(child));
    s.manager->inner.lock()->traffic = nlohmann::json{{"up_bytes", 1}};
    set_exit_ip(*s.manager, "198.51.100.1");

    auto loop = base::spawn([&] { return supervise(s.manager, generation, plan); });
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto reason = loop.join(60s);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, std::optional<std::string>("process exited with signal: 9 (SIGKILL)"));
    s.events->drain();
    const auto health = s.events->healths();
    ASSERT_FALSE(health.empty());
    EXPECT_FALSE(health.back().health.process);
    EXPECT_FALSE(health.back().health.exit_ip.has_value());
    EXPECT_FALSE(health.back().traffic.has_value());
    EXPECT_TRUE(s.events->states().empty());  // the state change belongs to the engine
}

TEST(Supervision, LoopEndsQuietlyWhenTheLaunchIsOver) {
    Supervisor s([](RuntimeConfig& c) { c.connectivity_check_url.reset(); });
    ScriptedHttpServer api;
    api.on("GET", "/version", version_ok());
    StartPlan plan = plan_with(api);
    const auto generation = hold_running(s, plan, sleeper());
    auto loop = base::spawn([&] { return supervise(s.manager, generation, plan); });
    // The stop's wake-up ends the one-second wait at once.
    s.end_launch();
    auto reason = loop.join(60s);
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->has_value());
    s.events->drain();
    EXPECT_TRUE(s.events->all().empty());
}

TEST(SupervisionAddresses, ExitAndDirectIpLookups) {
    Supervisor s;
    // The loopback server doubles as the "mixed port": it answers the proxied request for /ip itself (a
    // request sent to a proxy names the whole address, which only the catch-all route matches).
    StartPlan plan = plan_with(s.web, s.web.port());
    const auto generation = hold_running(s, plan, sleeper());

    {
        s.web.on("GET", "*", ScriptedResponse::text(200, "<html>busy</html>"));
        base::log::ScopedCapture capture;
        probe_exit_ip(s.manager, generation, plan);
        EXPECT_TRUE(capture.contains("出口 IP 探测返回的不是 IP，忽略（exit_ip 保持未知）"));
        auto inner = s.manager->inner.lock();
        EXPECT_FALSE(inner->health.exit_ip.has_value());
        EXPECT_FALSE(inner->latency_ms.has_value());
    }
    {
        s.web.on("GET", "*", ScriptedResponse::text(404, "no"));
        base::log::ScopedCapture capture;
        probe_exit_ip(s.manager, generation, plan);
        EXPECT_TRUE(capture.contains("（exit_ip 保持未知）"));
        EXPECT_TRUE(capture.contains("出口 IP 探测失败："));
    }
    {
        // An answer for a launch that is over is dropped without a word.
        s.web.on("GET", "*", ScriptedResponse::text(200, "192.0.2.44"));
        base::log::ScopedCapture capture;
        probe_exit_ip(s.manager, generation + 1, plan);
        probe_direct_ip(s.manager, generation + 1);
        for (const auto& r : capture.records())
            EXPECT_NE(r.target, "tolm_lib::runtime::manager") << r.message;
        auto inner = s.manager->inner.lock();
        EXPECT_FALSE(inner->health.exit_ip.has_value());
        EXPECT_FALSE(inner->direct_ip.has_value());
    }
    s.events->drain();
    EXPECT_TRUE(s.events->all().empty());

    probe_exit_ip(s.manager, generation, plan);
    probe_direct_ip(s.manager, generation);
    s.events->drain();
    const auto health = s.events->healths();
    ASSERT_EQ(health.size(), 1u);  // the direct address publishes nothing
    EXPECT_EQ(health[0].health.exit_ip, std::optional<std::string>("192.0.2.44"));
    ASSERT_TRUE(health[0].latency_ms.has_value());
    EXPECT_EQ(s.status().direct_ip, std::optional<std::string>("192.0.2.44"));
}

TEST(SupervisionAddresses, AwaitExitIp) {
    Supervisor s;
    // Not serving: nothing, without waiting for the limit.
    EXPECT_FALSE(await_exit_ip(s.manager, std::chrono::hours(1)).has_value());

    ScriptedHttpServer api;
    hold_running(s, plan_with(api), sleeper());
    // Serving, but nobody finds the address in time.
    EXPECT_FALSE(await_exit_ip(s.manager, 300ms).has_value());

    auto later = base::spawn([&] {
        base::sleep_for(base::CancellationToken::none(), 200ms);
        set_exit_ip(*s.manager, "2001:db8::1");
    });
    EXPECT_EQ(await_exit_ip(s.manager, 60s), std::optional<std::string>("2001:db8::1"));
    later.wait();
}

}  // namespace
}  // namespace tolm::runtime
