/*
 * Decides what follows a finished answer by turning the state of the session's goal into a
 * continue or stop decision. GoalPolicy opens the store, lets the goal rule read and update the
 * goal, and maps the outcome to a next message or a note for the user. StopPolicy never touches
 * the store. Nothing is kept between calls, so limits hold only because each turn is recorded
 * before it is granted.
 */
#include "engine/query/continuation.hpp"

namespace ostrel::query {

namespace goal_loop {

std::optional<std::string> StopReason::user_message() const {
    switch (kind) {
        case Kind::Complete:
            return "Goal marked complete by the model.";
        // The absent text makes a paused goal stop silently.
        case Kind::Paused:
            return std::nullopt;
        case Kind::BudgetLimited:
            return "Soft token budget reached — goal paused. Use /goal resume to continue.";
        case Kind::RunawayGuard:
            return "Goal paused after " + std::to_string(turns_used) +
                   " turns (runaway guard). Use /goal resume to continue.";
        case Kind::Error:
            return "Goal error: " + error;
    }
    return std::nullopt;
}

namespace {
GoalDecision stop(StopReason::Kind kind) {
    GoalDecision d;
    d.kind = GoalDecision::Kind::Stop;
    d.reason.kind = kind;
    return d;
}
}  // namespace

GoalDecision decide_goal_continuation(core::GoalStore& store, std::string_view session_id,
                                      std::uint64_t tokens_used, std::uint64_t elapsed_secs) {
    auto goal = store.get_goal(session_id);
    if (!goal)
        return GoalDecision{};
    switch (goal->status) {
        case core::GoalStatus::Paused:
            return stop(StopReason::Kind::Paused);
        case core::GoalStatus::BudgetLimited:
            return stop(StopReason::Kind::BudgetLimited);
        case core::GoalStatus::Complete:
            return stop(StopReason::Kind::Complete);
        case core::GoalStatus::Active:
            break;
    }
    // The count is tested before this turn is added: at 199 the turn is granted and stored as 200,
    // and the next call stops here. The result of the status write is ignored, so the loop stops
    // even if the write fails.
    if (goal->turns_used >= kRunawayTurns) {
        (void)store.set_status(session_id, core::GoalStatus::Paused);
        auto d = stop(StopReason::Kind::RunawayGuard);
        d.reason.turns_used = goal->turns_used;
        return d;
    }
    // Reaching the budget exactly counts as used up: 500 of 500 stops. The turn isn't recorded in
    // that case.
    if (goal->token_budget && tokens_used >= *goal->token_budget) {
        (void)store.set_status(session_id, core::GoalStatus::BudgetLimited);
        return stop(StopReason::Kind::BudgetLimited);
    }
    // A turn that can't be counted isn't granted; otherwise failing writes would let the loop run
    // past the guard.
    if (auto r = store.record_turn(session_id, elapsed_secs); !r) {
        auto d = stop(StopReason::Kind::Error);
        d.reason.error = r.error().to_string();
        return d;
    }
    // Read again so that the message is built from the goal as it stands after the turn was
    // recorded.
    auto after = store.get_goal(session_id);
    if (!after)
        return GoalDecision{};
    GoalDecision d;
    d.kind = GoalDecision::Kind::Continue;
    d.message = core::goal_continuation_message(*after);
    return d;
}

}  // namespace goal_loop

ContinuationDecision StopPolicy::decide(const ContinuationContext&) {
    return ContinuationDecision{};
}

ContinuationDecision GoalPolicy::decide(const ContinuationContext& context) {
    auto store = core::GoalStore::open_default();
    // A store that can't be opened gives the same silent stop as a session without a goal.
    if (!store)
        return ContinuationDecision{};
    const auto d = goal_loop::decide_goal_continuation(*store, context.session_id, context.tokens_used,
                                                       context.elapsed_secs);
    switch (d.kind) {
        case goal_loop::GoalDecision::Kind::Continue:
            return ContinuationDecision{ContinuationDecision::Kind::Continue, d.message};
        case goal_loop::GoalDecision::Kind::Stop:
            return ContinuationDecision{ContinuationDecision::Kind::Stop, d.reason.user_message()};
        case goal_loop::GoalDecision::Kind::NoGoal:
            break;
    }
    return ContinuationDecision{};
}

std::unique_ptr<ContinuationPolicy> continuation_policy(ContinuationMode mode) {
    if (mode == ContinuationMode::Stop)
        return std::make_unique<StopPolicy>();
    return std::make_unique<GoalPolicy>();
}

}  // namespace ostrel::query
