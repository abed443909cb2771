/*
 * Kills a process that owns a Desktop and checks that the servers it started end too. One test
 * body plays both parts: the parent runs its own executable again with an environment variable
 * set, and that copy builds the Desktop, prints its children's pids and blocks on its standard
 * input. The parent opens a handle on each pid, then closes the pipe, which lets the copy kill
 * itself.
 */
#include "testing/desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process_handle.hpp"
#include "testing/lines.hpp"

namespace tolm::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDies = "TOLM_TEST_DESKTOP_DIES";

// The numbers of this process's children.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    // The kernel lists children under the thread that started them, so every task is read; a list
    // that can't be read counts as empty.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream pids(base::read_file(task.path() / "children").value_or(""));
        for (pid_t pid = 0; pids >> pid;)
            out.push_back(pid);
    }
    return out;
}

// A test program that dies with a desktop up, without running a destructor, leaves neither its display
// server nor its session bus running.
TEST(Desktop, ItsServersEndWithAProgramThatDies) {
    if (std::getenv(kDies) != nullptr) {
        Desktop desktop;
        ASSERT_TRUE(desktop.ready()) << desktop.error();
        std::printf("started:");
        for (const pid_t pid : own_children())
            std::printf(" %d", static_cast<int>(pid));
        std::printf("\n");
        std::fflush(stdout);
        // Dies when the test has held what it started.
        char byte = 0;
        (void)::read(STDIN_FILENO, &byte, 1);
        ::raise(SIGKILL);
    }
    base::ProcessOptions options;
    options.set_env = {{kDies, "1"}};
    options.stdin_mode = base::Input::pipe;
    options.stderr_mode = base::Output::inherit;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto child = base::Child::spawn(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, options);
    ASSERT_TRUE(child) << child.error().message();
    auto to_it = child->take_stdin();
    LineReader said(child->take_stdout());
    auto line = said.until("started:", 120s);
    ASSERT_TRUE(line) << "the program did not say what it started";
    // Held while the copy still blocks: once a server has ended, its bare pid could name another
    // process.
    std::vector<base::ProcessHandle> started;
    // From "started: 41 42" this leaves " 41 42", which reads as two pids.
    std::istringstream pids(line->substr(line->find(':') + 1));
    for (pid_t pid = 0; pids >> pid;)
        if (auto held = base::ProcessHandle::open(static_cast<std::uint32_t>(pid)))
            started.push_back(std::move(*held));
    // Xvfb and dbus-daemon: setpriv executes the program in its own place, so it adds no process.
    EXPECT_EQ(started.size(), 2u) << *line;
    // At end of file the copy's read returns and it goes on to SIGKILL.
    to_it.reset();
    const auto ended = child->wait(120s);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->signal, SIGKILL) << ended->text();
    for (const auto& process : started)
        if (!process.ended_within(60s)) {
            ADD_FAILURE() << "pid " << process.pid() << " still runs";
            process.signal(SIGKILL);
        }
}

}  // namespace
}  // namespace tolm::testing
