/*
 * Exercises recovery of the system proxy after the application dies while its own endpoint is
 * still set. The first fixture works in memory: it stores a backup and a lease, scripts what the
 * platform will answer, and checks the resulting status and what becomes of the backup, lease,
 * report and archive files. The second kills a real process that has enabled the proxy, then lets
 * a guard process or the next start repair the settings. The last runs enable and disable against
 * GNOME settings and compares them before and after. The files under the temporary home are the
 * state shared by controllers, guard and assertions, so each step depends on what the previous one
 * left there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "src/proxy/controller.hpp"
#include "src/proxy/controller_test_support.hpp"

namespace tolm::proxy {
namespace {

namespace lease = proxy_shared::lease;
using namespace std::chrono_literals;
using test::FakePlatform;
using test::Home;

// Must agree with the host and port in the fixtures' backups and with the 7890 passed to the
// enabler. Recovery compares the current setting with this value to tell the application's own
// leftover from a setting the user chose.
const std::string kEndpoint = "127.0.0.1:7890";
const std::string kUsers = "10.0.0.2:3128";

// ---- the decision step, on a system proxy held in memory ----

class RecoveryDecision : public ::testing::Test {
  protected:
    // Each test starts as if the application had died connected: both the backup and the lease
    // exist. Tests that need a different start remove or overwrite one of them.
    void SetUp() override {
        ASSERT_TRUE(controller->store().save(backup));
        ASSERT_TRUE(lease::write_lease(home.file(lease::kLeaseFile), stored_lease));
    }
    // True when recovery has finished with the stored state: the store loads no backup and the
    // lease file is gone. Finding just one of them makes this false, so a row that expects no
    // retirement does not by itself prove that both survived.
    bool retired() const {
        return !controller->store().load().value() && !fs::exists(home.file(lease::kLeaseFile));
    }

    Home home;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    // Members are initialised in declaration order, so the home and platform must come before the
    // controller built from them, and the backup before the lease that copies its payload.
    std::unique_ptr<ProxyController> controller = home.controller(platform);
    ProxyBackup backup = ProxyBackup::create("linux", {"127.0.0.1", 7890}, nlohmann::json{{"services", 1}});
    ProxyLease stored_lease = ProxyLease::create("linux", kEndpoint, backup.payload);
};

// Runs the decision once per row, with the platform scripted by the row. Failed rows must keep the
// backup and lease so that a later attempt still has something to restore from. The other rows
// retire both, and the two LeftAlone rows also archive the backup.
TEST_F(RecoveryDecision, EightCases) {
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> setup;
        RecoveryStatus status;
        std::optional<std::string> current;
        std::optional<std::string> error;
        bool retires;
        bool archives;
    };
    const Case cases[] = {
        {"restore fails", [](FakePlatform& p) { p.restore_result = base::err(RuntimeError::proxy("x")); },
         RecoveryStatus::Failed, kEndpoint, "还原系统代理失败：proxy error: x", false, false},
        {"verify fails",
         [](FakePlatform& p) {
             p.active = ProxyResult<std::vector<std::string>>(base::err(RuntimeError::proxy("y")));
         },
         RecoveryStatus::Failed, std::nullopt, "校验系统代理失败：proxy error: y", false, false},
        {"still in use",
         [](FakePlatform& p) {
             p.active = std::vector<std::string>{kUsers, kEndpoint};
         },
         RecoveryStatus::Failed, std::nullopt, "还原后 127.0.0.1:7890 仍被网络服务使用", false, false},
        {"restored", [](FakePlatform& p) { p.after_restore = kUsers; }, RecoveryStatus::Restored, kUsers,
         std::nullopt, true, false},
        {"nothing set, nothing saved", [](FakePlatform& p) { p.now = std::optional<std::string>(); },
         RecoveryStatus::AlreadyRestored, std::nullopt, std::nullopt, true, false},
        {"back at the original",
         [](FakePlatform& p) {
             // The current value equals the saved original, so there is nothing to restore and
             // nothing to archive. The next row keeps the same original but clears the current
             // value, which turns the answer into LeftAlone: an empty proxy counts as restored
             // when the original was empty too.
             p.now = std::optional<std::string>(kUsers);
             p.original = kUsers;
         },
         RecoveryStatus::AlreadyRestored, kUsers, std::nullopt, true, false},
        {"switched off by the user",
         [](FakePlatform& p) {
             p.now = std::optional<std::string>();
             p.original = kUsers;
         },
         RecoveryStatus::LeftAlone, std::nullopt, std::nullopt, true, true},
        {"pointed elsewhere by the user",
         [](FakePlatform& p) {
             p.now = std::optional<std::string>("10.9.9.9:80");
             p.original = kUsers;
         },
         RecoveryStatus::LeftAlone, "10.9.9.9:80", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row may have retired the backup and lease, so both are written again before
        // each decision.
        ASSERT_TRUE(controller->store().save(backup));
        ASSERT_TRUE(lease::write_lease(home.file(lease::kLeaseFile), stored_lease));
        // Without this the last row could pass on the archive left by the row before it, since
        // both expect the file to exist.
        fs::remove(home.file(lease::kLeftAloneFile));
        *platform = FakePlatform{};
        // The default is a proxy still on the own endpoint, set before the row's setup runs so
        // that a row can replace it. The platform object is assigned in place because the
        // controller holds the same shared pointer.
        platform->now = std::optional<std::string>(kEndpoint);
        c.setup(*platform);
        auto report = controller->attempt_recovery(stored_lease, home.data_dir, RecoverySource::Signal, true);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->status, c.status);
        EXPECT_EQ(report->endpoint, kEndpoint);
        EXPECT_EQ(report->current, c.current);
        EXPECT_EQ(report->error, c.error);
        EXPECT_EQ(retired(), c.retires);
        EXPECT_EQ(fs::exists(home.file(lease::kLeftAloneFile)), c.archives);
        // The report on disk must equal the returned one, for failures as well as successes.
        EXPECT_EQ(lease::take_report(home.file(lease::kReportFile)).value(), report.value());
    }
}

TEST_F(RecoveryDecision, UnreadableSystemProxyFailsWithoutTouchingAnythingEvenOnTheSignalPath) {
    // The failure is in reading the current setting, before there is anything to compare. Unlike
    // the failed restores in the table above, this one leaves no report file, and the backup and
    // lease stay for the next attempt.
    platform->now = base::err(RuntimeError::proxy("networksetup -getwebproxy failed: gone"));
    auto report = controller->recover_on_signal().value();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, RecoveryStatus::Failed);
    EXPECT_EQ(report->error, "读取系统代理失败：proxy error: networksetup -getwebproxy failed: gone");
    EXPECT_TRUE(controller->store().load().value());
    EXPECT_TRUE(fs::exists(home.file(lease::kLeaseFile)));
    EXPECT_FALSE(fs::exists(home.file(lease::kReportFile)));
}

TEST_F(RecoveryDecision, SignalCleanUpWritesItsReportForTheNextStart) {
    platform->now = std::optional<std::string>(kEndpoint);
    auto report = controller->recover_on_signal().value();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, RecoveryStatus::Restored);
    EXPECT_EQ(report->source, RecoverySource::Signal);
    EXPECT_TRUE(retired());
    // With neither lease nor backup there is nothing to do and nothing is written.
    EXPECT_TRUE(lease::take_report(home.file(lease::kReportFile)).value());
    // Taking the report above also removed its file, which is what lets the next check show that
    // this second call wrote nothing new.
    EXPECT_EQ(controller->recover_on_signal().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kReportFile)));
}

TEST_F(RecoveryDecision, StartUpTakesTheGuardsReport) {
    struct Case {
        RecoveryStatus guard;
        bool lease_left;
        std::optional<std::string> now;
        RecoveryStatus want;
        RecoverySource source;
    };
    // In the second row the local decision alone would say AlreadyRestored, since no proxy is set.
    // Expecting Restored from Watchdog shows that the guard's report takes precedence. The last
    // row has no lease, so the start has to repair from the backup in the store.
    const Case cases[] = {
        // The guard restored and removed the lease: its report is the answer, the store is cleared.
        {RecoveryStatus::Restored, false, kUsers, RecoveryStatus::Restored, RecoverySource::Watchdog},
        // A lease is still there but nothing is left to do locally: the guard's account stands.
        {RecoveryStatus::Restored, true, std::nullopt, RecoveryStatus::Restored, RecoverySource::Watchdog},
        {RecoveryStatus::LeftAlone, false, kUsers, RecoveryStatus::LeftAlone, RecoverySource::Watchdog},
        // A failed guard leaves the repair to the start.
        {RecoveryStatus::Failed, true, kEndpoint, RecoveryStatus::Restored, RecoverySource::Startup},
        {RecoveryStatus::Failed, false, kEndpoint, RecoveryStatus::Restored, RecoverySource::Startup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(lease::log_name(c.guard));
        ASSERT_TRUE(controller->store().save(backup));
        if (c.lease_left)
            ASSERT_TRUE(lease::write_lease(home.file(lease::kLeaseFile), stored_lease));
        else
            fs::remove(home.file(lease::kLeaseFile));
        fs::remove(home.file(lease::kLeftAloneFile));
        ASSERT_TRUE(lease::write_report(home.file(lease::kReportFile),
                                        RecoveryReport::create(c.guard, kEndpoint, std::nullopt, std::nullopt,
                                                               RecoverySource::Watchdog)));
        *platform = FakePlatform{};
        platform->now = c.now;
        // A new controller stands for the next start of the application. It shares the platform
        // and the home with the old one, but nothing the old one held in memory.
        auto fresh = home.controller(platform);
        auto result = fresh->recover_on_startup().value();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.want);
        EXPECT_EQ(result->source, c.source);
        EXPECT_EQ(fresh->store().load().value(), std::nullopt);
        EXPECT_FALSE(fs::exists(home.file(lease::kReportFile)));
        // The guard is represented here by its report alone, so an archive that exists at this
        // point was written by the start-up itself, from the backup still in the store.
        EXPECT_EQ(fs::exists(home.file(lease::kLeftAloneFile)), c.guard == RecoveryStatus::LeftAlone);
    }
}

TEST_F(RecoveryDecision, AnUnreadableLeaseAtStartUpIsDeletedAndTheBackupUsed) {
    base::log::ScopedCapture logs;
    // Replaces the valid lease from SetUp. The stream is a temporary, so it is flushed and closed
    // at the end of this statement, before recovery reads the file.
    std::ofstream(home.file(lease::kLeaseFile)) << "{broken";
    platform->now = std::optional<std::string>(kEndpoint);
    auto result = controller->recover_on_startup().value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::Restored);
    EXPECT_EQ(result->source, RecoverySource::Startup);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
    EXPECT_TRUE(logs.contains("读代理租约失败，改按备份表恢复："));
}

TEST_F(RecoveryDecision, WithoutADataDirectoryTheStoreAloneDecides) {
    // The bare controller still sees the backup that SetUp saved, and it is this backup that
    // yields the LeftAlone answer below. The second call returns nothing because the first one
    // cleared the store.
    auto bare = home.controller(platform, false);
    platform->now = std::optional<std::string>("10.9.9.9:80");
    auto left = bare->recover_on_startup().value();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, RecoveryStatus::LeftAlone);
    EXPECT_EQ(left->current, "10.9.9.9:80");
    EXPECT_EQ(bare->recover_on_startup().value(), std::nullopt);

    ASSERT_TRUE(bare->store().save(backup));
    platform->now = std::optional<std::string>(kEndpoint);
    platform->restore_result = base::err(RuntimeError::proxy("denied"));
    // A failed restore comes back here as an error, not as a report with status Failed. The prefix
    // appears twice in the text because the platform's error, already formatted, is wrapped in
    // another one.
    auto failed = bare->recover_on_startup();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "proxy error: 还原系统代理失败：proxy error: denied");
}

// ---- crashes, for real: a process enables the proxy on the stand-in and is killed ----

class Crash : public ::testing::Test {
  protected:
    // The user's own setting sits on Ethernet while Wi-Fi has none. The snapshot covers all
    // services, so comparing against it later catches a service that was left changed as well as
    // one that was not restored.
    void SetUp() override {
        standin.run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
        before = standin.state().at("services");
    }

    // Starts the enabler (with the guard when asked), waits for "enabled", then kills it with SIGKILL.
    void enable_then_crash(bool with_guard) {
        // The enabler takes the data directory, the port and, optionally, the guard's program.
        // Without the third argument no guard is started and the repair falls to the next start.
        std::vector<std::string> args = {home.data_dir.string(), "7890"};
        if (with_guard)
            args.push_back(test::guard_program().string());
        base::ProcessOptions o;
        o.stdout_mode = base::Output::pipe;
        auto child = base::Child::spawn(test::enabler_program().string(), args, o);
        ASSERT_TRUE(child) << child.error().message();
        base::UniqueFd out = child->take_stdout();
        std::string said;
        char c;
        // Reads one byte at a time up to the newline. If the child exits early, read returns 0 and
        // the loop ends, so the comparison below fails with whatever was printed instead of
        // blocking.
        while (::read(out.get(), &c, 1) == 1 && c != '\n')
            said += c;
        ASSERT_EQ(said, "enabled");
        ASSERT_EQ(standin.setting("Wi-Fi", "socks")["server"], "127.0.0.1");
        ASSERT_TRUE(child->kill());
        (void)child->wait();
        // Taken after the child has been reaped, so the times measured from here do not include
        // the kill itself.
        killed_at = std::chrono::steady_clock::now();
    }

    // Waits (generously) until `done` holds; false if it never does.
    static bool eventually(const std::function<bool()>& done) {
        // The condition is tested before the deadline, so one that already holds returns at once.
        // The long limit costs time only on failure, and the steady clock is not affected by
        // changes to the wall clock.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    Home home;
    testing::NetworksetupStandin standin{{"Wi-Fi", "Ethernet", "Thunderbolt Bridge"}};
    nlohmann::json before;
    std::chrono::steady_clock::time_point killed_at;
};

TEST_F(Crash, TheGuardRestoresAndTheNextStartReadsItsReport) {
    enable_then_crash(true);
    auto since_kill = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     killed_at)
            .count();
    };
    // The settings are awaited before the report, matching the guard's order of work, so the
    // second time can never be smaller than the first.
    ASSERT_TRUE(eventually([&] { return standin.state().at("services") == before; }));
    const auto restored_ms = since_kill();
    ASSERT_TRUE(eventually([&] { return fs::exists(home.file(lease::kReportFile)); }));
    const auto reported_ms = since_kill();
    std::cout << "after kill -9: settings restored in " << restored_ms << " ms, report written in "
              << reported_ms << " ms\n";
    // The times are printed and recorded in the test results but have no upper bound here, so a
    // slow machine does not fail the test beyond the limit of the polling.
    RecordProperty("guard_restored_ms", static_cast<int>(restored_ms));
    RecordProperty("guard_report_ms", static_cast<int>(reported_ms));
    // The guard removes the lease once the report is on disk, so the lease may outlive the report's arrival
    // by a moment.
    EXPECT_TRUE(eventually([&] { return !fs::exists(home.file(lease::kLeaseFile)); }));

    // Start-up has nothing left to repair and answers from the guard's report, hence the Watchdog
    // source. The current value is the one Ethernet held before the crash.
    auto result = home.controller()->recover_on_startup().value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::Restored);
    EXPECT_EQ(result->source, RecoverySource::Watchdog);
    EXPECT_EQ(result->current, "10.0.0.2:3128");
    EXPECT_EQ(home.controller()->store().load().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kReportFile)));
}

TEST_F(Crash, WithoutTheGuardTheNextStartRestores) {
    enable_then_crash(false);
    // With no guard running, the repair happens inside this call, so the state can be checked
    // straight afterwards without polling.
    auto result = home.controller()->recover_on_startup().value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::Restored);
    EXPECT_EQ(result->source, RecoverySource::Startup);
    EXPECT_EQ(result->current, "10.0.0.2:3128");
    EXPECT_EQ(standin.state().at("services"), before);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
}

TEST_F(Crash, AUserChangeInBetweenIsLeftAloneAndTheBackupArchived) {
    enable_then_crash(false);
    standin.run({"-setwebproxy", "Wi-Fi", "192.168.1.5", "8888"});
    // Taken after the user's change and over all services. Recovery must leave this whole state as
    // it is, including the settings the user did not touch.
    const auto users_choice = standin.state().at("services");
    // Loaded before recovery, which clears the store. The archive is compared with the text of
    // this copy.
    const auto stored = home.controller()->store().load().value();
    ASSERT_TRUE(stored);

    auto result = home.controller()->recover_on_startup().value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::LeftAlone);
    EXPECT_EQ(result->current, "192.168.1.5:8888");
    EXPECT_EQ(standin.state().at("services"), users_choice);
    EXPECT_EQ(base::read_file(home.file(lease::kLeftAloneFile)).value(), backup_text(*stored));
    struct stat st {};
    ASSERT_EQ(::stat(home.file(lease::kLeftAloneFile).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the archived proxy settings may
    // be read and written by their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(home.controller()->store().load().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
}

TEST_F(Crash, TheGuardLeavesAUserChangeAloneAndTheStartArchives) {
    // The guard is started but the user's change lands before its first check after the crash: the guard
    // sees the proxy pointed elsewhere.
    std::vector<std::string> args = {home.data_dir.string(), "7890", test::guard_program().string()};
    // The steps of enable_then_crash are repeated here because the user's change has to land
    // between the "enabled" line and the kill, and the helper does both in one go.
    base::ProcessOptions o;
    o.stdout_mode = base::Output::pipe;
    auto child = base::Child::spawn(test::enabler_program().string(), args, o);
    ASSERT_TRUE(child);
    base::UniqueFd out = child->take_stdout();
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') {
    }
    standin.run({"-setwebproxy", "Wi-Fi", "192.168.1.5", "8888"});
    const auto users_choice = standin.state().at("services");
    ASSERT_TRUE(child->kill());
    (void)child->wait();
    // Once the report exists the guard has made its decision, so the comparison below no longer
    // races with it.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.file(lease::kReportFile)); }));
    EXPECT_EQ(standin.state().at("services"), users_choice);

    auto result = home.controller()->recover_on_startup().value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::LeftAlone);
    EXPECT_EQ(result->source, RecoverySource::Watchdog);
    EXPECT_TRUE(fs::exists(home.file(lease::kLeftAloneFile)));
    EXPECT_EQ(home.controller()->store().load().value(), std::nullopt);
}

TEST_F(Crash, ABackupOfAnEarlierVersionThatHoldsTheOwnEndpointIsRepairedAtStart) {
    // An earlier version, connecting while a leftover of its own held Wi-Fi on 127.0.0.1:7890, kept that as
    // the user's setting; then it died connected on the same port.
    for (const char* verb : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
        standin.run({verb, "Wi-Fi", "127.0.0.1", "7890"});
    auto controller = home.controller();
    const auto polluted = controller->platform().capture().value();
    ASSERT_TRUE(controller->store().save(ProxyBackup::create("linux", {"127.0.0.1", 7890}, polluted)));
    ASSERT_TRUE(lease::write_lease(home.file(lease::kLeaseFile),
                                   lease::ProxyLease::create("linux", kEndpoint, polluted)));
    // Applied after the capture and the saves, as in a real connection; the system proxy is now on
    // the same port that the backup names as the original.
    ASSERT_TRUE(controller->platform().apply(7890));

    auto result = home.controller()->recover_on_startup().value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::Restored) << result->error.value_or("");
    EXPECT_EQ(result->current, "10.0.0.2:3128");
    EXPECT_EQ(standin.state().at("services"), before);
    EXPECT_EQ(home.controller()->store().load().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
    // The port stays known for the application's own: a leftover on it is cleared by the repairs.
    EXPECT_EQ(home.controller()->own_endpoints(), std::vector<std::string>{kEndpoint});
}

TEST_F(Crash, StartUpTriesTheLockTwiceAndDrainsAReportThatArrivesLate) {
    enable_then_crash(false);
    base::log::ScopedCapture logs;
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    // A separate process takes the exclusive lock and keeps it while sleep runs. The 60 seconds
    // must outlast both waits of the start-up and the checks after it.
    auto holder =
        base::Child::spawn("flock", {"-x", home.file(lease::kLeaseLockFile).string(), "sleep", "60"}, o);
    ASSERT_TRUE(holder);
    // Spawning returns before flock has necessarily got the lock. Polling until an attempt to take
    // it fails makes sure the start-up really meets a held lock.
    ASSERT_TRUE(eventually(
        [&] { return !lease::FileLock::try_exclusive(home.file(lease::kLeaseLockFile)).value(); }));

    const auto start = std::chrono::steady_clock::now();
    auto result = home.controller()->recover_on_startup().value();
    const auto waited = std::chrono::steady_clock::now() - start;
    std::cout << "start-up recovery without the lock took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    // The lower bound shows that the start-up waited for the lock through both rounds before it
    // went on. It still restores without the lock, so a guard that hangs cannot block the repair
    // for good.
    EXPECT_GE(waited, 6s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, RecoveryStatus::Restored);
    EXPECT_EQ(result->source, RecoverySource::Startup);
    EXPECT_EQ(standin.state().at("services"), before);
    EXPECT_TRUE(logs.contains("启动时未拿到代理租约锁（看门狗可能仍在还原），再等一轮："));
    EXPECT_TRUE(logs.contains("仍未拿到代理租约锁，继续恢复；稍后会清掉迟到的报告："));

    // The guard, still holding the lock, reports after the start has dealt with the lease.
    ASSERT_TRUE(lease::write_report(home.file(lease::kReportFile),
                                    RecoveryReport::create(RecoveryStatus::Restored, kEndpoint, std::nullopt,
                                                           std::nullopt, RecoverySource::Watchdog)));
    // The controller that ran the start-up was a temporary and is already gone, so the removal of
    // late reports must not depend on it staying alive. It happens in the background, hence the
    // polling.
    EXPECT_TRUE(eventually([&] { return !fs::exists(home.file(lease::kReportFile)); }));
    EXPECT_TRUE(eventually([&] { return logs.contains("丢弃看门狗迟到的恢复报告：Restored"); }));
    // The sleep started by flock inherits the locked descriptor, so killing flock alone would
    // leave the lock held. The whole group has to go.
    holder->kill_group();
}

// ---- GNOME's settings as the back end, in a keyfile under the temporary home ----

class GnomeRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override { standin.follow_gnome(); }

    // Returns what gsettings printed. On failure it records a non-fatal error and returns an empty
    // string, because the fatal assertions cannot be used in a function that returns a value.
    std::string gsettings(const std::vector<std::string>& args) {
        base::ProcessOptions o;
        o.search_path = {"/usr/bin", "/bin"};
        o.timeout = 60s;
        auto ran = base::run("gsettings", args, o);
        EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().message());
        return ran ? ran->stdout_bytes : std::string();
    }
    // Lists the proxy schema with its child schemas, so one string holds the mode, the automatic
    // configuration address and the per-protocol hosts and ports.
    std::string all() { return gsettings({"list-recursively", "org.gnome.system.proxy"}); }

    Home home;  // XDG_CONFIG_HOME inside the temporary home: the keyfile lives there
    // Makes GSettings store its values in a file under the configuration directory, not in the
    // desktop's own database. It is declared after the home so that the variable is put back
    // before the home is destroyed.
    testing::ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
    testing::NetworksetupStandin standin{{"Wired"}};
};

TEST_F(GnomeRoundTrip, AUsersAutomaticProxyComesBackExactly) {
    gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/proxy.pac"});
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    // Taken after the user's settings are in place and before enable. The mode has to go from auto
    // to manual and back, and the final comparison also covers keys that enable was not expected
    // to touch.
    const std::string before = all();
    auto controller = home.controller();
    ASSERT_TRUE(controller->enable(7890));
    // gsettings prints strings in single quotes, numbers bare, and ends with a newline, so the
    // expected texts include these.
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'\n");
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "7890\n");
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(all(), before);
}

TEST_F(GnomeRoundTrip, AUsersManualProxyComesBackExactly) {
    gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"});
    gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
    gsettings({"set", "org.gnome.system.proxy.https", "host", "proxy.corp.example"});
    // The port differs from the 3128 used for http, so a restore that swapped the two protocols or
    // copied one to the other would show up in the comparison.
    gsettings({"set", "org.gnome.system.proxy.https", "port", "3129"});
    gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
    const std::string before = all();
    auto controller = home.controller();
    ASSERT_TRUE(controller->enable(7890));
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'\n");
    EXPECT_EQ(controller->current_now(), "127.0.0.1:7890");
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(all(), before);
    // With different http and https ports set, the current endpoint is the http one: 3128, not
    // 3129.
    EXPECT_EQ(controller->current_now(), "proxy.corp.example:3128");
}

}  // namespace
}  // namespace tolm::proxy
