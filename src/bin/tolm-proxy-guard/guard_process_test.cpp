// The guard program itself, run as the user's agent would run it: HOME names the data directory and the
// networksetup stand-in answers for the system proxy.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "src/proxy_shared/lease.hpp"
#include "src/proxy_shared/macos_wire.hpp"
#include "testing/build_tree.hpp"
#include "testing/lock_holder.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxy_guard {
namespace {

namespace fs = std::filesystem;
namespace lease = proxy_shared::lease;
namespace wire = proxy_shared::macos_wire;
using namespace std::chrono_literals;

fs::path guard_program() {
    return testing::build_dir() / "src/bin/tolm-proxy-guard/tolm-proxy-guard";
}

// Both outputs go to pipes, whatever the caller's options say, and the child is returned still
// running, so a test can change the locks or send signals meanwhile.
base::Result<base::Child, base::ProcessError> start_guard(base::ProcessOptions o = {}) {
    o.stdout_mode = base::Output::pipe;
    o.stderr_mode = base::Output::pipe;
    return base::Child::spawn(guard_program().string(), {}, o);
}

std::string guard_log(const fs::path& home) {
    // A missing log reads as empty, so comparing it with an expected line fails plainly.
    return base::read_file(home / ".tolm/logs/proxy-guard.log").value_or("");
}

TEST(GuardProcess, WithoutHomeItSaysSoAndEnds) {
    testing::TempHome home;
    base::ProcessOptions o;
    // Only the child loses HOME; the temporary home stays, so the last check can look for a data
    // directory created there by mistake.
    o.remove_env = {"HOME"};
    o.timeout = 60s;
    auto ran = base::run(guard_program().string(), {}, o);
    ASSERT_TRUE(ran);
    // A missing HOME is reported on standard error but still ends with success.
    EXPECT_TRUE(ran->status.success());
    EXPECT_EQ(ran->stderr_bytes, "tolm-proxy-guard: HOME 未设置，无法定位数据目录（.tolm 或 .tolm-dev）\n");
    EXPECT_FALSE(fs::exists(home.path() / ".tolm"));
}

TEST(GuardProcess, EndsAfterThreeChecksWithoutALease) {
    testing::TempHome home;
    const auto start = std::chrono::steady_clock::now();
    auto child = start_guard();
    ASSERT_TRUE(child);
    auto status = child->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // Two one-second sleeps between the three checks.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(fs::exists(home.path() / ".tolm/proxy-guard.lock"));
}

TEST(GuardProcess, ASecondGuardLeavesAtOnce) {
    testing::TempHome home;
    // The test holds the guard lock itself in place of a first guard.
    auto first = lease::FileLock::try_exclusive(home.path() / ".tolm" / lease::kGuardLockFile).value();
    ASSERT_TRUE(first);
    base::ProcessOptions o;
    o.timeout = 60s;
    auto ran = base::run(guard_program().string(), {}, o);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success());
    // Compares the whole log, so the second guard must have written nothing besides this line.
    EXPECT_EQ(guard_log(home.path()), "[INFO] 另一个看门狗已在运行，退出\n");
}

class GuardWithLease : public ::testing::Test {
  protected:
    // Builds the state a running application leaves: an earlier proxy on Ethernet, a snapshot of
    // it, the system proxy pointed at port 7890, a lease carrying the snapshot, and the lease lock
    // held. The snapshot must come before apply, or it would record the application's own endpoint
    // as the one to return to.
    void SetUp() override {
        standin.run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
        auto snapshot = wire::capture();
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(wire::apply(7890));
        auto l = lease::ProxyLease::create("linux", "127.0.0.1:7890", *snapshot);
        ASSERT_TRUE(lease::write_lease(data_dir() / lease::kLeaseFile, l));
        app_lock = lease::FileLock::try_exclusive(data_dir() / lease::kLeaseLockFile).value();
        ASSERT_TRUE(app_lock);
    }
    fs::path data_dir() const { return home.path() / ".tolm"; }
    // The guard ends once it has put the saved settings back, removed the lease and reported it.
    void expect_restored_by(base::Child& guard) {
        // The minute is only an upper bound; the guard has to notice the free lock by itself.
        auto status = guard.wait(60s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
        // This is the proxy set on Ethernet before the snapshot, so the value went through the
        // payload of the lease and back.
        EXPECT_EQ(wire::current().value(), "10.0.0.2:3128");
        EXPECT_FALSE(fs::exists(data_dir() / lease::kLeaseFile));
        auto report = lease::take_report(data_dir() / lease::kReportFile).value();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->status, lease::RecoveryStatus::Restored);
        EXPECT_EQ(report->source, lease::RecoverySource::Watchdog);
    }

    testing::TempHome home;
    testing::NetworksetupStandin standin{{"Wi-Fi", "Ethernet"}};
    // Held for as long as a test wants the application alive. Being declared last, it is destroyed
    // first, while the temporary home still exists.
    std::optional<lease::FileLock> app_lock;
};

TEST_F(GuardWithLease, WaitsWhileTheApplicationLivesAndRestoresOnceItIsGone) {
    auto child = start_guard();
    ASSERT_TRUE(child);
    // Longer than the two one-second pauses after which a guard without a lease ends, so a guard
    // that is still running shows that a check skipped for the lock does not count towards that
    // end.
    std::this_thread::sleep_for(2500ms);
    // An empty value means that the process has not ended yet.
    ASSERT_EQ(child->try_wait().value(), std::nullopt)
        << "the guard must keep checking while the lock is held";
    EXPECT_TRUE(fs::exists(data_dir() / lease::kLeaseFile));
    EXPECT_EQ(wire::current().value(), "127.0.0.1:7890");

    app_lock.reset();  // the application is gone
    expect_restored_by(*child);
    // The log holds this single line, so the checks that were skipped while the lock was held left
    // no trace in it.
    EXPECT_EQ(guard_log(home.path()), "[INFO] 处理完成：Restored（当前 Some(\"10.0.0.2:3128\")）\n");
}

TEST_F(GuardWithLease, RestoresWhenTheProgramThatWroteTheLeaseIsKilled) {
    // The fixture's own lock has to go first, or the separate process below could not take it.
    app_lock.reset();
    testing::LockHolder app(data_dir() / lease::kLeaseLockFile);
    ASSERT_TRUE(app.holding());
    auto l = lease::read_lease(data_dir() / lease::kLeaseFile).value().value();
    // The lease now names the process that really holds the lock, as it would if that program had
    // written it. This happens before the guard starts, so the guard sees one lease throughout.
    l.owner.pid = static_cast<std::uint32_t>(app.pid());
    ASSERT_TRUE(lease::write_lease(data_dir() / lease::kLeaseFile, l));

    auto child = start_guard();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(child->try_wait().value(), std::nullopt) << "the guard must wait while the program lives";
    // The process gets no chance to clean up; its lock is released by its death, and that is the
    // guard's cue.
    app.kill();
    expect_restored_by(*child);
}

TEST_F(GuardWithLease, ATerminationSignalEndsItAtOnce) {
    auto child = start_guard();
    ASSERT_TRUE(child);
    // Gives the guard time to start and reach its waiting; the lock is held throughout, so it has
    // no reason to end by itself.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait(60s);
    ASSERT_TRUE(status);
    // Success means that the guard handled the signal and exited normally instead of being killed
    // by it.
    EXPECT_TRUE(status->success()) << status->text();
    // Ending on a signal is not a recovery: the application still holds its lock, so its lease
    // must stay.
    EXPECT_TRUE(fs::exists(data_dir() / lease::kLeaseFile));
}

}  // namespace
}  // namespace tolm::proxy_guard
