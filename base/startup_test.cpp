/*
 * Writes to a pipe with no reader; without startup() the default signal action would end the test
 * program.
 */
#include "base/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace tolm::base {
namespace {

TEST(Startup, WritingToAClosedPipeFailsInsteadOfKillingUs) {
    startup();
    startup();  // idempotent
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // Cleared so that a stale EPIPE cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tolm::base
