/*
 * Pins down the supervisor's building blocks one at a time: settings, launch comparison, state
 * snapshots, event delivery, the failure hook, wake-ups and locks. No test asks the manager to
 * launch a process; state is either written by hand into an Inner value or pushed through the
 * manager's publishing calls. Small helpers supply the shared inputs, and many expectations repeat
 * their literals, so changing a helper value means changing the tests that read it. Tests that
 * need a manager build their own with an empty environment, so they share no state with each
 * other.
 */
#include "src/supervisor/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/time.hpp"

namespace tolm::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for the process environment, so results do not depend on the machine running the
// tests. The lookup owns its map because it outlives the argument.
RuntimeConfig::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // An absent name gives nullopt, while a name mapped to "" gives an engaged but empty
        // string. The host cases below rely on being able to pass that second form.
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// The requested port and the fallback reason stay at their defaults here; tests about port
// fallback set them on their own copy.
StartPlan sample_plan() {
    StartPlan p;
    p.version = "1.12.3";
    p.binary = "/opt/tolm/runtime/1.12.3/sing-box";
    p.config = "/home/a/.tolm/profiles/cfg-1.json";
    p.work_dir = "/opt/tolm/runtime/1.12.3";
    p.log = "/home/a/.tolm/logs/runtime-1.12.3.log";
    p.controller = "127.0.0.1:9090";
    p.secret = "s3cret";
    p.config_id = "cfg-1";
    p.config_name = "Home";
    p.node_id = "n-1";
    p.node_name = "Tokyo";
    p.route_region = "cn";
    p.applied_route_revision = 5;
    p.mixed_port = 7890;
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// Settings and plans

TEST(RuntimeConfig, DefaultsFillEveryProbeAddressAndTiming) {
    auto c = RuntimeConfig::make("/data", env_of({}));
    EXPECT_EQ(c.data_dir, fs::path("/data"));
    EXPECT_EQ(c.start_timeout, 10s);
    EXPECT_EQ(c.health_interval, 2s);
    EXPECT_EQ(c.tick, 1s);
    EXPECT_EQ(c.stop_grace, 5s);
    EXPECT_EQ(c.stable_run, 60s);
    EXPECT_EQ(c.degraded_timeout, 30s);
    EXPECT_EQ(c.max_restarts, 3u);
    // Stops the test before the dereferences below if any address is missing.
    ASSERT_TRUE(c.connectivity_check_url && c.exit_ip_url && c.direct_ip_url);
    EXPECT_EQ(*c.connectivity_check_url, "http://www.gstatic.com/generate_204");
    EXPECT_EQ(*c.exit_ip_url, "https://ifconfig.me/ip");
    // Both address lookups use the same URL by default, and they stay equal when the echo host is
    // overridden, as the next test shows.
    EXPECT_EQ(c.exit_ip_url, c.direct_ip_url);
}

TEST(RuntimeConfig, ProbeHostsComeFromTheEnvironmentWhenPlain) {
    struct Case {
        std::string value;
        std::string check_url;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:18080", "http://127.0.0.1:18080/generate_204"},
        {"[::1]:8080", "http://[::1]:8080/generate_204"},
        {"probe.example.test", "http://probe.example.test/generate_204"},
        {"", "http://www.gstatic.com/generate_204"},
        // Anything that could smuggle a user part, a path or a query keeps the default host.
        {"evil.test@127.0.0.1", "http://www.gstatic.com/generate_204"},
        {"127.0.0.1/other?x=", "http://www.gstatic.com/generate_204"},
        {"host name", "http://www.gstatic.com/generate_204"},
        {"-x", "http://www.gstatic.com/generate_204"},
    };
    for (const auto& c : cases) {
        auto cfg = RuntimeConfig::make("/d", env_of({{kConnectivityCheckHostEnv, c.value}}));
        EXPECT_EQ(cfg.connectivity_check_url, c.check_url) << c.value;
        // Overriding the connectivity host must leave the echo address alone, since each has a
        // variable of its own.
        EXPECT_EQ(cfg.exit_ip_url, "https://ifconfig.me/ip");
    }
    auto cfg = RuntimeConfig::make("/d", env_of({{kIpEchoHostEnv, "127.0.0.1:4443"}}));
    EXPECT_EQ(cfg.exit_ip_url, "https://127.0.0.1:4443/ip");
    EXPECT_EQ(cfg.direct_ip_url, cfg.exit_ip_url);
}

// Each case changes one aspect of a copy and states whether the result still counts as the same
// launch. Labels, routing data, the log and the requested port may differ; secret, port,
// controller, version, binary and config may not.
TEST(StartPlan, SameLaunchComparesOnlyWhatTheProcessRuns) {
    const auto base = sample_plan();
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(StartPlan&);
        bool same;
    };
    const std::vector<Case> cases = {
        {"node id", [](StartPlan& p) { p.node_id = "n-2"; }, true},
        {"node name", [](StartPlan& p) { p.node_name = "Osaka"; }, true},
        {"route region", [](StartPlan& p) { p.route_region = "global"; }, true},
        {"profile",
         [](StartPlan& p) {
             p.config_id.reset();
             p.config_name = "x";
         },
         true},
        {"route revision", [](StartPlan& p) { p.applied_route_revision = 6; }, true},
        {"work dir and log",
         [](StartPlan& p) {
             p.work_dir = "/w";
             p.log = "/l";
         },
         true},
        {"requested port",
         [](StartPlan& p) {
             // The port in use stays 7890, so asking for a different one beforehand does not make
             // it another launch.
             p.requested_port = 1;
             p.port_fallback_reason = PortFallbackReason::Occupied;
         },
         true},
        {"secret", [](StartPlan& p) { p.secret = "other"; }, false},
        {"mixed port", [](StartPlan& p) { p.mixed_port = 7891; }, false},
        {"controller", [](StartPlan& p) { p.controller = "127.0.0.1:9091"; }, false},
        {"version", [](StartPlan& p) { p.version = "1.12.4"; }, false},
        {"binary", [](StartPlan& p) { p.binary = "/other/sing-box"; }, false},
        {"config", [](StartPlan& p) { p.config = "/home/a/.tolm/profiles/cfg-2.json"; }, false},
    };
    for (const auto& c : cases) {
        // Starts from a fresh copy each time so that changes from earlier cases do not add up.
        auto other = base;
        c.change(other);
        EXPECT_EQ(StartPlan::same_launch(base, other), c.same) << c.what;
        // The comparison has to give the same answer with its arguments swapped.
        EXPECT_EQ(StartPlan::same_launch(other, base), c.same) << c.what;
    }
}

TEST(StartPlan, LogPathAndIndependentCopies) {
    EXPECT_EQ(StartPlan::log_path("/home/a/.tolm", "1.12.3"),
              fs::path("/home/a/.tolm/logs/runtime-1.12.3.log"));
    auto a = sample_plan();
    auto b = a;
    b.node_id = "changed";
    b.binary += "-x";
    EXPECT_EQ(a.node_id, "n-1");
    EXPECT_EQ(a.binary, fs::path("/opt/tolm/runtime/1.12.3/sing-box"));
}

// ---------------------------------------------------------------------------------------------------------
// Snapshot of the inner state

TEST(InnerSnapshot, IdleManagerReportsNothingButDefaults) {
    // The two clock readings bracket construction, so the creation time can be checked without a
    // fixed clock.
    auto before = base::now_ms();
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    auto after = base::now_ms();
    // The guard is held for the rest of the test. Being declared after the manager, it is released
    // before the manager is destroyed.
    auto inner = m->inner.lock();
    auto s = inner->snapshot();
    auto created = base::parse_rfc3339(s.last_transition_at);
    ASSERT_TRUE(created) << s.last_transition_at;
    EXPECT_GE(*created, before - 1);  // the text keeps whole milliseconds
    EXPECT_LE(*created, after);
    EXPECT_EQ(s.state, RuntimeState::Idle);
    EXPECT_FALSE(s.mode || s.pid || s.uptime_seconds || s.upstream_version);
    EXPECT_FALSE(s.config_id || s.config_name || s.node_id || s.node_name || s.mixed_port);
    EXPECT_EQ(s.restart_count, 0u);
    EXPECT_FALSE(s.last_error);
    EXPECT_TRUE(s.health.data_plane);
    EXPECT_FALSE(s.health.process);
    EXPECT_FALSE(s.health.exit_ip);
    EXPECT_FALSE(s.last_transition_at.empty());
    // The snapshot passes on the stored text rather than taking the time again.
    EXPECT_EQ(s.last_transition_at, inner->last_transition_at);
    EXPECT_EQ(inner->generation, 0u);
    EXPECT_FALSE(inner->stop_requested || inner->plan || inner->child);
}

// A fully populated running state with no process behind it; the pid is just a number. The exit
// address is left unset although a latency is present, so tests can show that the one depends on
// the other.
Inner running_inner() {
    Inner in = Inner::initial();
    in.state = RuntimeState::Running;
    in.plan = sample_plan();
    in.pid = 4242;
    in.upstream_version = "1.12.3";
    // Backdated so that uptime is at least 5 seconds without the test having to sleep.
    in.started_at = std::chrono::steady_clock::now() - 5s;
    in.connected_since = "2024-05-01T08:30:00.000Z";
    in.direct_ip = "198.51.100.7";
    in.latency_ms = 120;
    in.node_latency_ms = 80;
    in.traffic = nlohmann::json{{"up", 10}};
    in.connections = 4;
    in.config_hash = "sha256:abc";
    in.restart_count = 1;
    in.system_proxy_enabled = true;
    return in;
}

TEST(InnerSnapshot, RunningReportsPlanAndFiguresButLatencyOnlyWithAnExitAddress) {
    auto in = running_inner();
    auto s = in.snapshot();
    EXPECT_EQ(s.mode, RuntimeMode::SystemProxy);
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_EQ(s.upstream_version, "1.12.3");
    ASSERT_TRUE(s.uptime_seconds);
    EXPECT_GE(*s.uptime_seconds, 5u);
    // The loose upper bound tolerates a slow machine yet still catches a unit mix-up: 5 seconds
    // counted in milliseconds would be 5000 and fail.
    EXPECT_LT(*s.uptime_seconds, 3600u);
    EXPECT_EQ(s.config_id, "cfg-1");
    EXPECT_EQ(s.node_name, "Tokyo");
    EXPECT_EQ(s.mixed_port, 7890);
    EXPECT_EQ(s.applied_route_revision, 5);
    EXPECT_EQ(s.route_region, "cn");
    EXPECT_FALSE(s.port_fallback);
    EXPECT_EQ(s.connected_since, "2024-05-01T08:30:00.000Z");
    EXPECT_EQ(s.direct_ip, "198.51.100.7");
    EXPECT_EQ(s.connections, 4u);
    EXPECT_EQ(s.node_latency_ms, 80u);
    EXPECT_FALSE(s.latency_ms);  // no exit address known
    EXPECT_TRUE(s.system_proxy_enabled);
    EXPECT_FALSE(s.system_dns);

    // With an address known, the stored 120 appears. The state changes as well, which shows that a
    // degraded runtime still reports its port and latency.
    in.health.exit_ip = "203.0.113.9";
    in.state = RuntimeState::Degraded;
    auto d = in.snapshot();
    EXPECT_EQ(d.latency_ms, 120u);
    EXPECT_EQ(d.mixed_port, 7890);
}

TEST(InnerSnapshot, StartingReportsIdentityButNoServingFields) {
    auto in = running_inner();
    in.state = RuntimeState::Starting;
    // Set on purpose, so the missing latency below comes from the state and not from an unknown
    // exit address.
    in.health.exit_ip = "203.0.113.9";
    auto s = in.snapshot();
    EXPECT_EQ(s.mode, RuntimeMode::SystemProxy);
    EXPECT_EQ(s.config_id, "cfg-1");
    EXPECT_EQ(s.config_name, "Home");
    EXPECT_EQ(s.node_id, "n-1");
    EXPECT_EQ(s.node_name, "Tokyo");
    // The plan still holds port 7890, revision 5 and region "cn"; the snapshot withholds them
    // while starting.
    EXPECT_FALSE(s.mixed_port || s.port_fallback || s.applied_route_revision || s.route_region);
    EXPECT_FALSE(s.connected_since || s.direct_ip || s.traffic || s.connections || s.latency_ms ||
                 s.node_latency_ms);
}

// The plan, pid and version remain filled in the inner state, so their absence from the result
// proves that the snapshot filters by state. Callers need not clear them first.
TEST(InnerSnapshot, FailedKeepsErrorCountAndHashOnly) {
    auto in = running_inner();
    in.state = RuntimeState::Failed;
    // Only the start time is cleared by hand, so the missing uptime says nothing about filtering
    // by state.
    in.started_at.reset();
    in.last_error = RuntimeErrorInfo::make("RUNTIME_EXITED", "process exited with exit status: 1");
    in.restart_count = 3;
    auto s = in.snapshot();
    EXPECT_EQ(s.last_error, in.last_error);
    EXPECT_EQ(s.restart_count, 3u);
    EXPECT_EQ(s.config_hash, "sha256:abc");
    EXPECT_FALSE(s.mode || s.pid || s.upstream_version || s.uptime_seconds);
    EXPECT_FALSE(s.config_id || s.config_name || s.node_id || s.node_name || s.mixed_port || s.direct_ip);
}

TEST(InnerSnapshot, PortFallbackOnlyWhenTheRequestedPortDiffers) {
    auto in = running_inner();
    // Requested and actual port are equal, so there is no fallback to report.
    in.plan->requested_port = 7890;
    EXPECT_FALSE(in.snapshot().port_fallback);

    in.plan->mixed_port = 7891;
    auto s = in.snapshot();
    ASSERT_TRUE(s.port_fallback);
    // With no reason recorded, the fallback is reported as "unavailable". The keys come out in
    // alphabetical order because nlohmann::json sorts object keys by default.
    EXPECT_EQ(nlohmann::json(*s.port_fallback).dump(),
              R"({"actual":7891,"reason":"unavailable","requested":7890})");

    in.plan->port_fallback_reason = PortFallbackReason::Occupied;
    // The ports still differ (7890 against 7891), so the fallback is present and only its reason
    // changes.
    EXPECT_EQ(in.snapshot().port_fallback->reason, PortFallbackReason::Occupied);
}

// ---------------------------------------------------------------------------------------------------------
// Event channel

RuntimeEvent health_event(std::uint32_t n) {
    RuntimeHealthChangedPayload p;
    p.connections = n;
    p.emitted_at = "2024-05-01T08:30:00.000Z";
    return RuntimeEvent::health_changed(p);
}

// Valid only for health events that carry a connection count, such as those from health_event;
// both dereferences are unchecked.
std::uint32_t number_of(const RuntimeEvent& e) {
    return *e.as_health_changed()->connections;
}

TEST(RuntimeManagerEvents, EventsBeforeSubscribingAreLostAndSubscribersSeeTheSameOrder) {
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    m->emit(health_event(0));  // nobody listens: dropped without a trace
    // A subscription starts at the moment it is made, so both receivers begin with event 1.
    auto a = m->subscribe();
    auto b = m->subscribe();
    for (std::uint32_t i = 1; i <= 5; ++i)
        m->emit(health_event(i));
    // Iterates over pointers to use the receivers themselves. Draining the first must not take
    // events from the second, which still gets 1 to 5.
    for (auto* rx : {&a, &b}) {
        for (std::uint32_t i = 1; i <= 5; ++i) {
            auto got = rx->recv(5s);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(number_of(*got), i);
        }
        EXPECT_EQ(rx->try_recv().error().kind, base::RecvErrorKind::empty);
    }
}

// The channel keeps the newest 256 events for a slow reader: of 300 sent, 300 - 256 = 44 are lost,
// and reading resumes at number 44.
TEST(RuntimeManagerEvents, LaggingSubscriberLearnsHowManyItMissed) {
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    auto rx = m->subscribe();
    for (std::uint32_t i = 0; i < 300; ++i)
        m->emit(health_event(i));
    // The loss is reported once, as an error in place of an event; the next call returns the
    // oldest event still kept.
    auto first = rx.try_recv();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, base::RecvErrorKind::lagged);
    EXPECT_EQ(first.error().skipped, 44u);
    for (std::uint32_t i = 44; i < 300; ++i) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(number_of(*got), i);
    }
    EXPECT_EQ(rx.try_recv().error().kind, base::RecvErrorKind::empty);
}

// Closing does not discard what is already queued: the pending event arrives first, and only then
// does the receiver see the closed state.
TEST(RuntimeManagerEvents, ChannelClosesWhenTheManagerGoesAway) {
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    auto rx = m->subscribe();
    m->emit(health_event(1));
    m.reset();
    ASSERT_TRUE(rx.try_recv());
    // Must report closed at once rather than run into the timeout, so a blocked reader can tell
    // that no more events will come.
    EXPECT_EQ(rx.recv(5s).error().kind, base::RecvErrorKind::closed);
}

// The caller passes pid and version only inside the status; the event repeats them at its top
// level and also carries the whole status as its snapshot.
TEST(RuntimeManagerEvents, PublishStateCopiesPidAndVersionFromTheStatus) {
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    auto rx = m->subscribe();
    TunStatusInputs in;
    in.pid = 321;
    in.dns_label = "unchanged";
    auto status = RuntimeStatus::tun(in);
    status.upstream_version = "1.12.3";
    m->publish_state(RuntimeState::Starting, RuntimeState::Running, RuntimeEventKind::ProcessReady, "tun up",
                     status);
    auto got = rx.recv(5s);
    ASSERT_TRUE(got);
    const auto* p = got->as_state_changed();
    // The typed accessor returns a pointer, which is checked before the fields are read.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pid, 321u);
    EXPECT_EQ(p->upstream_version, "1.12.3");
    EXPECT_EQ(p->reason, "tun up");
    EXPECT_FALSE(p->error);
    EXPECT_EQ(p->snapshot, status);
    EXPECT_EQ(got->payload_json()["event"], "process_ready");
}

// ---------------------------------------------------------------------------------------------------------
// Terminal-failure hook

TEST(RuntimeManagerHook, OnlyTheLastInstalledHookRunsAndMayReplaceItself) {
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    m->notify_terminal_failure();  // no hook: nothing happens

    int first = 0, second = 0, third = 0;
    m->set_terminal_failure_hook([&] { ++first; });
    // Captures a raw pointer, so the hook stored in the manager holds no ownership of that
    // manager.
    m->set_terminal_failure_hook([&, mgr = m.get()] {
        ++second;
        // Runs outside the slot's lock, so installing another hook from inside does not deadlock.
        mgr->set_terminal_failure_hook([&] { ++third; });
    });
    // Runs the second hook, which installs the third for next time; the replacement does not run
    // within the same notification.
    m->notify_terminal_failure();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    m->notify_terminal_failure();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(third, 1);

    // A null hook empties the slot, after which a notification does nothing again.
    m->set_terminal_failure_hook(nullptr);
    m->notify_terminal_failure();
    EXPECT_EQ(third, 1);
}

// ---------------------------------------------------------------------------------------------------------
// Locks and wake-ups

TEST(WakeNotification, WakeWithoutWaiterIsLostButATicketKeepsIt) {
    WakeNotification wake;
    wake.notify_waiters();
    EXPECT_FALSE(wake.wait(20ms));  // the earlier wake had no waiter

    auto ticket = wake.ticket();
    wake.notify_waiters();  // between a state check and the wait
    // The zero timeout leaves no time for a new wake, so success can only come from the one
    // recorded since the ticket.
    EXPECT_TRUE(wake.wait_since(ticket, 0ms));
}

TEST(WakeNotification, WakesEveryWaiterOfTheMoment) {
    WakeNotification wake;
    // Taken before the threads start. A thread that reaches its wait only after the notification
    // still returns true; with a plain wait it could miss the wake and sit out the 30 seconds.
    auto ticket = wake.ticket();
    std::atomic<int> woken{0};
    // Declared after the objects the threads use, so on scope exit the threads are joined before
    // those objects are destroyed.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (wake.wait_since(ticket, 30s))
                ++woken;
        });
    wake.notify_waiters();
    // The counter is final only once the threads have finished, so they are joined before it is
    // read.
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
}

// The token may be cancelled before or during the wait, depending on scheduling. Either way the
// wait returns false, as no wake took place.
TEST(WakeNotification, CancelEndsTheWait) {
    WakeNotification wake;
    base::CancellationToken token;
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_FALSE(wake.wait(30s, token));
    canceller.join();
}

TEST(RuntimeManagerLocks, InnerLockIsExclusiveAndTimed) {
    auto m = RuntimeManager::make(RuntimeConfig::make("/d", env_of({})));
    auto held = m->inner.lock();
    held->restart_count = 2;
    // Tried from the thread that already holds the lock: the timed variant gives up after 20 ms
    // with an error instead of blocking.
    EXPECT_EQ(m->inner.lock_for(20ms).error(), base::LockError::timed_out);
    // The probe slot has a lock of its own.
    auto probe = m->probe.lock_for(5s);
    ASSERT_TRUE(probe);
    // The first star opens the result and the second reaches the guarded slot, which is empty in a
    // new manager.
    EXPECT_FALSE(**probe);
    probe->unlock();
    // Has to come before the next attempt, which would otherwise time out like the one above.
    held.unlock();
    auto again = m->inner.lock_for(5s);
    ASSERT_TRUE(again);
    // The value written through the first guard is seen through the second, so both guard the same
    // state and not a copy.
    EXPECT_EQ((*again)->restart_count, 2u);
}

}  // namespace
}  // namespace tolm::runtime
