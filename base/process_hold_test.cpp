#include "base/process_hold.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/guard.hpp"

namespace tolm::base {
namespace {

TEST(ProcessHold, AnEnvironmentBlockReadsAsItsVariablesInOrder) {
    using namespace std::string_view_literals;
    const auto entries = environ_entries("A=1\0EMPTY=\0no equals sign\0B=x=y\0=anonymous\0C=last"sv);
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& e : entries)
        read.emplace_back(e.name, e.value);
    EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{
                        {"A", "1"}, {"EMPTY", ""}, {"B", "x=y"}, {"", "anonymous"}, {"C", "last"}}));
    EXPECT_TRUE(environ_entries("").empty());
}

constexpr uid_t kUser = 54321;

// A child of this process running as `uid`, open to the other processes of that user or not, with a worker
// thread besides its first, waiting to be looked at; killed and reaped when dropped.
struct UserProcess {
    UserProcess(uid_t uid, bool open) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0 ||
                ::prctl(PR_SET_DUMPABLE, open ? 1 : 0, 0, 0, 0) != 0)
                std::_Exit(1);
            std::thread([fd = ready[1]] {
                const pid_t tid = ::gettid();
                (void)!::write(fd, &tid, sizeof tid);
                while (true)
                    ::pause();
            }).detach();
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        started = pid > 0 && ::read(ready[0], &worker, sizeof worker) == sizeof worker;
        ::close(ready[0]);
        proc = UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ~UserProcess() { end(); }
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // A worker this process traces is its to reap before the process can be.
            ::waitpid(worker, nullptr, __WALL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
    pid_t pid = 0;
    pid_t worker = 0;
    bool started = false;
    UniqueFd proc;
};

// What the kernel says of a user's process: open to its user or not, traced when someone traces any of its
// threads, and never open to anyone but root when it is root's.
TEST(ProcessHold, AProcessOpenToItsUserOrTracedMayBeSteeredByIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the processes run as a user of their own, which needs root";
    const UserProcess open_one(kUser, true);
    ASSERT_TRUE(open_one.started);
    EXPECT_EQ(steerable_by_its_user(open_one.proc.get(), open_one.pid),
              fmt::format("pid {} 对它的用户敞开：同一用户的进程可以附加到它、读写它的内存", open_one.pid));

    const UserProcess closed(kUser, false);
    ASSERT_TRUE(closed.started);
    EXPECT_EQ(steerable_by_its_user(closed.proc.get(), closed.pid), std::nullopt);
    // Root (this test) traces it.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, closed.pid, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(steerable_by_its_user(closed.proc.get(), closed.pid),
              fmt::format("pid {} 正被进程 {} 跟踪", closed.pid, ::getpid()));

    // Root traces one worker thread of another alone: the first thread runs untraced.
    const UserProcess held(kUser, false);
    ASSERT_TRUE(held.started);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, held.worker, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(steerable_by_its_user(held.proc.get(), held.pid),
              fmt::format("pid {} 的线程 {} 正被进程 {} 跟踪", held.pid, held.worker, ::getpid()));

    const UserProcess roots(0, true);
    ASSERT_TRUE(roots.started);
    EXPECT_EQ(steerable_by_its_user(roots.proc.get(), roots.pid), std::nullopt);

    // Gone: nothing tells.
    UserProcess ended(kUser, false);
    ASSERT_TRUE(ended.started);
    const pid_t was = ended.pid;
    ended.end();
    EXPECT_EQ(steerable_by_its_user(ended.proc.get(), was), fmt::format("读不到 pid {} 的状态", was));
}

}  // namespace
}  // namespace tolm::base
