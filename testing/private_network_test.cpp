#include "testing/private_network.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {
namespace {

using namespace std::chrono_literals;

// Where the run inside writes the numbers of the processes it leaves behind.
constexpr const char* kLeftFile = "TOLM_TEST_LEFT_BEHIND";

PrivateNetworkOptions stopped_soon() {
    PrivateNetworkOptions options;
    // Long enough for the run inside to start and say what it started; it then waits for ever.
    options.timeout = 10s;
    return options;
}

// A run inside that runs into its time-out is ended with everything it started, also what left its process
// group: a program in a session of its own and that program's child.
TEST(PrivateNetwork, ARunStoppedAtItsTimeOutLeavesNothingOfItRunning) {
    if (inside_private_network()) {
        const char* file = std::getenv(kLeftFile);
        ASSERT_NE(file, nullptr);
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setsid();
            ::execl("/bin/sh", "sh", "-c", "sleep 600 & echo $! >> \"$0\"; exec sleep 600", file,
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        std::ofstream(file, std::ios::app) << leader << "\n";
        std::this_thread::sleep_for(600s);
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "private networks need root";
    TempDir dir;
    const auto file = dir.path() / "left";
    const ScopedEnv where(kLeftFile, file.c_str());
    EXPECT_FATAL_FAILURE(run_inside_private_network(stopped_soon()), "timed out");
    std::vector<pid_t> left;
    std::istringstream lines(base::read_file(file).value_or(""));
    for (pid_t pid = 0; lines >> pid;)
        left.push_back(pid);
    EXPECT_EQ(left.size(), 2u) << "the run inside did not get to start both";
    for (const pid_t pid : left)
        if (::kill(pid, 0) == 0) {
            ADD_FAILURE() << "pid " << pid << " still runs";
            ::kill(pid, SIGKILL);
        }
}

}  // namespace
}  // namespace tolm::testing
