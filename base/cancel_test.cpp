#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    std::jthread t([&] {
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

// A registration ends with its owner however the cancel falls: before the callback is taken, while it runs
// (the owner's end then waits for it) or after. What the callback holds goes before the owner does, and the
// token's last copy may go with the owner. Many rounds, so that each order comes up.
TEST(CancellationToken, AnOwnerEndsWhileItsCallbackRunsOrIsCancelled) {
    struct Owner {
        std::atomic<int> touched{0};
        CancelRegistration reg;  // ends first, while the counter still stands
    };
    // Held only by the callback: when the callback goes, so does this, touching the owner as it does.
    struct Held {
        Owner* owner;
        ~Held() {
            std::this_thread::sleep_for(100us);
            owner->touched++;
        }
    };
    for (int round = 0; round < 400; ++round) {
        auto owner = std::make_unique<Owner>();
        CancellationToken token;
        std::atomic<bool> running{false};
        owner->reg =
            token.on_cancel([o = owner.get(), held = std::shared_ptr<Held>(new Held{owner.get()}), &running] {
                running = true;
                std::this_thread::sleep_for(200us);
                o->touched++;
            });
        std::jthread canceller([token] { token.cancel(); });
        token = CancellationToken();  // the canceller's copy is the last
        if (round % 2 == 0) {
            while (!running && owner->touched == 0)
                std::this_thread::yield();
        }
        owner.reset();
        canceller.join();
    }
}

// A callback that holds the last copy of a child of its own token lets go of it (and with it the child's
// registration on the token) without waiting on the cancel that runs it. In a process of its own: a wait on
// itself would never end.
TEST(CancellationTokenDeathTest, ACallbackHoldingAChildOfItsOwnTokenLetsGoWithoutWaitingOnItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> done{false};
            std::thread([&done] {
                CancellationToken token;
                CancellationToken child = token.child();
                auto relay = token.on_cancel([child] { (void)child.is_cancelled(); });
                child = CancellationToken();
                token.cancel();
                done = true;
            }).detach();
            for (int i = 0; i < 3000 && !done; ++i)
                std::this_thread::sleep_for(10ms);
            std::_Exit(done ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The token that never fires still serves a wait that runs during exit, in the destructor of a static made
// before anything asked for that token.
TEST(CancellationTokenDeathTest, TheTokenThatNeverFiresOutlivesTheStaticsThatWaitAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing has asked for the token yet
    EXPECT_EXIT(
        {
            struct WaitsAtExit {
                ~WaitsAtExit() {
                    auto reg = CancellationToken::none().on_cancel([] {});
                    (void)sleep_for(CancellationToken::none(), 1ms);
                }
            };
            static WaitsAtExit waits;
            (void)CancellationToken::none().is_cancelled();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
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

// What is read out of a Result that is about to end lives on: a loop over its value, a reference to it or
// to its error.
TEST(Result, WhatIsTakenFromATemporaryOutlivesIt) {
    const auto names = []() -> Result<std::vector<std::string>, std::string> {
        return std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b')};
    };
    const auto failure = []() -> Result<std::vector<std::string>, std::string> {
        return err(std::string(40, 'e'));
    };
    std::string seen;
    for (const auto& name : names().value())
        seen += name.substr(0, 1);
    for (const auto& name : *names())
        seen += name.substr(0, 1);
    const auto& why = failure().error();
    EXPECT_EQ(seen, "abab");
    EXPECT_EQ(why, std::string(40, 'e'));
}

}  // namespace
}  // namespace tolm::base
