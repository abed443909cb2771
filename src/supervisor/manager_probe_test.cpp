#include "src/supervisor/manager_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "src/supervisor/pidfile.hpp"
#include "src/supervisor/process.hpp"
#include "src/supervisor/process_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using process::test::ScopedEnv;

class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { manager = RuntimeManager::make(RuntimeConfig::make(home.path())); }

    // A speed-test plan named `name` with its configuration (and a "meta.json" companion) written: a mixed
    // inbound and the Clash API on free loopback ports.
    StartPlan plan(const std::string& name) {
        // The name goes into the configuration, log and secret, so two plans with different names
        // share no files and a test can tell whose were removed. The pid file is the exception:
        // its path is the same for every plan.
        StartPlan p;
        p.version = "1.14.4";
        p.binary = testing::standin_core();
        p.config = home.path() / "probe" / (name + ".json");
        p.work_dir = home.path();
        p.log = home.path() / "logs" / ("probe-" + name + ".log");
        p.controller = "127.0.0.1:" + std::to_string(testing::free_port());
        p.secret = "probe-secret-" + name;
        p.mixed_port = testing::free_port();
        const nlohmann::json doc =
            tolm::testing::standin_config(p.mixed_port, p.controller, p.secret, {}, "info");
        fs::create_directories(p.config.parent_path());
        std::ofstream(p.config) << doc.dump(2);
        std::ofstream(meta_of(p)) << R"({"nodes":[]})";
        return p;
    }

    // Replaces only the last extension: "probe/a.json" gives "probe/a.meta.json".
    static fs::path meta_of(const StartPlan& p) {
        fs::path m = p.config;
        m.replace_extension("meta.json");
        return m;
    }

    // Polls every 100 ms for up to 20 s and returns at the first answer, so the limit only costs
    // time when the instance never comes up.
    bool becomes_healthy() {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (probe_healthy(manager))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Returns 0 both for an empty slot and for a child handle without a pid. Tests therefore check
    // for a non-zero value before using it to look for the process.
    std::uint32_t running_pid() {
        auto slot = manager->probe.lock();
        if (!slot->has_value())
            return 0;
        return static_cast<std::uint32_t>((*slot)->child.pid().value_or(0));
    }

    fs::path probe_pid_file() const { return home.path() / kProbePidFile; }

    // Declared before the manager, so it is destroyed after the fixture's reference to the manager
    // is released.
    testing::TempDir home;
    std::shared_ptr<RuntimeManager> manager;
};

TEST_F(ProbeTest, StopWithoutInstanceTouchesNothing) {
    // No instance wrote this file, so its survival shows that a stop with an empty slot does not
    // clean up by path alone.
    std::ofstream(probe_pid_file()) << "{}";
    EXPECT_FALSE(probe_healthy(manager));
    stop_probe(manager);
    EXPECT_TRUE(fs::exists(probe_pid_file()));
}

TEST_F(ProbeTest, StartAnswersAndStopRemovesEverything) {
    const StartPlan p = plan("a");
    ASSERT_TRUE(start_probe(manager, p).has_value());
    const auto pid = running_pid();
    ASSERT_NE(pid, 0u);
    auto recorded = read_pid_file(probe_pid_file());
    // Two layers: the read must succeed, and it must also have found a record.
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ((*recorded)->pid, pid);
    EXPECT_EQ((*recorded)->config, p.config.string());

    EXPECT_TRUE(becomes_healthy()) << base::read_file(p.log).value_or("");

    stop_probe(manager);
    EXPECT_FALSE(process::pid_exists(pid));
    for (const auto& f : {p.config, meta_of(p), p.log, probe_pid_file()})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(probe_healthy(manager));
    EXPECT_EQ(running_pid(), 0u);
}

TEST_F(ProbeTest, StopSucceedsWhenSomeFilesNeverExisted) {
    const StartPlan p = plan("b");
    fs::remove(meta_of(p));
    ASSERT_TRUE(start_probe(manager, p).has_value());
    const auto pid = running_pid();
    ASSERT_NE(pid, 0u);
    fs::remove(p.config);
    stop_probe(manager);
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_FALSE(fs::exists(p.log));
    EXPECT_FALSE(fs::exists(probe_pid_file()));
}

TEST_F(ProbeTest, MissingExecutableFailsAndLeavesTheEarlierInstanceRunning) {
    const StartPlan first = plan("first");
    ASSERT_TRUE(start_probe(manager, first).has_value());
    const auto pid = running_pid();
    ASSERT_NE(pid, 0u);

    StartPlan gone = plan("gone");
    // The parent directory does not exist either, so the regular-file check fails before the
    // earlier instance is stopped.
    gone.binary = home.path() / "deleted" / "sing-box";
    auto result = start_probe(manager, gone);
    ASSERT_FALSE(result.has_value());
    EXPECT_STREQ(result.error().code(), "RUNTIME_NOT_INSTALLED");
    EXPECT_EQ(running_pid(), pid);
    EXPECT_TRUE(fs::exists(first.config));
    EXPECT_TRUE(becomes_healthy());
    stop_probe(manager);
}

TEST_F(ProbeTest, SecondStartReplacesTheFirstInstanceAndItsFiles) {
    const StartPlan first = plan("one");
    ASSERT_TRUE(start_probe(manager, first).has_value());
    const auto first_pid = running_pid();
    ASSERT_NE(first_pid, 0u);

    const StartPlan second = plan("two");
    ASSERT_TRUE(start_probe(manager, second).has_value());
    const auto second_pid = running_pid();
    EXPECT_NE(second_pid, first_pid);
    EXPECT_FALSE(process::pid_exists(first_pid));
    // The pid file is left out because the second start has written it again for its own process.
    for (const auto& f : {first.config, meta_of(first), first.log})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(second.config));
    auto recorded = read_pid_file(probe_pid_file());
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ((*recorded)->pid, second_pid);
    EXPECT_TRUE(becomes_healthy());
    stop_probe(manager);
    EXPECT_FALSE(process::pid_exists(second_pid));
}

TEST_F(ProbeTest, InstanceWithoutApiIsNotHealthyAndIgnoredSigtermStillStops) {
    // Both variables must be set before the start, as the core takes them from the environment it
    // is launched with.
    ScopedEnv no_api("TOLM_STANDIN_NO_API", "1");
    ScopedEnv ignore("TOLM_STANDIN_IGNORE_SIGTERM", "1");
    manager = RuntimeManager::make([&] {
        auto c = RuntimeConfig::make(home.path());
        // The core ignores SIGTERM, so the stop waits out this whole period before SIGKILL; a
        // short one keeps the test quick.
        c.stop_grace = 300ms;
        return c;
    }());
    const StartPlan p = plan("mute");
    ASSERT_TRUE(start_probe(manager, p).has_value());
    const auto pid = running_pid();
    ASSERT_NE(pid, 0u);
    // An open proxy port proves the core is up, so the failed health check below comes from the
    // missing API and not from a slow start.
    ASSERT_TRUE(testing::wait_until_listening(p.mixed_port, 20s)) << base::read_file(p.log).value_or("");
    EXPECT_FALSE(probe_healthy(manager));
    stop_probe(manager);
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_FALSE(fs::exists(probe_pid_file()));
}

TEST_F(ProbeTest, SpawnFailureIsReturnedAndLeavesTheSlotEmpty) {
    const StartPlan first = plan("earlier");
    ASSERT_TRUE(start_probe(manager, first).has_value());
    const auto pid = running_pid();

    StartPlan broken = plan("broken");
    broken.binary = home.path() / "not-executable";
    std::ofstream(broken.binary) << "plain text";
    // The file exists and is regular, so it passes the installed check, but without an execute bit
    // the spawn itself fails.
    fs::permissions(broken.binary, fs::perms::owner_read | fs::perms::owner_write);
    auto result = start_probe(manager, broken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RuntimeErrorKind::Process);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.error().message.rfind("failed to spawn", 0), 0u) << result.error().display();
    // The earlier instance was stopped before the attempt.
    EXPECT_FALSE(process::pid_exists(pid));
    EXPECT_EQ(running_pid(), 0u);
    EXPECT_FALSE(probe_healthy(manager));
}

}  // namespace
}  // namespace tolm::runtime
