// The TUN session against a backend and a clock the test plays.
#include "tun/session/session.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "tun/backend/backend_test_support.hpp"

namespace tolm::tun::session {
namespace {

using namespace std::chrono_literals;
using backend::TunErrorCode;
using backend::TunSnapshot;
using backend::test::FakeClock;

class FakeBackend : public backend::TunBackend {
  public:
    privilege::HelperStatus registration = privilege::HelperStatus::Enabled;
    std::deque<base::Result<TunSnapshot, TunError>> statuses;
    std::optional<TunError> stop_error;
    std::function<void()> during_start;
    std::uint32_t next_pid = 100;
    int status_calls = 0;
    int stops = 0;
    int starts = 0;

    base::Result<privilege::HelperStatus, TunError> availability() override { return registration; }
    base::Result<privilege::HelperStatus, TunError> ensure_available() override { return registration; }
    base::Result<backend::StartReply, TunError> start(const std::vector<std::uint8_t>&) override {
        ++starts;
        if (during_start)
            during_start();
        backend::StartReply r;
        r.pid = next_pid++;
        r.clash_addr = "127.0.0.1:9090";
        r.clash_secret = "s";
        r.since = "2026-01-02T03:04:05Z";
        r.dns_applied = true;
        return r;
    }
    base::Result<void, TunError> stop() override { return stop_with_deadline(10s); }
    base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds) override {
        ++stops;
        if (stop_error)
            return base::err(*stop_error);
        return {};
    }
    base::Result<void, TunError> flush_dns() override { return {}; }
    base::Result<void, TunError> restore_dns() override { return {}; }
    base::Result<TunSnapshot, TunError> status() override {
        ++status_calls;
        auto s = statuses.front();
        if (statuses.size() > 1)
            statuses.pop_front();
        return s;
    }
    base::Result<void, TunError> restart() override { return {}; }
    base::Result<backend::Lease, TunError> acquire_lease() override { return backend::Lease{}; }
};

TunSnapshot running(std::uint32_t pid) {
    TunSnapshot s;
    s.running = true;
    s.pid = pid;
    s.since = "2026-01-02T03:04:05Z";
    s.clash = backend::ClashApi{"127.0.0.1:1", "x"};
    return s;
}

struct Rig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    TunSession session{backend, "smappservice", clock};
    std::vector<std::string> told;
    Rig() {
        session.set_state_observer([this](TunState old, TunState now, const std::string& reason) {
            told.push_back(std::to_string(old.pid.value_or(0)) + (now.running() ? " running " : " stopped ") +
                           reason);
        });
    }
};

TunLaunchMeta meta(std::string id) {
    TunLaunchMeta m;
    m.config_id = std::move(id);
    return m;
}

TEST(TunSessionLaunch, ANewerLaunchCancelsTheOlderOne) {
    Rig rig;
    auto first = rig.session.begin_launch("a");
    auto second = rig.session.begin_launch("b");
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(first->superseded());
    EXPECT_EQ(rig.session.launch_registered(*first, {}, meta("a")).error().code, TunErrorCode::Cancelled);
    EXPECT_EQ(rig.backend->starts, 0);
    auto launched = rig.session.launch_registered(*second, {}, meta("b"));
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->second, 100u);
    EXPECT_FALSE(second->superseded());
    EXPECT_EQ(rig.session.running_cached()->second.config_id, "b");
    EXPECT_FALSE(rig.session.is_launching());
    rig.session.begin_launch("c");
    EXPECT_TRUE(second->superseded()) << "a newer launch began after this one committed";
}

TEST(TunSessionLaunch, ACommitThatLosesStopsOnlyAnInstanceNobodyElseOwns) {
    Rig rig;
    std::unique_ptr<LaunchSlot> newer;
    auto slot = rig.session.begin_launch("a");
    rig.backend->during_start = [&] { newer = rig.session.begin_launch("b"); };
    EXPECT_EQ(rig.session.launch_registered(*slot, {}, meta("a")).error().code, TunErrorCode::Cancelled);
    EXPECT_EQ(rig.backend->stops, 1) << "the newer launch has not sent its start: the instance is stopped";

    Rig raced;
    auto old_slot = raced.session.begin_launch("a");
    std::unique_ptr<LaunchSlot> sent;
    raced.backend->during_start = [&] {
        raced.backend->during_start = nullptr;
        sent = raced.session.begin_launch("b");
        ASSERT_TRUE(raced.session.launch_registered(*sent, {}, meta("b")));
    };
    EXPECT_EQ(raced.session.launch_registered(*old_slot, {}, meta("a")).error().code,
              TunErrorCode::Cancelled);
    EXPECT_EQ(raced.backend->stops, 0) << "the newer launch's start replaces the instance";
    EXPECT_TRUE(raced.session.status_cached().running());
}

TEST(TunSessionStop, AMissingHelperCountsAsStoppedOnlyWhenNothingCouldRun) {
    Rig idle;
    idle.backend->stop_error = TunError::make(TunErrorCode::HelperMissing, "gone");
    EXPECT_TRUE(idle.session.stop());
    Rig started;
    auto slot = started.session.begin_launch("a");
    ASSERT_TRUE(started.session.launch_registered(*slot, {}, meta("a")));
    started.backend->stop_error = TunError::make(TunErrorCode::HelperMissing, "gone");
    EXPECT_FALSE(started.session.stop());
    EXPECT_TRUE(started.session.status_cached().running()) << "a failed stop keeps the state";
    started.backend->stop_error.reset();
    EXPECT_TRUE(started.session.stop());
    EXPECT_FALSE(started.session.status_cached().running());
    EXPECT_TRUE(started.told.empty()) << "stops made through the session are the caller's to publish";
}

TEST(TunSessionStatus, AsksAtMostEveryFiveSecondsAndFollowsTheHelper) {
    Rig rig;
    auto slot = rig.session.begin_launch("a");
    ASSERT_TRUE(rig.session.launch_registered(*slot, {}, meta("a")));
    rig.backend->statuses = {running(100)};
    rig.clock->t += 4s;
    EXPECT_TRUE(rig.session.status().running());
    EXPECT_EQ(rig.backend->status_calls, 0);
    rig.clock->t += 1s;
    EXPECT_TRUE(rig.session.status().running());
    EXPECT_EQ(rig.backend->status_calls, 1);
    rig.clock->t += 5s;
    rig.backend->statuses = {base::err(TunError::make(TunErrorCode::Timeout, "slow"))};
    EXPECT_TRUE(rig.session.status().running()) << "a time-out keeps the tunnel";
    rig.clock->t += 5s;
    rig.backend->statuses = {base::err(TunError::make(TunErrorCode::TunStartFailed, "grace")
                                           .with_detail({{"wire_code", "precondition_failed"}}))};
    EXPECT_FALSE(rig.session.status().running());
    EXPECT_EQ(rig.told, std::vector<std::string>{"100 stopped helper_shutting_down"});

    Rig exited;
    auto s2 = exited.session.begin_launch("a");
    ASSERT_TRUE(exited.session.launch_registered(*s2, {}, meta("a")));
    exited.clock->t += 5s;
    exited.backend->statuses = {TunSnapshot{}};
    EXPECT_FALSE(exited.session.status().running());
    EXPECT_EQ(exited.told, std::vector<std::string>{"100 stopped runtime_exited"});
}

TEST(TunSessionStatus, AdoptsATunnelFoundAtTheFirstProbeAndAsksOnce) {
    Rig rig;
    rig.backend->statuses = {TunSnapshot{}};
    EXPECT_FALSE(rig.session.status().running());
    EXPECT_FALSE(rig.session.status().running());
    EXPECT_EQ(rig.backend->status_calls, 1) << "nothing changed since the first probe";
    rig.backend->registration = privilege::HelperStatus::RequiresApproval;
    EXPECT_FALSE(rig.session.status().running());
    rig.backend->registration = privilege::HelperStatus::Enabled;
    rig.backend->statuses = {running(42)};
    EXPECT_EQ(rig.session.status().pid, 42u);
    EXPECT_EQ(rig.session.running_identity(), "42@2026-01-02T03:04:05Z");
    EXPECT_FALSE(rig.session.running_cached()) << "an adopted tunnel has no launch meta";
    rig.session.set_current_node("n", "node");
    EXPECT_FALSE(rig.session.launch_meta());
}

TEST(TunSessionDataPlane, TurnsUnhealthyOnTheSecondFailureInARow) {
    Rig rig;
    EXPECT_FALSE(rig.session.record_data_plane(false));
    EXPECT_TRUE(rig.session.data_plane_health().healthy);
    EXPECT_TRUE(rig.session.record_data_plane(false));
    EXPECT_FALSE(rig.session.data_plane_health().healthy);
    EXPECT_TRUE(rig.session.record_data_plane(true));
    EXPECT_EQ(rig.session.data_plane_health().failures, 0u);
    EXPECT_EQ(rig.session.data_plane_health().last_check.size(), 24u);
}

}  // namespace
}  // namespace tolm::tun::session
