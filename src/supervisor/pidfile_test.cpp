#include "src/supervisor/pidfile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/process.hpp"
#include "src/supervisor/process_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/eventually.hpp"
#include "testing/pid_reuse.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::test::Reaped;
using process::test::ScopedEnv;
using process::test::StandinLaunch;
using process::test::write_bytes;

// The grace a stale core gets before the kill. The test with a core that ignores SIGTERM waits it out; it
// is long enough that a polite core ends on SIGTERM within it even on a busy machine.
constexpr auto kGrace = 5s;

std::string record_text(std::uint32_t pid, const std::string& binary, const std::string& config) {
    return RunningPid{pid, binary, config, 1700000000000}.to_json().dump(2);
}

// A pid no process has now: one that just ended and was reaped.
std::uint32_t vanished_pid() {
    auto c = base::Child::spawn("/bin/true", {}).value();
    auto pid = static_cast<std::uint32_t>(*c.pid());
    EXPECT_TRUE(c.wait(30s));
    return pid;
}

class PidFiles : public ::testing::Test {
  protected:
    testing::TempHome home;
    fs::path data_dir = home.path() / ".tolm";
    fs::path runtime_pid = data_dir / "runtime.pid";
    fs::path probe_pid = data_dir / "probe.pid";
    base::log::ScopedCapture capture;

    std::shared_ptr<RuntimeManager> manager;

    void SetUp() override {
        fs::create_directories(data_dir);
        auto config = RuntimeConfig::make(data_dir);
        config.stop_grace = kGrace;
        manager = RuntimeManager::make(std::move(config));
    }

    // Launches the stand-in, waits until it runs, and records it the way the supervisor does.
    std::unique_ptr<Reaped> launch_recorded(const StandinLaunch& launch, bool probe) {
        StartPlan plan;
        plan.binary = launch.spec().binary;
        plan.config = launch.spec().config;
        plan.work_dir = launch.spec().work_dir;
        plan.log = launch.spec().log;
        auto child = process::spawn(process::LaunchSpec{plan.binary, plan.config, plan.work_dir, plan.log});
        EXPECT_TRUE(child) << child.error().display();
        auto reaped = std::make_unique<Reaped>(std::move(*child));
        EXPECT_TRUE(launch.wait_started()) << launch.log();
        if (probe)
            record_probe_pid(*manager, plan, reaped->pid());
        else
            record_running_pid(*manager, plan, reaped->pid());
        return reaped;
    }
};

TEST_F(PidFiles, RecordIsFourMembersInOrderPrivateAndReadsBack) {
    auto before = base::now_ms();
    record_running_pid(data_dir, "/a/sing-box", "/d/cfg.json", 4242);
    std::string text = base::read_file(runtime_pid).value_or("");
    const std::string head =
        "{\n  \"pid\": 4242,\n  \"binary\": \"/a/sing-box\",\n  \"config\": \"/d/cfg.json\",\n  "
        "\"started_at\": ";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with("\n}")) << text;
    const std::string digits = text.substr(head.size(), text.size() - head.size() - 2);
    ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << text;
    auto started_at = std::stoll(digits);
    EXPECT_GE(started_at, before);
    EXPECT_LE(started_at, base::now_ms());
    EXPECT_EQ(fs::status(runtime_pid).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto back = read_pid_file(runtime_pid).value();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (RunningPid{4242, "/a/sing-box", "/d/cfg.json", started_at}));

    // A path that is not UTF-8 is recorded with the replacement character.
    record_probe_pid(data_dir, fs::path("/a/sing\xff-box"), "/d/cfg.json", 7);
    EXPECT_EQ(read_pid_file(probe_pid).value()->binary, "/a/sing\xEF\xBF\xBD-box");
    EXPECT_FALSE(fs::exists(runtime_pid.string() + ".tmp")) << "nothing else is left in the directory";
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 2);
}

TEST_F(PidFiles, ReadingIsStrict) {
    EXPECT_EQ(read_pid_file(runtime_pid).value(), std::nullopt) << "a missing file is no record";

    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty", "", false},
        {"not json", "pid=12", false},
        {"missing started_at", R"({"pid": 1, "binary": "/a", "config": "/c"})", false},
        {"pid given twice", R"({"pid": 1, "pid": 2, "binary": "/a", "config": "/c", "started_at": 0})",
         false},
        {"negative pid", R"({"pid": -1, "binary": "/a", "config": "/c", "started_at": 0})", false},
        {"pid beyond 32 bits", R"({"pid": 4294967296, "binary": "/a", "config": "/c", "started_at": 0})",
         false},
        {"started_at as text", R"({"pid": 1, "binary": "/a", "config": "/c", "started_at": "0"})", false},
        {"binary null", R"({"pid": 1, "binary": null, "config": "/c", "started_at": 0})", false},
        {"extra member and any order",
         R"({"started_at": -5, "note": {"x": 1}, "config": "/c", "binary": "/a", "pid": 4294967295})", true},
    };
    for (const auto& c : cases) {
        write_bytes(runtime_pid, c.text);
        auto read = read_pid_file(runtime_pid);
        ASSERT_EQ(bool(read), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(read.error().kind, RuntimeErrorKind::StateFile) << c.name;
            EXPECT_TRUE(read.error().message.starts_with("parse " + runtime_pid.string() + ": "))
                << c.name << ": " << read.error().message;
        }
    }
    EXPECT_EQ(*read_pid_file(runtime_pid).value(), (RunningPid{4294967295u, "/a", "/c", -5}));

    // A directory in the record's place cannot be read: an Io error naming it.
    fs::remove(runtime_pid);
    fs::create_directory(runtime_pid);
    auto unreadable = read_pid_file(runtime_pid);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, RuntimeErrorKind::Io);
    EXPECT_EQ(unreadable.error().path, runtime_pid);
}

TEST_F(PidFiles, WriteFailureIsOnlyAWarningAndClearIgnoresEverything) {
    auto blocked = home.path() / "blocked";
    write_bytes(blocked, "a file where the data directory should be");
    record_running_pid(blocked, "/a/sing-box", "/d/cfg.json", 1);
    record_probe_pid(blocked, "/a/sing-box", "/d/cfg.json", 1);
    EXPECT_TRUE(capture.contains("写入 runtime.pid 失败：io error at "));
    EXPECT_TRUE(capture.contains("写入 probe.pid 失败："));

    clear_running_pid(data_dir);  // absent
    clear_probe_pid(blocked);     // not even a directory
    record_running_pid(data_dir, "/a/sing-box", "/d/cfg.json", 1);
    record_probe_pid(data_dir, "/a/sing-box", "/d/cfg.json", 1);
    clear_running_pid(*manager);
    EXPECT_FALSE(fs::exists(runtime_pid));
    EXPECT_TRUE(fs::exists(probe_pid));
    clear_probe_pid(*manager);
    EXPECT_FALSE(fs::exists(probe_pid));
}

TEST_F(PidFiles, NothingRecordedNothingDone) {
    auto reclaimed = reclaim_stale(data_dir, kGrace);
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    EXPECT_EQ(*reclaimed, std::nullopt);
    EXPECT_FALSE(recorded_sing_box_is_alive(data_dir));
    EXPECT_TRUE(fs::is_empty(data_dir));
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(PidFiles, RecordsOfVanishedProcessesAreRemoved) {
    // 0 would address our own process group if it were probed; it counts as no process.
    for (std::uint32_t pid : {vanished_pid(), 0u}) {
        write_bytes(runtime_pid, record_text(pid, "/a/sing-box", "/d/cfg.json"));
        write_bytes(probe_pid, record_text(pid, "/a/sing-box", "/d/probe.json"));
        EXPECT_FALSE(recorded_sing_box_is_alive(data_dir));
        EXPECT_TRUE(fs::exists(runtime_pid)) << "the question alone changes nothing";
        EXPECT_EQ(reclaim_stale(data_dir, kGrace).value(), std::nullopt);
        EXPECT_FALSE(fs::exists(runtime_pid));
        EXPECT_FALSE(fs::exists(probe_pid));
    }
}

TEST_F(PidFiles, AnUnrelatedLiveProcessIsLeftAlone) {
    Reaped other(base::Child::spawn("/bin/sleep", {"600"}).value());
    auto core = testing::standin_core().string();
    write_bytes(runtime_pid, record_text(other.pid(), core, "/d/cfg.json"));
    write_bytes(probe_pid, record_text(other.pid(), core, "/d/probe.json"));

    EXPECT_FALSE(recorded_sing_box_is_alive(data_dir));
    auto reclaimed = reclaim_stale(data_dir, kGrace);
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    EXPECT_EQ(*reclaimed, std::nullopt);
    EXPECT_TRUE(process::pid_exists(other.pid()));
    EXPECT_TRUE(fs::exists(runtime_pid));
    EXPECT_TRUE(fs::exists(probe_pid));
    auto pid = std::to_string(other.pid());
    EXPECT_TRUE(capture.contains("无法确认 pid=" + pid + " 是遗留的测速运行时，跳过回收（保留 probe.pid）"));
    EXPECT_TRUE(capture.contains(
        "pid=" + pid + " 的命令行无法确认是我们启动的 sing-box，跳过回收（保留 runtime.pid 供排查）"));
}

TEST_F(PidFiles, OurLeftoverCoresAreReclaimedEvenWhenTheyIgnoreSigterm) {
    StandinLaunch core_launch;
    StandinLaunch probe_launch;
    std::unique_ptr<Reaped> core;
    {
        ScopedEnv ignore("TOLM_STANDIN_IGNORE_SIGTERM", "1");
        core = launch_recorded(core_launch, false);
    }
    auto probe = launch_recorded(probe_launch, true);
    ASSERT_TRUE(recorded_sing_box_is_alive(*manager));

    auto reclaimed = reclaim_stale(*manager);
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    EXPECT_EQ(*reclaimed, core->pid());
    EXPECT_FALSE(process::pid_exists(core->pid()));
    EXPECT_FALSE(process::pid_exists(probe->pid()));
    EXPECT_FALSE(fs::exists(runtime_pid));
    EXPECT_FALSE(fs::exists(probe_pid));
    EXPECT_TRUE(capture.contains("回收了遗留的测速运行时 pid=" + std::to_string(probe->pid())));
    EXPECT_TRUE(capture.contains("回收了上次遗留的 sing-box pid=" + std::to_string(core->pid())));
    // The polite one stopped on SIGTERM; the other needed the kill.
    EXPECT_NE(probe_launch.log().find("received signal 15"), std::string::npos);
    EXPECT_EQ(core_launch.log().find("received signal 15"), std::string::npos);
    EXPECT_FALSE(recorded_sing_box_is_alive(data_dir));
}

TEST_F(PidFiles, ARecordThatDoesNotNameTheLaunchNeverMatches) {
    StandinLaunch launch;
    auto core = launch_recorded(launch, false);
    auto binary = launch.spec().binary.string();
    auto config = launch.spec().config.string();
    struct Case {
        const char* name;
        std::string binary;
        std::string config;
    } cases[] = {
        {"blank binary", "  ", config},
        {"other configuration", binary, (launch.dir() / "other.json").string()},
        {"binary only shares a prefix", binary.substr(0, binary.size() - 1), config},
    };
    for (const auto& c : cases) {
        write_bytes(runtime_pid, record_text(core->pid(), c.binary, c.config));
        EXPECT_FALSE(recorded_sing_box_is_alive(data_dir)) << c.name;
        EXPECT_EQ(reclaim_stale(data_dir, kGrace).value(), std::nullopt) << c.name;
        EXPECT_TRUE(fs::exists(runtime_pid)) << c.name;
        EXPECT_TRUE(process::pid_exists(core->pid())) << c.name;
    }
}

TEST_F(PidFiles, ABrokenRuntimeRecordFailsAfterTheProbePhaseAndABrokenProbeRecordDoesNot) {
    for (std::string broken : {"", "{\"pid\": 1}"}) {
        write_bytes(runtime_pid, broken);
        write_bytes(probe_pid, record_text(vanished_pid(), "/a/sing-box", "/d/probe.json"));
        auto reclaimed = reclaim_stale(data_dir, kGrace);
        ASSERT_FALSE(reclaimed);
        EXPECT_EQ(reclaimed.error().kind, RuntimeErrorKind::StateFile);
        EXPECT_TRUE(reclaimed.error().message.starts_with("parse ")) << reclaimed.error().message;
        EXPECT_TRUE(fs::exists(runtime_pid));
        EXPECT_FALSE(fs::exists(probe_pid)) << "phase 1 ran first";
        EXPECT_FALSE(recorded_sing_box_is_alive(data_dir));
    }

    write_bytes(probe_pid, "{");
    write_bytes(runtime_pid, record_text(vanished_pid(), "/a/sing-box", "/d/cfg.json"));
    auto reclaimed = reclaim_stale(data_dir, kGrace);
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    EXPECT_TRUE(capture.contains("读取 probe.pid 失败：state file error: parse "));
    EXPECT_TRUE(fs::exists(probe_pid));
    EXPECT_FALSE(fs::exists(runtime_pid)) << "phase 2 ran";
}

// Cores started the way a run that died left them: through a shell that ends at once, so that their parent
// is gone. Killed when the test ends, whatever became of it.
class Orphans {
  public:
    ~Orphans() {
        for (auto pid : pids_)
            (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // The stand-in run with `config` (written for it), its output in `log`; its pid once it says it started.
    std::uint32_t start(const fs::path& config, const fs::path& log) {
        fs::create_directories(config.parent_path());
        write_bytes(config, testing::standin_config(0, {}, {}, {}, "info").dump());
        base::ProcessOptions o;
        o.search_path = {"/bin", "/usr/bin"};
        o.timeout = 60s;
        auto ran = base::run("sh",
                             {"-c", "\"$0\" run -c \"$1\" >>\"$2\" 2>&1 </dev/null & echo $!",
                              testing::standin_core().string(), config.string(), log.string()},
                             o);
        EXPECT_TRUE(ran && ran->status.success());
        if (!ran)
            return 0;
        const auto pid = static_cast<std::uint32_t>(std::stoul(ran->stdout_bytes));
        pids_.push_back(pid);
        (void)process::test::standin_started(log);
        return pid;
    }

  private:
    std::vector<std::uint32_t> pids_;
};

// A core no record names is reclaimed only when it runs a configuration of this data directory and its parent
// is gone, or when it is the launch "runtime.launch" recorded before its spawn; this process's own core and a
// leftover of another directory are left alone.
TEST_F(PidFiles, CoresWhoseParentIsGoneAreReclaimedWhenTheyRunOurConfigurationOrTheRecordedLaunch) {
    testing::TempDir elsewhere;
    Orphans orphans;
    const auto ours = orphans.start(data_dir / "config" / "profile-p.json", elsewhere.path() / "ours.log");
    const fs::path recorded_config = elsewhere.path() / "launch" / "profile-q.json";
    const auto recorded = orphans.start(recorded_config, elsewhere.path() / "recorded.log");
    const auto foreign =
        orphans.start(elsewhere.path() / "config" / "profile-p.json", elsewhere.path() / "foreign.log");
    ASSERT_TRUE(ours && recorded && foreign);
    StartPlan launch;
    launch.binary = testing::standin_core();
    launch.config = recorded_config;
    record_launch(*manager, launch);
    EXPECT_EQ(read_pid_file(data_dir / kRuntimeLaunchFile).value()->pid, 0u);
    // A core this process runs with our configuration: a live instance's own.
    StandinLaunch own_launch;
    const fs::path own_config = data_dir / "config" / "profile-own.json";
    fs::copy_file(own_launch.spec().config, own_config);
    auto own =
        std::make_unique<Reaped>(process::spawn(process::LaunchSpec{own_launch.spec().binary, own_config,
                                                                    own_launch.dir(), own_launch.spec().log})
                                     .value());
    ASSERT_TRUE(own_launch.wait_started()) << own_launch.log();

    auto reclaimed = reclaim_stale(*manager);
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    EXPECT_EQ(*reclaimed, std::nullopt) << "no record named a supervised core";
    EXPECT_FALSE(process::pid_exists(ours));
    EXPECT_FALSE(process::pid_exists(recorded));
    EXPECT_TRUE(process::pid_exists(foreign));
    EXPECT_TRUE(process::pid_exists(own->pid()));
    EXPECT_FALSE(fs::exists(data_dir / kRuntimeLaunchFile));
    EXPECT_TRUE(capture.contains("回收了父进程已不在的 sing-box pid=" + std::to_string(ours)));
    EXPECT_TRUE(capture.contains("回收了父进程已不在的 sing-box pid=" + std::to_string(recorded)));
}

// A user of no privilege, for the reclaims that run as the application's user does.
constexpr uid_t kUser = 54401;
constexpr const char* kRoleVar = "TOLM_PIDFILE_ROLE";

// The reclaim as the application runs it at start-up, in this process: {"reclaimed": the pid or null} or
// {"error": its text}.
nlohmann::json reclaim_here(const fs::path& data_dir, std::chrono::milliseconds grace) {
    auto reclaimed = reclaim_stale(data_dir, grace);
    if (!reclaimed)
        return {{"error", reclaimed.error().display()}};
    return {{"reclaimed", *reclaimed ? nlohmann::json(**reclaimed) : nlohmann::json(nullptr)}};
}

// The first line of `output` that is a JSON object (the test runner says a word of its own first).
nlohmann::json report_in(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (auto parsed = nlohmann::json::parse(line, nullptr, false); parsed.is_object())
            return parsed;
    return {{"output", output}};
}

// The number of a core that ended taken at once by another process of its user, as the first process of a
// pid namespace of the test's own (root, with /proc of that namespace): a core of `kUser` runs with the
// configuration `dir`/config.json from the stand-in copy `dir`/sing-box and is recorded in
// `dir`/home/runtime.pid; the reclaim runs as that user; the moment the core has been reaped, a process of
// that user is started with its number. Prints what came of it and ends, and with it everything of the
// namespace.
[[noreturn]] void reuse_a_reclaimed_number(const fs::path& dir) {
    const fs::path core = dir / "sing-box", config = dir / "config.json", log = dir / "core.log";
    const fs::path data_dir = dir / "home";
    nlohmann::json report;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t core_pid = testing::fork_as(kUser, [&] {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(core.c_str(), core.c_str(), "run", "-c", config.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    });
    ::close(out);
    report["core"] = core_pid;
    if (!process::test::standin_started(log)) {
        report["error"] = "the core did not start: " + base::read_file(log).value_or("");
    } else {
        record_running_pid(data_dir, core, config, static_cast<std::uint32_t>(core_pid));
        (void)::chown((data_dir / kRuntimePidFile).c_str(), kUser, kUser);
        int result[2];
        (void)!::pipe(result);
        const pid_t reclaimer = testing::fork_as(kUser, [&] {
            const std::string line = reclaim_here(data_dir, 3s).dump() + "\n";
            (void)!::write(result[1], line.data(), line.size());
            std::_Exit(0);
        });
        ::close(result[1]);
        pid_t victim = 0;
        report["victim_alive"] = false;
        for (int status = 0;;) {
            const pid_t ended = ::waitpid(-1, &status, 0);
            // The victim's number is the core's.
            if (victim == 0 && ended == core_pid) {
                victim = testing::idle_process_numbered(core_pid, kUser);
                report["victim"] = victim;
                report["victim_alive"] = true;
            } else if (victim != 0 && ended == victim) {
                report["victim_alive"] = false;
                report["victim_end"] = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                                           : fmt::format("exit {}", WEXITSTATUS(status));
            } else if (ended == reclaimer || ended < 0) {
                break;
            }
        }
        std::string line;
        char chunk[512];
        for (ssize_t n; (n = ::read(result[0], chunk, sizeof chunk)) > 0;)
            line.append(chunk, static_cast<std::size_t>(n));
        report["reclaim"] = nlohmann::json::parse(line, nullptr, false);
        // Whatever the reclaim sent it has arrived by the time it is done.
        if (victim > 0 && ::waitpid(victim, nullptr, WNOHANG) == victim)
            report["victim_alive"] = false;
    }
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// This test program doubles as the roles the tests above run it in (TOLM_PIDFILE_ROLE):
//   reclaim:<data dir>:<grace in ms>  the start-up reclaim, printing reclaim_here's line
//   reuse:<dir>                       see reuse_a_reclaimed_number
// played once the program's globals are all made.
class Role final : public ::testing::Environment {
  public:
    explicit Role(std::string role) : role_(std::move(role)) {}
    void SetUp() override {
        if (role_.starts_with("reclaim:")) {
            const auto colon = role_.rfind(':');
            const fs::path data_dir = role_.substr(8, colon - 8);
            const std::chrono::milliseconds grace(std::stol(role_.substr(colon + 1)));
            std::printf("%s\n", reclaim_here(data_dir, grace).dump().c_str());
            std::fflush(stdout);
        } else if (role_.starts_with("reuse:")) {
            reuse_a_reclaimed_number(role_.substr(6));
        }
        std::_Exit(0);
    }

  private:
    std::string role_;
};

const bool role_registered = [] {
    const char* role = std::getenv(kRoleVar);
    if (role != nullptr)
        ::testing::AddGlobalTestEnvironment(new Role(role));
    return role != nullptr;
}();

// A folder for a user of no privilege, holding copies of this program and of the stand-in core (the build's
// folder may be closed to other users) and that user's data directory, "home".
class UserFolder {
  public:
    UserFolder() {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::copy_file("/proc/self/exe", program());
        fs::copy_file(testing::standin_core(), core());
        fs::create_directories(data_dir());
        (void)::chown(data_dir().c_str(), kUser, kUser);
    }
    fs::path path() const { return dir_.path(); }
    fs::path program() const { return dir_.path() / "pidfile-test"; }
    fs::path core() const { return dir_.path() / "sing-box"; }
    fs::path data_dir() const { return dir_.path() / "home"; }
    // This program in `role` as the user: its one line of report.
    nlohmann::json run_as_user(const std::string& role) const {
        base::ProcessOptions o;
        o.set_env = {{kRoleVar, role}};
        o.timeout = 120s;
        const std::string id = std::to_string(kUser);
        auto ran =
            base::run("/usr/bin/setpriv",
                      {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program().string()}, o);
        if (!ran)
            return {{"run_error", ran.error().message()}};
        return report_in(ran->stdout_bytes);
    }

  private:
    testing::TempDir dir_;
};

// A core being reclaimed ends, and another process of its user takes its number at once (forced in a pid
// namespace of the test's own): the reclaim, which signalled the core through what it judged, leaves that
// process alone.
TEST(Reclaim, AProcessThatTookTheNumberOfTheReclaimedCoreIsLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "pid namespaces and another user need root";
    UserFolder folder;
    write_bytes(folder.path() / "config.json", testing::standin_config(0, {}, {}, {}, "info").dump());
    base::ProcessOptions o;
    o.set_env = {{kRoleVar, "reuse:" + folder.path().string()}};
    o.timeout = 120s;
    auto ran = base::run("/usr/bin/unshare",
                         {"--pid", "--fork", "--mount-proc", "--kill-child", folder.program().string()}, o);
    ASSERT_TRUE(ran) << ran.error().message();
    const auto report = report_in(ran->stdout_bytes);
    ASSERT_TRUE(report.contains("core")) << ran->stdout_bytes << ran->stderr_bytes;
    ASSERT_FALSE(report.contains("error")) << report.dump();
    ASSERT_EQ(report.value("victim", 0), report["core"].get<int>())
        << "the number was not taken: " << report.dump();
    EXPECT_EQ(report["reclaim"], (nlohmann::json{{"reclaimed", report["core"]}})) << report.dump();
    EXPECT_EQ(report["victim_alive"], true) << report.dump();
    EXPECT_FALSE(fs::exists(folder.data_dir() / kRuntimePidFile));
    EXPECT_NE(base::read_file(folder.path() / "core.log").value_or("").find("received signal 15"),
              std::string::npos);
}

// The user checks a configuration with the core while the launch of that configuration is on record (a
// program that ended between a spawn and its record): the check is no launch, and the reclaim leaves it
// alone.
TEST(Reclaim, TheUsersOwnCheckOfTheRecordedConfigurationIsLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user needs root";
    UserFolder folder;
    // The check waits for its configuration to come through the pipe, as long as the test likes.
    const fs::path config = folder.data_dir() / "profile-q.json";
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    ASSERT_EQ(::chown(config.c_str(), kUser, kUser), 0);
    write_bytes(folder.data_dir() / kRuntimeLaunchFile,
                record_text(0, folder.core().string(), config.string()));
    ASSERT_EQ(::chown((folder.data_dir() / kRuntimeLaunchFile).c_str(), kUser, kUser), 0);
    // Started through a shell that ends at once, as a check in a terminal the user closed: its parent is
    // not this program.
    base::ProcessOptions o;
    o.timeout = 60s;
    const std::string id = std::to_string(kUser);
    auto started = base::run("/usr/bin/setpriv",
                             {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh", "-c",
                              "\"$0\" check -c \"$1\" </dev/null >/dev/null 2>&1 & echo $!",
                              folder.core().string(), config.string()},
                             o);
    ASSERT_TRUE(started && started->status.success());
    const auto check = static_cast<pid_t>(std::stol(started->stdout_bytes));
    struct Ended {
        pid_t pid;
        ~Ended() { (void)::kill(pid, SIGKILL); }
    } ended{check};
    const std::string argv =
        folder.core().string() + '\0' + "check" + '\0' + "-c" + '\0' + config.string() + '\0';
    const fs::path cmdline = fmt::format("/proc/{}/cmdline", check);
    ASSERT_TRUE(testing::eventually([&] { return base::read_file(cmdline).value_or("") == argv; }, 30s));

    const auto report = folder.run_as_user(fmt::format("reclaim:{}:{}", folder.data_dir().string(), 3000));
    EXPECT_EQ(report, (nlohmann::json{{"reclaimed", nullptr}}));
    EXPECT_TRUE(process::pid_exists(static_cast<std::uint32_t>(check))) << "the check was ended";
    // It goes on with its work once its configuration comes (a pipe nobody reads any more is left alone).
    base::UniqueFd pipe(::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string text = testing::standin_config(0, {}, {}, {}, "info").dump();
    ASSERT_TRUE(pipe && ::write(pipe.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    pipe.reset();
    EXPECT_TRUE(
        testing::eventually([&] { return !process::pid_exists(static_cast<std::uint32_t>(check)); }, 30s));
}

}  // namespace
}  // namespace tolm::runtime
