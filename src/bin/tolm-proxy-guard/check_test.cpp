/*
 * Tests the decision table and the whole check against real lease, lock and report files in a
 * temporary directory, with only the system proxy faked. A test writes a lease, sets what
 * FakeBackend shows, runs check_once and then compares the outcome, the files left on disk and the
 * number of backend calls. FakeBackend can also change the lease in the middle of a check, which
 * is how the race with a restarted application is played out.
 */
#include "src/bin/tolm-proxy-guard/check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/log.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxy_guard {
namespace {

namespace lease = proxy_shared::lease;
using lease::RecoveryStatus;

const std::string kEndpoint = "127.0.0.1:7890";

// The system proxy as a test sets it; restore puts `after_restore` in place.
class FakeBackend final : public GuardBackend {
  public:
    // Starts as a successful reading with no proxy set; an error here makes current() fail.
    base::Result<std::optional<std::string>, std::string> now = std::optional<std::string>{};
    std::optional<std::string> original;
    std::optional<std::string> after_restore;
    base::Result<void, std::string> restore_result;
    // An error stands for services that could not be read after the restore; true means the
    // endpoint is still in use.
    base::Result<bool, std::string> in_use = false;
    // Runs inside original_endpoint, which check_once calls after its first reading of the lease
    // and before the second, so a test can replace or delete the lease between them.
    std::function<void()> on_original;
    // Counts current() and restore() but not original_endpoint(), which only looks at the payload.
    int calls = 0;
    int restores = 0;

    base::Result<std::optional<std::string>, std::string> current() override {
        ++calls;
        return now;
    }
    AfterRestore restore(const nlohmann::json&, const std::string&) override {
        ++calls;
        ++restores;
        AfterRestore after;
        // Stops at the first failure with the remaining fields at their defaults, so the check has
        // to look at the errors first.
        if (!restore_result) {
            after.restore_error = restore_result.error();
            return after;
        }
        // The proxy changes before verification, so a current() call after a failed verification
        // already sees the restored value.
        now = after_restore;
        if (!in_use) {
            after.verify_error = in_use.error();
            return after;
        }
        after.in_use = *in_use;
        after.current = after_restore;
        return after;
    }
    std::optional<std::string> original_endpoint(const nlohmann::json&) override {
        if (on_original)
            on_original();
        return original;
    }
};

class GuardCheck : public ::testing::Test {
  protected:
    fs::path lease_path() const { return dir.path() / lease::kLeaseFile; }
    fs::path report_path() const { return dir.path() / lease::kReportFile; }
    lease::ProxyLease write_lease(const std::string& endpoint = kEndpoint) {
        auto l = lease::ProxyLease::create("linux", endpoint, nlohmann::json::object());
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(lease::write_lease(lease_path(), l));
        return l;
    }
    std::optional<lease::RecoveryReport> report_on_disk() const {
        return lease::take_report(report_path()).value();
    }

    testing::TempDir dir;
    FakeBackend backend;
};

TEST(GuardDecide, ByCurrentOriginalAndLeaseEndpoint) {
    using K = Decision::Kind;
    struct Case {
        std::optional<std::string> current, original;
        K kind;
        // What Decision::current must hold: the foreign proxy for LeftAlone, and nothing for the
        // other kinds or when no proxy is set.
        std::optional<std::string> carried;
    };
    const Case cases[] = {
        {kEndpoint, kEndpoint, K::Restore, std::nullopt},  // the lease endpoint is tested first
        {"10.0.0.2:3128", "10.0.0.2:3128", K::AlreadyRestored, std::nullopt},
        {"10.0.0.9:1", "10.0.0.2:3128", K::LeftAlone, "10.0.0.9:1"},
        {"10.0.0.9:1", std::nullopt, K::LeftAlone, "10.0.0.9:1"},
        {std::nullopt, std::nullopt, K::AlreadyRestored, std::nullopt},
        {std::nullopt, "10.0.0.2:3128", K::LeftAlone, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = decide(c.current, c.original, kEndpoint);
        EXPECT_EQ(d.kind, c.kind) << c.current.value_or("none");
        EXPECT_EQ(d.current, c.carried);
    }
}

TEST_F(GuardCheck, NoLeaseMeansNoCallAndNoReport) {
    EXPECT_EQ(check_once(dir.path(), backend).kind, CheckOutcome::Kind::NoLease);
    // Zero calls shows that the check returned before it asked for the system proxy.
    EXPECT_EQ(backend.calls, 0);
    EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(GuardCheck, SkipsWhileTheApplicationHoldsTheLock) {
    write_lease();
    // The test process itself plays the application; the check's own attempt on the same file must
    // still not get the lock.
    auto held = lease::FileLock::try_exclusive(dir.path() / lease::kLeaseLockFile).value();
    ASSERT_TRUE(held);
    // With this proxy the check would restore if it got that far, so the result shows that the
    // lock alone stops it.
    backend.now = std::optional<std::string>(kEndpoint);
    EXPECT_EQ(check_once(dir.path(), backend).kind, CheckOutcome::Kind::Skipped);
    EXPECT_EQ(backend.calls, 0);
    EXPECT_TRUE(fs::exists(lease_path()));
    EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(GuardCheck, DamagedLeaseIsRemovedAndReportedAsFailed) {
    base::log::ScopedCapture logs;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the check reads it.
    std::ofstream(lease_path()) << "{not json";
    backend.now = std::optional<std::string>("10.0.0.2:3128");
    auto outcome = check_once(dir.path(), backend);
    ASSERT_EQ(outcome.kind, CheckOutcome::Kind::Report);
    EXPECT_EQ(outcome.report->status, RecoveryStatus::Failed);
    EXPECT_EQ(outcome.report->endpoint, "");
    // The lease gives nothing usable, but the report still shows the proxy as read from the
    // backend.
    EXPECT_EQ(outcome.report->current, "10.0.0.2:3128");
    EXPECT_TRUE(outcome.report->error->starts_with("代理租约无法解析："));
    EXPECT_FALSE(fs::exists(lease_path()));
    EXPECT_EQ(report_on_disk(), outcome.report);
    EXPECT_TRUE(logs.contains("看门狗读到损坏的租约，交由下次启动恢复："));
}

TEST_F(GuardCheck, RestoresWhileTheProxyStillPointsAtTheDeadApplication) {
    write_lease();
    // No original is set: the match with the lease endpoint is enough to choose Restore.
    backend.now = std::optional<std::string>(kEndpoint);
    backend.after_restore = "10.0.0.2:3128";
    auto outcome = check_once(dir.path(), backend);
    ASSERT_EQ(outcome.kind, CheckOutcome::Kind::Report);
    EXPECT_EQ(outcome.report->status, RecoveryStatus::Restored);
    EXPECT_EQ(outcome.report->current, "10.0.0.2:3128");
    EXPECT_EQ(outcome.report->source, lease::RecoverySource::Watchdog);
    EXPECT_FALSE(fs::exists(lease_path()));
    EXPECT_EQ(report_on_disk(), outcome.report);
}

// Covers the ways a check with a readable lease can fail: the first reading, the restore, the
// verification, and an endpoint still in use afterwards. The lease must survive each of them so
// that a later recovery can try again.
TEST_F(GuardCheck, FailedRecoveriesKeepTheLease) {
    struct Case {
        std::function<void(FakeBackend&)> setup;
        std::string error;
    };
    const Case cases[] = {
        {[](FakeBackend& b) { b.now = base::err(std::string("networksetup -getwebproxy failed: x")); },
         "读取系统代理失败：networksetup -getwebproxy failed: x"},
        {[](FakeBackend& b) { b.restore_result = base::err(std::string("boom")); }, "还原系统代理失败：boom"},
        {[](FakeBackend& b) { b.in_use = base::err(std::string("list")); }, "校验系统代理失败：list"},
        {[](FakeBackend& b) { b.in_use = true; }, "还原后 127.0.0.1:7890 仍被网络服务使用"},
    };
    for (const auto& c : cases) {
        write_lease();
        // A fresh backend for each case keeps one failure from leaking into the next; setup runs
        // after `now` is set, so the first case can replace it with an error.
        FakeBackend b;
        b.now = std::optional<std::string>(kEndpoint);
        c.setup(b);
        auto outcome = check_once(dir.path(), b);
        ASSERT_EQ(outcome.kind, CheckOutcome::Kind::Report);
        EXPECT_EQ(outcome.report->status, RecoveryStatus::Failed);
        EXPECT_EQ(outcome.report->error, c.error);
        EXPECT_TRUE(fs::exists(lease_path())) << c.error;
        EXPECT_EQ(report_on_disk(), outcome.report);
    }
}

// Neither outcome calls restore, yet both count as settled, so the lease is removed. The third
// case is a proxy switched off by hand, the fourth one pointed elsewhere.
TEST_F(GuardCheck, AlreadyRestoredAndLeftAloneChangeNothing) {
    struct Case {
        std::optional<std::string> now, original;
        RecoveryStatus status;
        std::optional<std::string> current;
    };
    const Case cases[] = {
        {"10.0.0.2:3128", "10.0.0.2:3128", RecoveryStatus::AlreadyRestored, "10.0.0.2:3128"},
        {std::nullopt, std::nullopt, RecoveryStatus::AlreadyRestored, std::nullopt},
        {std::nullopt, "10.0.0.2:3128", RecoveryStatus::LeftAlone, std::nullopt},
        {"10.9.9.9:80", "10.0.0.2:3128", RecoveryStatus::LeftAlone, "10.9.9.9:80"},
    };
    for (const auto& c : cases) {
        write_lease();
        FakeBackend b;
        b.now = c.now;
        b.original = c.original;
        auto outcome = check_once(dir.path(), b);
        ASSERT_EQ(outcome.kind, CheckOutcome::Kind::Report);
        EXPECT_EQ(outcome.report->status, c.status);
        EXPECT_EQ(outcome.report->current, c.current);
        EXPECT_EQ(b.restores, 0);
        EXPECT_FALSE(fs::exists(lease_path()));
    }
}

TEST_F(GuardCheck, ALeaseReplacedDuringTheCheckIsNotTouched) {
    write_lease();
    backend.now = std::optional<std::string>(kEndpoint);
    lease::ProxyLease replacement;
    // The lease read first is for port 7890; by the second reading another lease with its own id
    // lies at the same path. The recheck answers Changed, so the check ends before the restore
    // although the proxy shows the old endpoint.
    backend.on_original = [&] { replacement = write_lease("127.0.0.1:7891"); };
    EXPECT_EQ(check_once(dir.path(), backend).kind, CheckOutcome::Kind::Skipped);
    EXPECT_EQ(backend.restores, 0);
    // The new lease must still be there, not just some file at that path.
    EXPECT_EQ(lease::read_lease(lease_path()).value()->lease_id, replacement.lease_id);

    // Second round: the lease is deleted at the same moment instead, which the recheck reports as
    // Gone. The hook is swapped before write_lease puts a fresh lease in place.
    backend.on_original = [&] { fs::remove(lease_path()); };
    write_lease();
    EXPECT_EQ(check_once(dir.path(), backend).kind, CheckOutcome::Kind::NoLease);
    // Holds for both rounds, as each returned before any report was written.
    EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(GuardCheck, AReportThatCannotBeWrittenKeepsTheLease) {
    base::log::ScopedCapture logs;
    write_lease();
    // A directory with something in it occupies the report's path, so no file can take its place
    // and the write fails.
    fs::create_directories(report_path() / "occupied");
    backend.now = std::optional<std::string>(kEndpoint);
    auto outcome = check_once(dir.path(), backend);
    ASSERT_EQ(outcome.kind, CheckOutcome::Kind::Report);
    // The status tells what happened to the proxy, not whether the report reached the disk; the
    // lease that stays behind shows the latter.
    EXPECT_EQ(outcome.report->status, RecoveryStatus::Restored);
    EXPECT_TRUE(fs::exists(lease_path()));
    EXPECT_TRUE(logs.contains("看门狗写恢复报告失败（交由下次启动恢复）："));
}

}  // namespace
}  // namespace tolm::proxy_guard
