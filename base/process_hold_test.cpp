#include "base/process_hold.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "base/guard.hpp"
#include "testing/thread_churn.hpp"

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

using namespace std::chrono_literals;

std::optional<std::string> look_at(int proc_dir, pid_t pid) {
    return steerable_by_its_user(proc_dir, pid, std::chrono::steady_clock::now() + kJudgementBudget);
}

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
    EXPECT_EQ(look_at(open_one.proc.get(), open_one.pid),
              fmt::format("pid {} 对它的用户敞开：同一用户的进程可以附加到它、读写它的内存", open_one.pid));

    const UserProcess closed(kUser, false);
    ASSERT_TRUE(closed.started);
    EXPECT_EQ(look_at(closed.proc.get(), closed.pid), std::nullopt);
    // Root (this test) traces it.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, closed.pid, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(look_at(closed.proc.get(), closed.pid),
              fmt::format("pid {} 正被进程 {} 跟踪", closed.pid, ::getpid()));

    // Root traces one worker thread of another alone: the first thread runs untraced.
    const UserProcess held(kUser, false);
    ASSERT_TRUE(held.started);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, held.worker, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(look_at(held.proc.get(), held.pid),
              fmt::format("pid {} 的线程 {} 正被进程 {} 跟踪", held.pid, held.worker, ::getpid()));

    const UserProcess roots(0, true);
    ASSERT_TRUE(roots.started);
    EXPECT_EQ(look_at(roots.proc.get(), roots.pid), std::nullopt);

    // Gone: nothing tells.
    UserProcess ended(kUser, false);
    ASSERT_TRUE(ended.started);
    const pid_t was = ended.pid;
    ended.end();
    EXPECT_EQ(look_at(ended.proc.get(), was), fmt::format("读不到 pid {} 的状态", was));
}

// A closed child of this process running as kUser with the threads `threads` names (testing::ThreadedChild),
// looked at with a budget.
struct Threads : testing::ThreadedChild {
    Threads(int idle, bool handing_on, bool traced) : ThreadedChild(named(idle, handing_on, traced)) {}
    static ThreadedChild::Threads named(int idle, bool handing_on, bool traced) {
        ThreadedChild::Threads threads;
        threads.idle = idle;
        threads.handing_on = handing_on;
        threads.traced = traced;
        threads.uid = kUser;
        return threads;
    }
    std::optional<std::string> look(std::chrono::steady_clock::duration budget) const {
        return steerable_by_its_user(proc_dir(), pid(), std::chrono::steady_clock::now() + budget);
    }
};

// Test builds' slowed listing of threads (slow_thread_listings_for_test), for as long as it lives.
struct SlowListings {
    explicit SlowListings(std::chrono::microseconds pause) { slow_thread_listings_for_test(pause); }
    ~SlowListings() { slow_thread_listings_for_test(0us); }
};

// While it lives, each listing of the threads of `pid` is followed by a wait until they are no longer the
// ones listed (one ended or another began), so that every round of a look sees them change however slowly the
// machine runs the process. The wait ends at a deadline that only a hang misses.
struct ThreadsChangeAfterEachListing {
    explicit ThreadsChangeAfterEachListing(pid_t pid) {
        after_thread_listings_for_test([pid](const std::vector<long>& listed) {
            const std::set<long> was(listed.begin(), listed.end());
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < give_up) {
                std::set<long> now;
                std::error_code error;
                for (const auto& entry :
                     std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error))
                    now.insert(std::atol(entry.path().filename().c_str()));
                if (error || now != was)
                    return;
                std::this_thread::sleep_for(100us);
            }
            ADD_FAILURE() << "the threads of pid " << pid << " stayed as listed for 30 s";
        });
    }
    ~ThreadsChangeAfterEachListing() { after_thread_listings_for_test({}); }
};

// How long the look at a process may take has bounds that its threads cannot raise: a process of more
// threads than the application runs is refused before they are read, and one whose threads come and go
// faster than its listing is walked is refused once the look's time is spent; many threads that stay are
// read whole.
TEST(ProcessHold, TheLookAtAProcessesThreadsIsBoundedInThreadsAndTime) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the processes run as a user of their own, which needs root";
    const struct {
        const char* what;
        int idle;
        bool handing_on;
        std::optional<std::string> refusal;  // a part of it
    } cases[] = {
        {"many threads that stay", 500, false, std::nullopt},
        {"more threads than the application runs", 1100, false, "个线程，多于 1024 个"},
        {"threads that come and go", 10, true, "没能在时限内读完"},
    };
    const SlowListings slow(2ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Threads process(c.idle, c.handing_on, false);
        ASSERT_TRUE(process.started());
        std::optional<ThreadsChangeAfterEachListing> changing;
        if (c.handing_on)
            changing.emplace(process.pid());
        const auto why = process.look(300ms);
        if (!c.refusal) {
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(*c.refusal), std::string::npos) << *why;
    }
}

// One traced thread of a closed process starts its successor, traced from its first instruction, and ends,
// again and again, while each listing of the process's threads misses whoever started after a thread that
// ended (slowed, so that it happens on nearly every listing): every look at it finds it steered.
TEST(ProcessHold, AThreadThatHandsItsTraceOnIsFoundOnEveryLook) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the processes run as a user of their own, which needs root";
    const Threads process(4, true, true);
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.traced());
    const SlowListings slow(2ms);
    for (int look = 0; look < 20; ++look)
        EXPECT_NE(process.look(300ms), std::nullopt) << "look " << look << " found it unsteered";
}

}  // namespace
}  // namespace tolm::base
