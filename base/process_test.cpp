/*
 * Runs real programs (sh, cat, sleep and others) through run() and Child and checks their output,
 * exit status, errors, time-outs and signals as the kernel reports them. Tests of run() start from
 * the options sys() gives, and run_ok turns a run that could not be completed into a test failure.
 * Tests that signal or drop a child start it with start_ready, which returns only after the script
 * has printed its first line, so that traps and background processes are in place by then. Pids of
 * grandchildren come back through files in a temporary directory, since the handle knows only the
 * direct child.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "base/startup.hpp"
#include "testing/eventually.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

using namespace std::chrono_literals;

// Fixed directories, so that the PATH of whoever runs the tests does not decide which programs are
// found.
const std::vector<std::string> kSystemDirs = {"/usr/bin", "/bin"};

ProcessOptions sys() {
    ProcessOptions o;
    o.search_path = kSystemDirs;
    o.timeout = 60s;  // a hung test fails instead of hanging the suite
    return o;
}

// A nonzero exit is no failure here: callers check the status themselves. When run() gives an
// error, the failure is recorded without ending the test, and an empty output is returned so that
// the caller has something to compare.
ProcessOutput run_ok(const std::string& program, const std::vector<std::string>& args,
                     ProcessOptions o = sys()) {
    auto r = run(program, args, o);
    if (!r)
        ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : ProcessOutput{};
}

// A grandchild is not ours to wait for, so its end can only be found by asking again and again.
bool eventually_dead(pid_t pid) {
    return testing::eventually([pid] { return testing::process_ended(pid); }, 30s, 5ms);
}

TEST(ExitStatus, Texts) {
    struct Case {
        int wait_status;
        const char* text;
        bool success;
    };
    // Wait statuses as Linux encodes them: the exit code in bits 8 to 15, a fatal signal in the
    // low seven bits, and 0x80 for a core dump. So 255 << 8 is exit code 255, and SIGSEGV | 0x80
    // is 11 + 128 = 139. Signal 40 is a real-time one without a name of its own, so its text is
    // the number alone.
    for (const auto& c : std::vector<Case>{{0, "exit status: 0", true},
                                           {1 << 8, "exit status: 1", false},
                                           {255 << 8, "exit status: 255", false},
                                           {SIGKILL, "signal: 9 (SIGKILL)", false},
                                           {SIGTERM, "signal: 15 (SIGTERM)", false},
                                           {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
                                           {40, "signal: 40", false}}) {
        auto s = ExitStatus::from_wait_status(c.wait_status);
        EXPECT_EQ(s.text(), c.text);
        EXPECT_EQ(s.success(), c.success) << c.text;
    }
}

TEST(Run, CapturesOutputAndExitCodeFromTheSearchPath) {
    auto out = run_ok("sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"});
    EXPECT_EQ(out.stdout_bytes, "out");
    EXPECT_EQ(out.stderr_bytes, "err");
    EXPECT_EQ(out.status.text(), "exit status: 3");
    EXPECT_FALSE(out.stdout_truncated);
    // Arguments are passed as they are, never through a shell.
    EXPECT_EQ(run_ok("printf", {"%s|", "a b", "$HOME", ";ls"}).stdout_bytes, "a b|$HOME|;ls|");
}

TEST(Run, ProgramLookupErrors) {
    tolm::testing::TempDir dir;
    ProcessOptions only_empty_dir;
    only_empty_dir.search_path = {dir.path().string()};
    struct Case {
        std::string program;
        ProcessOptions options;
        ProcessErrorKind kind;
        std::string message_start;
    };
    // A file written this way has no execute permission. Looked up by name it counts as not found;
    // given as a path it is tried and fails to spawn.
    std::filesystem::path not_exec = dir.path() / "script";
    std::ofstream(not_exec) << "#!/bin/sh\n";
    ProcessOptions with_script;
    with_script.search_path = {dir.path().string()};
    for (const auto& c : std::vector<Case>{
             // Only the given directories are searched, not PATH.
             {"sh", only_empty_dir, ProcessErrorKind::not_found, "program not found: sh"},
             {"sh", ProcessOptions{}, ProcessErrorKind::not_found, "program not found: sh"},
             {"script", with_script, ProcessErrorKind::not_found, "program not found: script"},
             {"/nonexistent/tool", ProcessOptions{}, ProcessErrorKind::spawn_failed,
              "failed to spawn /nonexistent/tool: No such file or directory"},
             {not_exec.string(), ProcessOptions{}, ProcessErrorKind::spawn_failed, "failed to spawn "},
         }) {
        auto r = run(c.program, {}, c.options);
        ASSERT_FALSE(r.ok()) << c.program;
        EXPECT_EQ(r.error().kind, c.kind) << c.program;
        // rfind with position 0 can match only at the start, so this compares the beginning of the
        // message and leaves the rest open.
        EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    }
    auto o = sys();
    // The program exists; the missing working directory alone makes the spawn fail.
    o.cwd = (dir.path() / "missing").string();
    auto r = run("true", {}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::spawn_failed);
}

TEST(Run, EnvironmentAndWorkingDirectoryReachTheChild) {
    tolm::testing::TempDir dir;
    auto o = sys();
    o.cwd = dir.path().string();
    // TOLM_A is given twice and the later value wins, hence "three" below.
    o.set_env = {{"TOLM_A", "one"}, {"TOLM_B", "two"}, {"TOLM_A", "three"}};
    o.remove_env = {"HOME"};
    // ${HOME-unset} yields "unset" only when HOME does not exist; a HOME that was merely emptied
    // would print nothing.
    auto out = run_ok("sh", {"-c", "pwd; echo \"$TOLM_A/$TOLM_B/${HOME-unset}\"; echo \"$PATH\""}, o);
    // The temporary directory may lie behind a symbolic link, so its resolved path is what pwd is
    // compared with.
    auto canonical = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(out.stdout_bytes.substr(0, out.stdout_bytes.find('\n')), canonical);
    EXPECT_NE(out.stdout_bytes.find("three/two/unset\n"), std::string::npos) << out.stdout_bytes;
    EXPECT_NE(out.stdout_bytes.find(getenv("PATH")), std::string::npos);  // the rest is inherited

    auto empty = sys();
    empty.clear_env = true;
    empty.set_env = {{"ONLY", "this"}};
    // The whole output is compared: one inherited variable more would add a line. The program is
    // still found, because the lookup uses search_path and not the child's environment.
    EXPECT_EQ(run_ok("env", {}, empty).stdout_bytes, "ONLY=this\n");
}

TEST(Run, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
    constexpr int kBytes = 4 * 1024 * 1024;
    // Each stream gets 4 MiB, far more than a pipe holds. Stdout stays open while the shell fills
    // stderr, so a reader that took stdout to its end first would wait forever.
    auto out = run_ok("sh", {"-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2"});
    EXPECT_EQ(out.stdout_bytes.size(), static_cast<std::size_t>(kBytes));
    EXPECT_EQ(out.stderr_bytes.size(), static_cast<std::size_t>(kBytes));

    // cat writes while we are still writing: stdin and stdout have to be served together.
    auto o = sys();
    // One byte in the middle is changed below, so that a piece lost, repeated or out of place in
    // the echo is likelier to show than among equal bytes.
    o.stdin_data = std::string(3 * 1024 * 1024, 'x');
    (*o.stdin_data)[12345] = 'y';
    auto echoed = run_ok("cat", {}, o);
    EXPECT_EQ(echoed.stdout_bytes, *o.stdin_data);

    // A child that does not read its input still ends normally.
    o.stdin_data = std::string(1024 * 1024, 'z');
    // The input is larger than the pipe, so writing it meets a closed reading end once the child
    // is gone. That must not turn the run into an error.
    EXPECT_TRUE(run_ok("true", {}, o).status.success());
    // Without input, stdin is /dev/null.
    EXPECT_EQ(run_ok("cat", {}).stdout_bytes, "");
}

TEST(Run, OutputBeyondTheCapIsDrainedAndDropped) {
    auto o = sys();
    o.stdout_cap = 1000;
    // With a cap of 0 nothing is kept, yet the five bytes of "done" and its newline still have to
    // set the truncated flag.
    o.stderr_cap = 0;
    auto out = run_ok("sh", {"-c", "head -c 5000000 /dev/zero; echo done >&2; exit 4"}, o);
    EXPECT_EQ(out.stdout_bytes, std::string(1000, '\0'));
    EXPECT_TRUE(out.stdout_truncated);
    EXPECT_EQ(out.stderr_bytes, "");
    EXPECT_TRUE(out.stderr_truncated);
    // The exit comes after all 5000000 bytes are written, so code 4 shows that reading went on
    // past the cap.
    EXPECT_EQ(out.status.code, 4);  // the child ran to its end
}

TEST(Run, TimeOutKillsTheWholeProcessGroup) {
    tolm::testing::TempDir dir;
    auto pid_file = dir.path() / "grandchild";
    auto o = sys();
    o.timeout = 2s;
    // The shell exits at once; its background grandchild keeps stdout open until the time-out.
    auto r = run("sh", {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; exit 0"}, o);
    // The shell's own exit with 0 is not enough for a result: the run lasts until the output ends,
    // too.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::timed_out);
    auto pid_text = read_file(pid_file).value_or("");
    ASSERT_FALSE(pid_text.empty());
    // The background sleep stays in the shell's process group, and the shell is long gone, so only
    // a signal to the group can have ended it.
    EXPECT_TRUE(eventually_dead(static_cast<pid_t>(std::stol(pid_text))));

    o.timeout = 200ms;
    auto slow = run("sleep", {"60"}, o);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().message(), "sleep timed out");
}

TEST(Run, TheDeadlineHoldsForAChildThatNeverStopsWritingAndForNoTimeAtAll) {
    auto o = sys();
    // The cap keeps the endless output from filling memory while the time runs.
    o.stdout_cap = 1000;
    // Output that never pauses keeps the pipe readable at every look: the time-out must still come.
    o.timeout = 300ms;
    auto chatty = run("yes", {}, o);
    ASSERT_FALSE(chatty.ok());
    EXPECT_EQ(chatty.error().kind, ProcessErrorKind::timed_out);
    // A time-out of nothing has passed before any child can answer, however fast it is.
    o.timeout = 0ms;
    auto instant = run("true", {}, o);
    ASSERT_FALSE(instant.ok());
    EXPECT_EQ(instant.error().kind, ProcessErrorKind::timed_out);
}

TEST(Run, CancelKillsTheChild) {
    CancellationToken token;
    auto o = sys();
    // The options get a copy of the token, and cancelling the local one must reach it.
    o.cancel = token;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    auto r = run("sleep", {"60"}, o);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::cancelled);
}

TEST(Run, ChildStartsWithDefaultSignalsInItsOwnGroupWithoutOurDescriptors) {
    // An ignored signal stays ignored across exec, so this would show in the child if it were not
    // reset. Signal n is bit n - 1 of the mask: SIGPIPE, 13, would appear as 0x1000.
    ignore_sigpipe();
    int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    // F_DUPFD takes the lowest free number from 50 up, well away from the few descriptors that ls
    // opens for itself.
    int leaked = ::fcntl(opened, F_DUPFD, 50);  // deliberately without close-on-exec
    ::close(opened);
    ASSERT_GE(leaked, 50);
    // The program itself opens /proc/self, so what it prints describes the child and not this
    // test.
    auto status = run_ok("cat", {"/proc/self/status"}).stdout_bytes;
    auto stat = run_ok("cat", {"/proc/self/stat"}).stdout_bytes;
    auto fds = run_ok("ls", {"/proc/self/fd"}).stdout_bytes;
    ::close(leaked);

    auto field = [&](const std::string& name) {
        auto at = status.find(name + ":\t");
        // Skips the name, the colon and the tab, then takes the 16 hexadecimal digits of the mask.
        // For "SigIgn" that is 8 characters on.
        return at == std::string::npos ? std::string() : status.substr(at + name.size() + 2, 16);
    };
    // SIGPIPE (and every other classic signal) is back to its default in the child. The C library keeps
    // its two internal real-time signals ignored in the spawn helper, so only 1..31 are checked.
    EXPECT_EQ(std::stoull(field("SigIgn"), nullptr, 16) & 0x7fffffffu, 0u);
    EXPECT_EQ(std::stoull(field("SigBlk"), nullptr, 16), 0u);

    // The program's name stands in parentheses and may hold spaces, so fields are counted from the
    // last ")". In "123 (cat) R 100 123" reading begins at "R", and the third field is the group,
    // equal to the pid in front.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, stat.substr(0, stat.find(' ')));  // leads its own group

    std::istringstream listed(fds);
    std::string fd;
    while (listed >> fd)
        EXPECT_NE(std::stoi(fd), leaked);
}

TEST(Run, OutputToFileAppends) {
    tolm::testing::TempDir dir;
    auto log = (dir.path() / "launch.log").string();
    auto o = sys();
    o.stdout_mode = Output::file;
    o.stdout_path = log;
    o.stderr_mode = Output::file;
    o.stderr_path = log;
    run_ok("sh", {"-c", "echo one; echo two >&2"}, o);
    // A second run on the same file must add to it: truncating at open would leave only "three".
    run_ok("sh", {"-c", "echo three"}, o);
    EXPECT_EQ(read_file(log).value_or(""), "one\ntwo\nthree\n");
    o.stdout_path = (dir.path() / "no-such-dir" / "x.log").string();
    auto r = run("true", {}, o);
    ASSERT_FALSE(r.ok());
    // An output file that cannot be opened is reported as io, apart from the spawn_failed of a
    // missing working directory.
    EXPECT_EQ(r.error().kind, ProcessErrorKind::io);
}

// Starts `sh -c script`, whose first output line tells us it is ready.
Child start_ready(const std::string& script, ProcessOptions o = sys()) {
    o.stdout_mode = Output::pipe;
    o.stderr_mode = Output::null;
    auto c = Child::spawn("sh", {"-c", script}, o);
    EXPECT_TRUE(c.ok());
    // The pipe's reading end now belongs to this function and closes on return, so a script must
    // not count on writing to stdout after its first line.
    auto fd = c->take_stdout();
    char ch;
    // One byte at a time, up to the newline. The end of the output stops the loop as well, so a
    // script that dies early does not hang it.
    while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') {
    }
    return std::move(*c);
}

TEST(Child, WaitTimesOutWithoutKillingThenTerminateEndsIt) {
    // With exec the sleep takes over the shell's pid, so the signal below reaches it directly and
    // its end is the child's end.
    auto child = start_ready("echo ready; exec sleep 60");
    auto pid = child.pid();
    ASSERT_TRUE(pid.has_value());
    auto w = child.wait(50ms);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, ProcessErrorKind::timed_out);
    EXPECT_FALSE(child.try_wait()->has_value());  // still running

    auto status = child.terminate(30s);
    EXPECT_EQ(status.text(), "signal: 15 (SIGTERM)");
    EXPECT_FALSE(child.pid().has_value());
    // The status outlives the reaping: the handle remembers it and answers again with the same
    // one, while pid() is already empty.
    EXPECT_EQ(child.try_wait()->value(), status);
    EXPECT_FALSE(child.signal(SIGTERM));  // never signals a reaped pid
}

TEST(Child, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    // The trap is set before "ready" is printed; otherwise SIGTERM could arrive first and end the
    // shell with signal 15. The sleeps inherit the ignored signal.
    auto child = start_ready("trap '' TERM; echo ready; while :; do sleep 1; done");
    auto status = child.terminate(200ms);
    EXPECT_EQ(status.text(), "signal: 9 (SIGKILL)");
}

TEST(Child, WaitIsCancelledByToken) {
    auto child = start_ready("echo ready; exec sleep 60");
    CancellationToken token;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(30ms);
        token.cancel();
    });
    // Without a time limit, only the token or the child's own end can finish this wait.
    auto w = child.wait(kForever, token);
    canceller.join();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, ProcessErrorKind::cancelled);
    // A cancelled wait leaves the child running, unlike a cancelled run(), so there is still a
    // group to kill and a status to collect.
    EXPECT_TRUE(child.kill_group());
    EXPECT_EQ(child.wait(30s)->text(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(child.kill());  // reaped: nothing is signalled any more
}

TEST(Child, DroppedChildIsKilledAndItsGroupOnlyWhenAsked) {
    for (bool group : {false, true}) {
        tolm::testing::TempDir dir;
        auto pid_file = dir.path() / "grandchild";
        auto o = sys();
        o.kill_group_on_drop = group;
        pid_t pid;
        {
            // The closing wait keeps the shell alive for as long as its background sleep, so it is
            // the drop that ends it.
            auto child = start_ready("sleep 60 & echo $! > '" + pid_file.string() + "'; echo ready; wait", o);
            pid = *child.pid();
        }
        EXPECT_TRUE(testing::process_ended(pid));          // killed and reaped before the handle was gone
        auto pid_text = read_file(pid_file).value_or("");  // written before "ready"
        ASSERT_FALSE(pid_text.empty());
        auto grandchild = static_cast<pid_t>(std::stol(pid_text));
        if (group) {
            EXPECT_TRUE(eventually_dead(grandchild));
        } else {
            // Without the option the grandchild survives the drop, and the test has to kill it
            // itself or it would linger for a minute.
            EXPECT_FALSE(testing::process_ended(grandchild));
            ::kill(grandchild, SIGKILL);
        }
    }
}

TEST(Child, ExitIsSeenAndOutputGoesToTheGivenDescriptor) {
    tolm::testing::TempDir dir;
    auto path = dir.path() / "out.log";
    // There is no O_APPEND: both streams are given the same open file and share its offset, which
    // is why the second line lands after the first instead of over it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto o = sys();
    o.stdout_mode = Output::fd;
    o.stdout_fd = fd;
    o.stderr_mode = Output::fd;
    o.stderr_fd = fd;
    auto child = Child::spawn("sh", {"-c", "echo hi; echo there >&2; exit 1"}, o);
    ::close(fd);
    ASSERT_TRUE(child.ok());
    auto status = child->wait(30s);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->text(), "exit status: 1");
    EXPECT_EQ(read_file(path).value_or(""), "hi\nthere\n");
}

TEST(Child, ExitWatcherWithoutPidfds) {
    detail::force_exit_watcher_thread(true);
    // The switch holds for the whole test program, so the guard sets it back however this test is
    // left.
    auto restore = make_scope_guard([] { detail::force_exit_watcher_thread(false); });
    auto child = start_ready("echo ready; exec sleep 60");
    EXPECT_EQ(child.wait(50ms).error().kind, ProcessErrorKind::timed_out);
    EXPECT_EQ(child.terminate(30s).text(), "signal: 15 (SIGTERM)");
    auto o = sys();
    o.timeout = 200ms;
    EXPECT_EQ(run("sleep", {"60"}, o).error().kind, ProcessErrorKind::timed_out);
    EXPECT_EQ(run_ok("sh", {"-c", "echo hi; exit 2"}).stdout_bytes, "hi\n");
}

TEST(Child, OnAPseudoTerminalLeadsItsSessionWithTheTerminalAsControllingTerminal) {
    // 50 rows and 220 columns, in the order in which stty size prints them.
    auto pty = open_pseudo_terminal(50, 220);
    ASSERT_TRUE(pty.ok()) << pty.error();
    auto o = sys();
    // The final read in the script keeps the child, and with it the terminal, in use until the
    // test has seen the output.
    o.terminal = pty->child_path;
    // /dev/tty opens only for a process with a controlling terminal.
    auto child = Child::spawn("sh", {"-c", "stty size; echo via-tty > /dev/tty; read line"}, o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    const pid_t pid = *child->pid();
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(::getpgid(pid), pid);

    std::string seen;
    char buf[256];
    // The terminal may hand the line over in pieces: read until its end has come.
    while (seen.find("via-tty\r\n") == std::string::npos) {
        ssize_t n = ::read(pty->parent.get(), buf, sizeof buf);
        // An error or the end of the terminal leaves the loop too; the expectations below then
        // show what had come.
        if (n <= 0)
            break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    // The terminal turns each newline of the output into "\r\n".
    EXPECT_NE(seen.find("50 220\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("via-tty\r\n"), std::string::npos) << seen;

    // The terminal hands input over by the line, so the newline is what completes the read. The
    // shell then exits with that command's success.
    ASSERT_EQ(::write(pty->parent.get(), "x\n", 2), 2);  // ends the read
    auto status = child->wait(30s);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
}

TEST(Run, SearchPathFromEnvironment) {
    tolm::testing::ScopedEnv path("PATH", "/a::/b/");
    // The empty entry between the two colons is dropped, and the slash at the end of "/b/" is
    // kept.
    EXPECT_EQ(search_path_from_env(), (std::vector<std::string>{"/a", "/b/"}));
}

TEST(CancelFd, BecomesReadableWhenTheTokenFires) {
    CancellationToken token;
    CancelFd fd(token);
    ASSERT_GE(fd.fd(), 0);
    pollfd p{fd.fd(), POLLIN, 0};
    // A time of 0 only looks: the descriptor must not be readable before the token fires.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    token.cancel();
    // Poll returns the number of ready descriptors as soon as there is one; the five seconds are
    // only an upper bound.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
}

}  // namespace
}  // namespace tolm::base
