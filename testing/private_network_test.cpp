#include "testing/private_network.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {
namespace {

using namespace std::chrono_literals;

// Where the run inside writes the numbers of the processes it leaves behind, and how it then ends.
constexpr const char* kLeftFile = "TOLM_TEST_LEFT_BEHIND";
constexpr const char* kEnding = "TOLM_TEST_ENDING";

// A run inside that runs into its time-out, or that dies without running a destructor, is ended with
// everything it started, also what left its process group: a program in a session of its own and that
// program's child.
TEST(PrivateNetwork, ARunStoppedAtItsTimeOutOrDeadLeavesNothingOfItRunning) {
    if (inside_private_network()) {
        const char* file = std::getenv(kLeftFile);
        const char* ending = std::getenv(kEnding);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(ending, nullptr);
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setsid();
            ::execl("/bin/sh", "sh", "-c", "sleep 600 & echo $! >> \"$0\"; exec sleep 600", file,
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        std::ofstream(file, std::ios::app) << leader << "\n";
        // Its grandchild is there once both numbers are written.
        for (int i = 0; i < 6000; ++i) {
            const auto text = base::read_file(file).value_or("");
            if (std::count(text.begin(), text.end(), '\n') >= 2)
                break;
            std::this_thread::sleep_for(100ms);
        }
        if (std::string_view(ending) == "dies")
            ::raise(SIGKILL);
        std::this_thread::sleep_for(600s);
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "private networks need root";
    for (const std::string ending : {"waits", "dies"}) {
        SCOPED_TRACE(ending);
        TempDir dir;
        const auto file = dir.path() / "left";
        const ScopedEnv where(kLeftFile, file.c_str());
        const ScopedEnv how(kEnding, ending.c_str());
        ::testing::TestPartResultArray failures;
        {
            const ::testing::ScopedFakeTestPartResultReporter caught(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            PrivateNetworkOptions options;
            // Long enough for the run inside to start and say what it started.
            options.timeout = 10s;
            run_inside_private_network(options);
        }
        std::string said;
        for (int i = 0; i < failures.size(); ++i)
            said += failures.GetTestPartResult(i).message();
        EXPECT_NE(said.find(ending == "waits" ? "timed out" : "signal: 9"), std::string::npos) << said;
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
}

}  // namespace
}  // namespace tolm::testing
