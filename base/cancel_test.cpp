#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/result.hpp"

namespace tolm::base {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
    CancellationToken token;
    int calls = 0;
    auto reg = token.on_cancel([&] { ++calls; });
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(token.is_cancelled());
    auto late = token.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(CancellationToken, DroppedRegistrationDoesNotRun) {
    CancellationToken token;
    int calls = 0;
    { auto reg = token.on_cancel([&] { ++calls; }); }
    token.cancel();
    EXPECT_EQ(calls, 0);
}

TEST(CancellationToken, ChildFiresWithParentButNotTheOtherWay) {
    CancellationToken parent;
    auto a = parent.child();
    auto b = parent.child();
    a.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(b.is_cancelled());
}

TEST(CancellationToken, SleepWakesOnCancelFromAnotherThread) {
    CancellationToken token;
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    EXPECT_FALSE(sleep_for(token, 60s));
    t.join();
    EXPECT_TRUE(sleep_for(CancellationToken(), 1ms));
}

TEST(CancellationToken, NoneNeverFires) {
    CancellationToken::none().cancel();
    EXPECT_FALSE(CancellationToken::none().is_cancelled());
}

TEST(Result, HoldsValueOrErrorEvenWhenTypesMatch) {
    Result<std::string, std::string> good = std::string("v");
    Result<std::string, std::string> bad = err(std::string("e"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "v");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "e");
    EXPECT_THROW((void)bad.value(), BadResultAccess);
    Result<void, int> v;
    EXPECT_TRUE(v.ok());
    Result<void, int> e = err(3);
    EXPECT_EQ(e.error(), 3);
}

}  // namespace
}  // namespace tolm::base
