#include "src/proxy/guard_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/system_command.hpp"
#include "src/proxy/controller_test_support.hpp"
#include "src/proxy_shared/lease.hpp"
#include "testing/eventually.hpp"
#include "testing/pid_reuse.hpp"
#include "testing/private_network.hpp"
#include "testing/proc_status.hpp"

namespace tolm::proxy {
namespace {

namespace fs = std::filesystem;
namespace lease = proxy_shared::lease;
using namespace std::chrono_literals;

// Fake systemctl and systemd-run that note their arguments, one run a line.
class FakeSystemd : public ::testing::Test {
  protected:
    void SetUp() override {
        tool("systemctl", "exit 0");
        tool("systemd-run", "exit 0");
        base::set_system_command_path({tools.path().string()});
    }
    void TearDown() override { base::reset_system_command_path(); }

    void tool(const std::string& name, const std::string& then) {
        const auto path = tools.path() / name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls_file().string() << "'\n"
                            << then << "\n";
        ::chmod(path.c_str(), 0755);
    }
    fs::path calls_file() const { return tools.path() / "calls"; }
    std::string calls() const { return base::read_file(calls_file()).value_or(""); }

    testing::TempHome home;
    testing::TempDir tools;
    GuardLaunchOptions options{test::guard_program(), home.path() / ".tolm", GuardLaunchMethod::Systemd};
};

TEST_F(FakeSystemd, AMissingGuardProgramFailsBeforeAnyCommand) {
    options.program = home.path() / "nowhere" / kGuardProgram;
    auto r = ensure_running(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "包里没有看门狗二进制（" + options.program.string() + "）；崩溃后的代理只能等下次启动恢复");
    EXPECT_EQ(calls(), "");
}

TEST_F(FakeSystemd, RestartsTheTransientUnitWithOurEnvironment) {
    ASSERT_TRUE(ensure_running(options));
    const std::string unit = std::string(kGuardLabel) + ".service";
    const std::string all = calls();
    const std::string stops =
        "systemctl --user stop " + unit + "\nsystemctl --user reset-failed " + unit + "\n";
    ASSERT_TRUE(all.starts_with(stops)) << all;
    const std::string start = all.substr(stops.size());
    EXPECT_TRUE(
        start.starts_with("systemd-run --user --unit=" + std::string(kGuardLabel) + " --collect --quiet "));
    EXPECT_NE(start.find(" --setenv=HOME=" + home.path().string() + " "), std::string::npos) << start;
    EXPECT_NE(start.find(" --setenv=TOLM_SYSTEM_COMMAND_PATH=" + tools.path().string() + " "),
              std::string::npos);
    EXPECT_TRUE(start.ends_with(" " + options.program.string() + "\n")) << start;
}

TEST_F(FakeSystemd, ARefusedStartIsReportedWithItsText) {
    tool("systemd-run", "echo 'Failed to start transient service unit' >&2; exit 1");
    auto r = ensure_running(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "systemd-run --user 未成功：Failed to start transient service unit");
}

TEST_F(FakeSystemd, AutomaticChoiceAsksTheUserManager) {
    EXPECT_TRUE(user_manager_running());
    tool("systemctl", "exit 1");
    EXPECT_FALSE(user_manager_running());
}

// A data folder with a lease whose lock is held here, so that the real guard, started as the detached
// child, keeps running.
struct LeasedFolder {
    LeasedFolder() {
        EXPECT_TRUE(
            lease::write_lease(dir / lease::kLeaseFile, ProxyLease::create("linux", "127.0.0.1:1", {})));
        held = lease::FileLock::try_exclusive(dir / lease::kLeaseLockFile).value();
        EXPECT_TRUE(held);
    }
    // The running guard's, as the launch wrote it.
    pid_t guard_pid() const { return std::stoi(base::read_file(dir / kGuardPidFile).value()); }
    testing::TempHome home;
    fs::path dir = home.path() / ".tolm";
    std::optional<lease::FileLock> held;
    GuardLaunchOptions options{test::guard_program(), dir, GuardLaunchMethod::Spawn};
};

// The detached child, with the real guard.
TEST(GuardSpawn, ASecondStartReplacesTheRunningGuard) {
    const LeasedFolder folder;
    ASSERT_TRUE(folder.held);
    const GuardLaunchOptions& options = folder.options;
    const auto pid_of = [&] { return folder.guard_pid(); };
    ASSERT_TRUE(ensure_running(options));
    const int first = pid_of();
    EXPECT_EQ(::kill(first, 0), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(ensure_running(options));
    const int second = pid_of();
    EXPECT_NE(second, first);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe"), fs::canonical(options.program));
    // The first is gone (reaped, or at most a zombie for a moment).
    if (const auto line = base::read_file("/proc/" + std::to_string(first) + "/stat")) {
        EXPECT_NE(line->find(") Z"), std::string::npos) << *line;
    }
    ::kill(second, SIGTERM);
}

// The running guard ends on the second start's SIGTERM and is reaped at once (the start left it to a thread
// that waits for its end), and another user's process takes its number (forced in a process namespace of
// the test's own) while the start waits for the guard to be gone: whatever has the number after the guard
// ended, that process or the new guard, is left alone.
TEST(GuardSpawn, AProcessThatTookTheNumberOfTheGuardItReplacesIsLeftAlone) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network(testing::PrivateNetworkOptions{.own_processes = true});
    const LeasedFolder folder;
    ASSERT_TRUE(folder.held);
    const GuardLaunchOptions& options = folder.options;
    ASSERT_TRUE(ensure_running(options));
    const pid_t first = folder.guard_pid();

    pid_t taker = -1;
    std::jthread reuse([&] {
        if (testing::eventually([&] { return ::kill(first, 0) != 0 && errno == ESRCH; }, 30s, 1ms))
            taker = testing::idle_process_numbered(first, 54321);
    });
    const auto started = ensure_running(options);
    reuse.join();
    const pid_t second = folder.guard_pid();
    struct Ended {
        pid_t taker, second;
        ~Ended() {
            for (const pid_t pid : {taker, second})
                if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                    ::waitpid(pid, nullptr, 0);
        }
    } ended{taker, second};
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(taker == first || second == first) << "nothing took the number";
    EXPECT_FALSE(testing::process_ended(first)) << "the process that took the number was signalled";
}

}  // namespace
}  // namespace tolm::proxy
