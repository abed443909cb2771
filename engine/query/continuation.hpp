// What a run does after the model has ended an answer: stop (the ordinary mode), or keep working toward the
// session's goal in the goal store, turn after turn, until the goal is complete, paused, out of budget or
// stopped by the runaway guard. The policies hold no state; the goal's state lives in the goal store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/goal.hpp"
#include "engine/query/query.hpp"

namespace ostrel::query {

struct ContinuationContext {
    std::string session_id;
    std::uint64_t tokens_used = 0;
    std::uint64_t elapsed_secs = 0;  // since the loop last started working toward the goal
};

struct ContinuationDecision {
    enum class Kind : std::uint8_t { Continue, Stop };
    Kind kind = Kind::Stop;
    // Continue: the next user message. Stop: a note for the user, when there is one.
    std::optional<std::string> text;
};

class ContinuationPolicy {
  public:
    virtual ~ContinuationPolicy() = default;
    virtual ContinuationDecision decide(const ContinuationContext& context) = 0;
};

// Always stops.
class StopPolicy final : public ContinuationPolicy {
  public:
    ContinuationDecision decide(const ContinuationContext& context) override;
};

// Asks the default goal store (opened afresh for each decision) whether the session's goal goes on.
class GoalPolicy final : public ContinuationPolicy {
  public:
    ContinuationDecision decide(const ContinuationContext& context) override;
};

// Stop for the ordinary mode, Goal for every other.
std::unique_ptr<ContinuationPolicy> continuation_policy(ContinuationMode mode);

namespace goal_loop {

inline constexpr std::uint32_t kRunawayTurns = 200;

struct StopReason {
    enum class Kind : std::uint8_t { Complete, Paused, BudgetLimited, RunawayGuard, Error };
    Kind kind = Kind::Complete;
    std::uint32_t turns_used = 0;  // RunawayGuard
    std::string error;             // Error
    // The text shown to the user; nothing for Paused.
    std::optional<std::string> user_message() const;
};

struct GoalDecision {
    enum class Kind : std::uint8_t { Continue, Stop, NoGoal };
    Kind kind = Kind::NoGoal;
    std::string message;  // Continue
    StopReason reason;    // Stop
};

// The goal rule: stops for a goal that is not active, pauses one at 200 turns, budget-limits one whose
// token budget is used up, otherwise counts the turn and gives the goal's continuation message.
GoalDecision decide_goal_continuation(core::GoalStore& store, std::string_view session_id,
                                      std::uint64_t tokens_used, std::uint64_t elapsed_secs);

}  // namespace goal_loop

}  // namespace ostrel::query
