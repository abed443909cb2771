/*
 * Exercises the scope guard and the descriptor owner by counting clean-up runs and by asking the
 * kernel whether a raw descriptor number is still open.
 */
#include "base/guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace tolm::base {
namespace {

TEST(ScopeGuard, RunsOnceUnlessDismissed) {
    int runs = 0;
    {
        auto g = make_scope_guard([&] { ++runs; });
        auto moved = std::move(g);  // only the new owner runs it
        EXPECT_FALSE(g.active());
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeGuard g([&] { ++runs; });
        g.dismiss();
    }
    EXPECT_EQ(runs, 1);
}

// Relies on short-circuiting: errno is read only after fcntl has failed, so a stale value cannot
// matter.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, ClosesOnResetAndDestructionButNotAfterRelease) {
    int raw;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        UniqueFd other = std::move(fd);
        EXPECT_FALSE(fd.valid());
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = kept.release();
    EXPECT_TRUE(is_open(raw));
    // The owner is empty after release(), so this adopts raw without closing anything; the next
    // reset() closes it.
    kept.reset(raw);
    kept.reset();
    EXPECT_FALSE(is_open(raw));
}

}  // namespace
}  // namespace tolm::base
