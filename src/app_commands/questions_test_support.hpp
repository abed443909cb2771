// For tests that play the user of a question registry whose clock they move: a call that waits for the
// answers to its questions, run on a thread of its own meanwhile. Include from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include "base/time.hpp"
#include "base/timer_queue.hpp"
#include "src/app_commands/questions.hpp"

namespace tolm::app_commands::test {

// The call never keeps its thread, and with it the test program, waiting for an answer that a failed test
// will not give: dropped before its result is taken (an assertion ended the test), or asked for its result
// while still waiting after a time only a hang takes, the questions it has open expire (the clock moves
// past their lifetime), and it ends as for a card left unanswered.
template <class Result>
class AnsweringCall {
  public:
    AnsweringCall(base::ManualClock& clock, base::TimerQueue& timers, std::function<Result()> call)
        : clock_(clock), timers_(timers), call_(std::async(std::launch::async, std::move(call))) {}
    ~AnsweringCall() {
        if (call_.valid())
            expire_until_done();
    }
    AnsweringCall(const AnsweringCall&) = delete;
    AnsweringCall& operator=(const AnsweringCall&) = delete;

    std::future_status wait_for(std::chrono::milliseconds timeout) const { return call_.wait_for(timeout); }
    Result get() {
        if (call_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the call still waited after 60 s; its open questions were let expire";
            expire_until_done();
        }
        return call_.get();
    }

  private:
    void expire_until_done() {
        while (call_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            clock_.advance_ms(questions::kLifetimeMs);
            timers_.poke();
        }
    }

    base::ManualClock& clock_;
    base::TimerQueue& timers_;
    std::future<Result> call_;
};

}  // namespace tolm::app_commands::test
