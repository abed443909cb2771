#include "src/supervisor/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "src/supervisor/process_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::process {
namespace {

using namespace std::chrono_literals;

using test::Reaped;
using test::ScopedEnv;
using test::StandinLaunch;
using test::write_bytes;

TEST(RotateLog, CutsOnlyAboveTheCapAndStartsAfterANewline) {
    testing::TempDir dir;
    auto log = dir.path() / "runtime.log";

    // The failed stat ends the call before any open, so asking about an absent log neither reports
    // an error nor creates the file.
    EXPECT_FALSE(rotate_if_oversized(log).value()) << "a missing log is not cut";
    EXPECT_FALSE(fs::exists(log));

    // Exactly 5242880 bytes, newline included: the comparison is `size <= kLogCapBytes`, so a file
    // at the cap is still left alone.
    write_bytes(log, std::string(kLogCapBytes - 1, 'a') + "\n");
    EXPECT_FALSE(rotate_if_oversized(log).value());
    EXPECT_EQ(fs::file_size(log), kLogCapBytes);

    // One byte over: the tail of 512 KiB begins mid-line; the reader gets whole lines only.
    std::string lines;
    // The loop stops at the first whole line that takes the text past the cap, so there are at
    // least 5242881 bytes and the resize below can only shorten the text, never pad it with NULs.
    for (int i = 0; lines.size() <= kLogCapBytes; ++i)
        lines += "line " + std::to_string(i) + " of the launch log\n";
    lines.resize(kLogCapBytes + 1);
    write_bytes(log, lines);
    EXPECT_TRUE(rotate_if_oversized(log).value());
    std::string kept = base::read_file(log).value_or("");
    // The expected tail starts at byte 5242881 - 524288 = 4718593, the same offset that is passed
    // to read_tail.
    std::string tail = lines.substr(lines.size() - kLogKeepBytes);
    ASSERT_LE(kept.size(), kLogKeepBytes);
    EXPECT_EQ(kept, tail.substr(tail.find('\n') + 1));
    // The comparison above would also hold for a tail without any newline, since npos + 1 wraps to
    // 0; this line proves that the cut really moved to the start of a line.
    EXPECT_TRUE(kept.starts_with("line "));
}

TEST(RotateLog, TailWithoutNewlineIsKeptWholeAndATrailingNewlineAloneLeavesNothing) {
    testing::TempDir dir;
    auto log = dir.path() / "runtime.log";

    // 4718593 newlines and 524288 x's make one byte over the cap. The kept tail begins just after
    // the last newline, so the search finds none and nothing more is dropped.
    write_bytes(log, std::string(kLogCapBytes - kLogKeepBytes + 1, '\n') + std::string(kLogKeepBytes, 'x'));
    EXPECT_TRUE(rotate_if_oversized(log).value());
    EXPECT_EQ(base::read_file(log).value_or(""), std::string(kLogKeepBytes, 'x'));

    // Here the tail is 524287 y's and the newline as its last byte. Erasing through that newline
    // empties the string, and the truncating open alone then leaves a file of zero bytes, which
    // still counts as a cut.
    write_bytes(log, std::string(kLogCapBytes, 'y') + "\n");
    EXPECT_TRUE(rotate_if_oversized(log).value());
    EXPECT_EQ(fs::file_size(log), 0u);
}

TEST(RotateLog, ModeAndInodeSurviveTheCut) {
    testing::TempDir dir;
    auto log = dir.path() / "runtime.log";
    // The tail holds 524283 z's followed by "\nend\n", so everything up to the first newline goes
    // and four bytes remain.
    write_bytes(log, std::string(kLogCapBytes + 10, 'z') + "\nend\n");
    // An owner-only mode makes a lost mode visible. Replacing the log by a new file would change
    // the inode, and a reader holding the old one open would see no further output.
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    auto before = fs::status(log);
    struct stat st1 {};
    ASSERT_EQ(::stat(log.c_str(), &st1), 0);
    ASSERT_TRUE(rotate_if_oversized(log).value());
    struct stat st2 {};
    ASSERT_EQ(::stat(log.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    EXPECT_EQ(fs::status(log).permissions(), before.permissions());
    EXPECT_EQ(base::read_file(log).value_or(""), "end\n");
}

TEST(Spawn, StartsTheCoreWithItsOutputInTheLaunchLogAndStopsItOnSigterm) {
    StandinLaunch launch;
    // An oversized log from an earlier run is cut before the new output is appended.
    fs::create_directories(launch.spec().log.parent_path());
    // Only "earlier run\n" outlives the cut, because the run of o's has no newline before the one
    // that precedes it.
    write_bytes(launch.spec().log, std::string(kLogCapBytes + 1, 'o') + "\nearlier run\n");

    base::log::ScopedCapture capture;
    auto child = spawn(launch.spec());
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_TRUE(capture.contains("运行时日志超过上限，已只保留末尾"));
    ASSERT_TRUE(launch.wait_started()) << launch.log();
    // The old line coming first shows both the order, cut before open, and the append mode: a
    // launch that truncated the log would have lost it.
    EXPECT_TRUE(launch.log().starts_with("earlier run\n"));
    EXPECT_EQ(try_exit(*child), std::nullopt);

    // The pid is copied while the child runs, since the handle stops reporting one as soon as the
    // child is reaped.
    auto pid = child->pid();
    ASSERT_TRUE(pid);
    // This judgement is kept across the termination below, so that its hold on the process can be
    // checked again after the end.
    auto judged = judge_process(static_cast<std::uint32_t>(*pid));
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->info().argv, (std::vector<std::string>{launch.spec().binary.string(), "run", "-c",
                                                             launch.spec().config.string()}));
    EXPECT_TRUE(is_launch(judged->info().argv, launch.spec().binary.string(), launch.spec().config.string()));

    // The 30 seconds are only a ceiling: the wait returns as soon as the child exits, so a slow
    // machine does not turn a polite stop into a kill.
    terminate(*child, 30s);
    // Exit status 0 comes from its own SIGTERM handling: no kill was needed within the grace period.
    EXPECT_EQ(try_exit(*child), "process exited with exit status: 0");
    EXPECT_NE(launch.log().find("received signal 15"), std::string::npos);
    EXPECT_EQ(child->pid(), std::nullopt);
    EXPECT_FALSE(judged->alive());
    // Gone, not Unreadable: terminate has reaped the child, so not even a zombie is left under
    // that id.
    ASSERT_FALSE(judge_process(static_cast<std::uint32_t>(*pid)));
    EXPECT_EQ(judge_process(static_cast<std::uint32_t>(*pid)).error(), Unjudged::Gone);

    // Already reaped: no signal goes to an id that may have been reused.
    terminate(*child, 30s);
    // The exit status stays with the handle after the reap, so asking again gives the same text.
    EXPECT_EQ(try_exit(*child), "process exited with exit status: 0");
}

TEST(Spawn, ACoreIgnoringSigtermIsKilledAtTheEndOfTheGracePeriod) {
    StandinLaunch launch;
    std::optional<ChildHandle> child;
    {
        // The variable is needed only while the child is being started; the child keeps its own
        // copy of the environment, so the handle moves to an outer variable and the block may end.
        ScopedEnv ignore("TOLM_STANDIN_IGNORE_SIGTERM", "1");
        auto started = spawn(launch.spec());
        ASSERT_TRUE(started) << started.error().display();
        child.emplace(std::move(*started));
    }
    ASSERT_TRUE(launch.wait_started()) << launch.log();
    auto t0 = std::chrono::steady_clock::now();
    terminate(*child, 500ms);
    // Since SIGTERM has no effect, the whole grace must pass before the kill. Only the lower bound
    // is checked, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(try_exit(*child), "process exited with signal: 9 (SIGKILL)");
}

TEST(Spawn, ReportsEveryFailureAndLeavesNothingRunning) {
    testing::TempDir dir;
    LaunchSpec spec;
    spec.binary = dir.path() / "no-such-sing-box";
    spec.config = dir.path() / "config.json";
    spec.work_dir = dir.path();
    // The "logs" directory does not exist yet: the first spawn creates it, and the case further
    // down that uses the directory itself as the log relies on that.
    spec.log = dir.path() / "logs" / "runtime-x.log";

    auto missing = spawn(spec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RuntimeErrorKind::Process);
    EXPECT_TRUE(missing.error().message.starts_with("failed to spawn " + spec.binary.string() + ": "))
        << missing.error().message;
    EXPECT_STREQ(missing.error().code(), "RUNTIME_BINARY_NOT_EXECUTABLE");
    EXPECT_TRUE(fs::exists(spec.log)) << "the log is opened before the start";

    // Present but not executable.
    spec.binary = dir.path() / "sing-box";
    write_bytes(spec.binary, "#!/bin/sh\n");
    auto not_exec = spawn(spec);
    ASSERT_FALSE(not_exec);
    EXPECT_STREQ(not_exec.error().code(), "RUNTIME_BINARY_NOT_EXECUTABLE");

    // The log path is a directory: an Io error naming it.
    spec.binary = testing::standin_core();
    // The binary is a working one now, so the log is the only thing that can fail. A directory
    // cannot be opened for writing, and that open comes before any child is started.
    spec.log = dir.path() / "logs";
    auto bad_log = spawn(spec);
    ASSERT_FALSE(bad_log);
    EXPECT_EQ(bad_log.error().kind, RuntimeErrorKind::Io);
    EXPECT_EQ(bad_log.error().path, spec.log);

    // The log's parent cannot be created because a file stands in its way.
    write_bytes(dir.path() / "file", "x");
    // "file" is a regular file, so creating the parent directory fails first, before the log is
    // looked at or opened.
    spec.log = dir.path() / "file" / "runtime.log";
    auto bad_dir = spawn(spec);
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().kind, RuntimeErrorKind::Io);
}

TEST(Spawn, TryExitReportsANonZeroExit) {
    StandinLaunch launch;
    std::optional<ChildHandle> child;
    {
        ScopedEnv code("TOLM_STANDIN_EXIT_CODE", "3");
        auto started = spawn(launch.spec());
        ASSERT_TRUE(started) << started.error().display();
        child.emplace(std::move(*started));
    }
    // This wait reaps the child, so try_exit reports a status already collected instead of racing
    // with the exit.
    ASSERT_TRUE(child->wait(30s));
    EXPECT_EQ(try_exit(*child), "process exited with exit status: 3");
}

TEST(TerminatePid, WaitsUntilAnEndedProcessIsReaped) {
    // Reaped a second after it ends, like a leftover core whose parent (init, on a busy machine) is slow.
    Reaped late(base::Child::spawn("/bin/sleep", {"600"}).value(), 1s);
    // SIGTERM ends it at once, but it stays a zombie through the grace and well past the kill.
    EXPECT_TRUE(terminate_pid(late.pid(), 100ms));
    // The signal-0 probe succeeds on a zombie too, so a false here means the child was reaped.
    // That happens after about a second, beyond the 100 ms grace but well within the 10 seconds of
    // kKillWait.
    EXPECT_FALSE(pid_exists(late.pid()));
}

TEST(TerminatePid, AbsentAndImpossibleIdsCountAsGoneWithoutASignal) {
    // Ids 0 and above the pid_t range would address process groups; we are still here afterwards.
    for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        // Converted to a signed pid_t, 0xFFFFFFFF would be -1 and 0x80000000 the lowest negative
        // value; as_pid turns both away, and 0 as well, before kill() is reached.
        EXPECT_FALSE(pid_exists(pid)) << pid;
        EXPECT_TRUE(terminate_pid(pid, 5s)) << pid;
    }
    // A short-lived process that has already been reaped.
    auto done = base::Child::spawn("/bin/true", {}).value();
    auto pid = static_cast<std::uint32_t>(*done.pid());
    // The wait reaps the process and so frees its id; without it a zombie would remain, and that
    // still counts as existing.
    ASSERT_TRUE(done.wait(30s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_pid(pid, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "no waiting for a process that is not there";
}

TEST(TerminatePid, StopsAPoliteProcessAndKillsOneThatIgnoresSigterm) {
    {
        // terminate_pid only watches and cannot reap, and the parent here is the test itself.
        // Without the reaping wrapper the ended sleep would stay a zombie and the call would
        // return false after the grace and kKillWait.
        Reaped polite(base::Child::spawn("/bin/sleep", {"600"}).value());
        ASSERT_TRUE(pid_exists(polite.pid()));
        EXPECT_TRUE(terminate_pid(polite.pid(), 30s));
        EXPECT_FALSE(pid_exists(polite.pid()));
    }
    StandinLaunch launch;
    ScopedEnv ignore("TOLM_STANDIN_IGNORE_SIGTERM", "1");
    Reaped stubborn(spawn(launch.spec()).value());
    ASSERT_TRUE(launch.wait_started()) << launch.log();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_pid(stubborn.pid(), 500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms) << "the grace, then the kill";
    EXPECT_FALSE(pid_exists(stubborn.pid()));
}

TEST(JudgeProcess, ReadsAnyProcessAndNothingForAnAbsentOne) {
    auto self = judge_process(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    // glibc keeps argv[0] in program_invocation_name, so this checks that the command line is
    // split at its first NUL byte.
    EXPECT_EQ(self->info().argv.at(0), program_invocation_name);
    EXPECT_TRUE(self->alive());
    for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_FALSE(judge_process(pid)) << pid;
        EXPECT_EQ(judge_process(pid).error(), Unjudged::Gone) << pid;
    }
    // A zombie is there still, but runs nothing any more that could be told by its arguments.
    const pid_t zombie = ::fork();
    // _Exit leaves at once, without running the exit handlers or flushing the buffers that the
    // forked copy inherited from the test program.
    if (zombie == 0)
        std::_Exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t ended{};
    // WNOWAIT waits for the end but leaves the child unreaped, which makes it a zombie for certain
    // when it is judged. The waitpid comes before the assertions, so a failing one leaves no
    // zombie behind.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
    const auto judged = judge_process(static_cast<std::uint32_t>(zombie));
    ::waitpid(zombie, nullptr, 0);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error(), Unjudged::Unreadable);
}

// Only the executable run with the configuration, as the supervisor starts it, is a launch: not a check of
// the same configuration by the same executable, nor anything that merely mentions both.
TEST(IsLaunch, TheExecutableRunWithTheConfigurationExactly) {
    using Argv = std::vector<std::string>;
    // `argv` is what the process shows, `exe` and `config` are the recorded paths. Only the
    // recorded side is trimmed. In the row with an empty argv[0] and a blank `exe`, the trimmed
    // value would match it, so the check for emptiness is what makes the answer false.
    struct Case {
        Argv argv;
        const char* exe;
        const char* config;
        bool launch;
    } cases[] = {
        {{"/a/sing-box", "run", "-c", "/d/cfg.json"}, "/a/sing-box", "/d/cfg.json", true},
        {{"/a/sing-box", "run", "-c", "/d/cfg.json"}, " /a/sing-box ", "\t/d/cfg.json\n", true},
        {{"/a/sing-box", "check", "-c", "/d/cfg.json"}, "/a/sing-box", "/d/cfg.json", false},
        {{"/a/sing-box", "run", "-D", "/d", "-c", "/d/cfg.json"}, "/a/sing-box", "/d/cfg.json", false},
        {{"/a/sing-box", "run", "-c", "/d/cfg.json.bak"}, "/a/sing-box", "/d/cfg.json", false},
        {{"/a/sing-box", "run", "-c", "/d/other.json"}, "/a/sing-box", "/d/cfg.json", false},
        {{"/a/sing-box-old", "run", "-c", "/d/cfg.json"}, "/a/sing-box", "/d/cfg.json", false},
        {{"/a/sing-box", "run", "-c", "/d/cfg.json"}, "/a/sing", "/d/cfg.json", false},
        {{"/usr/bin/python3", "/a/sing-box", "run", "-c", "/d/cfg.json"},
         "/a/sing-box",
         "/d/cfg.json",
         false},
        {{"/a/sing-box", "run", "-c"}, "/a/sing-box", "/d/cfg.json", false},
        {{"/a/sing-box", "run", "-c", ""}, "/a/sing-box", "", false},
        {{"/a/sing-box", "run", "-c", "/d/cfg.json"}, "/a/sing-box", "  ", false},
        {{"", "run", "-c", "/d/cfg.json"}, "   ", "/d/cfg.json", false},
        // Paths with blanks are one argument each.
        {{"/a b/sing-box", "run", "-c", "/d e/cfg.json"}, "/a b/sing-box", "/d e/cfg.json", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_launch(c.argv, c.exe, c.config), c.launch) << fmt::format("{}", fmt::join(c.argv, " "));
}

// A leftover core is a process of this user running a configuration of ours whose parent is gone; anything
// else is never one, however close it comes.
TEST(OrphanedCore, OnlyOurUsersCoreOfOurConfigurationWhoseParentIsGone) {
    const fs::path dir = "/home/u/.tolm/config";
    const std::vector<std::string> ours{"/opt/tolm/sing-box", "run", "-c",
                                        "/home/u/.tolm/config/profile-p.json"};
    // The user asked about is 1000 throughout. Each row expected to be false departs from the
    // first in one respect, so a dropped condition shows up under that row's name.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::uint32_t uid;
        std::uint32_t euid;
        bool parent_is_ours;
        bool orphaned;
    } cases[] = {
        {"ours, parent gone", ours, 1000, 1000, false, true},
        {"a live instance's own", ours, 1000, 1000, true, false},
        {"another user's", ours, 1001, 1001, false, false},
        {"run as another user", ours, 1000, 0, false, false},
        {"another home's configuration",
         {"/opt/tolm/sing-box", "run", "-c", "/home/v/.tolm/config/profile-p.json"},
         1000,
         1000,
         false,
         false},
        {"a configuration below ours",
         {"/opt/tolm/sing-box", "run", "-c", "/home/u/.tolm/config/x/p.json"},
         1000,
         1000,
         false,
         false},
        {"a path that climbs out",
         {"/opt/tolm/sing-box", "run", "-c", "/home/u/.tolm/config/../p.json"},
         1000,
         1000,
         false,
         false},
        {"a relative path",
         {"/opt/tolm/sing-box", "run", "-c", "config/profile-p.json"},
         1000,
         1000,
         false,
         false},
        {"another program",
         {"/usr/bin/less", "run", "-c", "/home/u/.tolm/config/profile-p.json"},
         1000,
         1000,
         false,
         false},
        {"a check, not a run",
         {"/opt/tolm/sing-box", "check", "-c", "/home/u/.tolm/config/profile-p.json"},
         1000,
         1000,
         false,
         false},
        {"no configuration", {"/opt/tolm/sing-box", "run", "-c"}, 1000, 1000, false, false},
        {"an interpreter naming it",
         {"/usr/bin/python3", "/opt/tolm/sing-box", "run", "-c", ours[3]},
         1000,
         1000,
         false,
         false},
    };
    for (const auto& c : cases) {
        ProcessInfo p;
        // The matcher reads neither the pid nor the parent: whether the parent is ours arrives as
        // a separate argument, so these two values do not affect the result.
        p.pid = 4242;
        p.parent = 1;
        p.uid = c.uid;
        p.euid = c.euid;
        p.argv = c.argv;
        EXPECT_EQ(is_orphaned_core(p, dir, 1000, c.parent_is_ours), c.orphaned) << c.name;
        // With a trailing separator the normalized path has no filename, and its parent path is
        // taken instead. Without that step the directory would never equal the configuration's
        // parent, and the first row would fail.
        EXPECT_EQ(is_orphaned_core(p, "/home/u/.tolm/config/", 1000, c.parent_is_ours), c.orphaned) << c.name;
    }
}

// /proc as list_processes reads it: this process with its parent and user, and its own child as a child of
// this program (the executable is the same), the one an earlier run left only once its parent is gone.
TEST(ListProcesses, ReadsParentsUsersAndArguments) {
    auto child = base::Child::spawn("/bin/sleep", {"600"}).value();
    const auto pid = static_cast<std::uint32_t>(*child.pid());
    // One listing serves every check below, so the child must be running before it is taken.
    const auto listed = list_processes();
    const auto find = [&](std::uint32_t wanted) {
        return std::find_if(listed.begin(), listed.end(),
                            [&](const ProcessInfo& p) { return p.pid == wanted; });
    };
    const auto self = find(static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(self, listed.end());
    EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
    // The real id is the first number of the "Uid:" line and the effective id the second.
    EXPECT_EQ(self->uid, static_cast<std::uint32_t>(::getuid()));
    EXPECT_EQ(self->euid, static_cast<std::uint32_t>(::geteuid()));
    const auto sleeper = find(pid);
    ASSERT_NE(sleeper, listed.end());
    EXPECT_EQ(sleeper->argv, (std::vector<std::string>{"/bin/sleep", "600"}));
    // True by the parent's pid alone; the executables are compared only when the parent is some
    // other process.
    EXPECT_TRUE(parent_is_this_program(*sleeper));
    ProcessInfo adopted = *sleeper;
    // A copy is given parent 1, as an orphan adopted by init would have. Its executable is either
    // unreadable to us or a different one, and both give false.
    adopted.parent = 1;
    EXPECT_FALSE(parent_is_this_program(adopted));
    // The sleep would otherwise run for ten minutes; the wait after the kill reaps it.
    EXPECT_TRUE(child.kill());
    (void)child.wait();
}

}  // namespace
}  // namespace tolm::runtime::process
