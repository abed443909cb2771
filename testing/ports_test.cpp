/*
 * Forks so that two processes draw 300 ports each from free_port at the same time, then checks
 * that no port went out twice. One pipe carries the child's ports to the parent. The other keeps
 * the child, and so its claims, alive until the parent has drawn its own.
 */
#include "testing/ports.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tolm::testing {
namespace {

unsigned ephemeral_low() {
    unsigned low = 0, high = 0;
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (f == nullptr)
        return 0;
    if (std::fscanf(f, "%u %u", &low, &high) != 2)
        low = 0;
    std::fclose(f);
    return low;
}

TEST(FreePort, TwoProcessesNeverShareAPortAndNoneComesFromTheKernelsOwnRange) {
    constexpr int kEach = 300;
    int ports_pipe[2], done_pipe[2];
    ASSERT_EQ(::pipe(ports_pipe), 0);
    ASSERT_EQ(::pipe(done_pipe), 0);
    // Forking comes before this test's first free_port call: the claim locks belong to the open
    // file description, so a claim file opened earlier would be shared and neither process would
    // exclude the other.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ports_pipe[0]);
        ::close(done_pipe[1]);
        for (int i = 0; i < kEach; ++i) {
            const std::uint16_t port = free_port();
            if (::write(ports_pipe[1], &port, sizeof port) != sizeof port)
                ::_exit(1);
        }
        ::close(ports_pipe[1]);
        // A claim lasts as long as its process: hold them until the parent has taken its own.
        char byte;
        (void)!::read(done_pipe[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ports_pipe[1]);
    ::close(done_pipe[0]);
    std::vector<std::uint16_t> theirs;
    std::uint16_t port;
    // Ends at end of file, once the child closes its write end.
    while (::read(ports_pipe[0], &port, sizeof port) == sizeof port)
        theirs.push_back(port);
    ::close(ports_pipe[0]);
    std::set<std::uint16_t> mine;
    for (int i = 0; i < kEach; ++i)
        mine.insert(free_port());
    ::close(done_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(theirs.size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(kEach)) << "a port was handed out twice in one process";
    for (const auto p : theirs)
        EXPECT_FALSE(mine.contains(p)) << p << " went to both processes";
    // With a range starting at 20000 or lower, free_port falls back to kernel ports, so the bound
    // is checked only above that; an unreadable range gives 0 and skips it too.
    if (const unsigned low = ephemeral_low(); low > 20000) {
        for (const auto p : mine)
            EXPECT_LT(p, low);
    }
}

}  // namespace
}  // namespace tolm::testing
