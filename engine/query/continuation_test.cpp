// The goal rule against a real goal database, and the memory-consolidation gates against real files.
#include "engine/query/continuation.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "engine/core/base_names.hpp"
#include "engine/query/auto_dream.hpp"
#include "engine/query/goal_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using goal_loop::GoalDecision;
using goal_loop::StopReason;

// Points OSTREL_HOME at a temporary directory, so that the default store the policy opens is the
// same database the helpers write and read. `home` must be declared before `env`, whose
// initialiser uses its path.
struct Goals {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env{"OSTREL_HOME", home.path().c_str()};
    fs::path db() const { return home.path() / "goals.sqlite"; }
    void insert(const std::string& session, const std::string& status, std::uint32_t turns,
                std::optional<std::uint64_t> budget) {
        test::insert_goal(db(), session, status, turns, budget);
    }
    core::Goal goal(const std::string& session) {
        // Opening the store for each read shows what the policy left in the database. The session
        // must exist, because the result is dereferenced unchecked.
        auto store = core::GoalStore::open(db());
        return *store->get_goal(session);
    }
};

TEST(GoalPolicyTest, RunawayGuardBudgetAndFinishedGoals) {
    Goals g;
    // 199 is one below the limit of 200, so a single decision separates the last granted turn from
    // the guard.
    g.insert("run", "active", 199, std::nullopt);
    g.insert("budget", "active", 3, 500);
    g.insert("done", "complete", 7, std::nullopt);
    g.insert("held", "paused", 7, std::nullopt);
    GoalPolicy policy;

    // 199 turns: continues and counts the 200th; the next decision pauses it by the guard.
    auto d = policy.decide({"run", 10, 4});
    EXPECT_EQ(d.kind, ContinuationDecision::Kind::Continue);
    EXPECT_NE(d.text.value_or("").find("ship it"), std::string::npos);
    // The turn and its 4 seconds are already stored when the decision returns.
    EXPECT_EQ(g.goal("run").turns_used, 200u);
    EXPECT_EQ(g.goal("run").time_used_secs, 4u);
    d = policy.decide({"run", 10, 4});
    EXPECT_EQ(d.kind, ContinuationDecision::Kind::Stop);
    EXPECT_EQ(d.text, "Goal paused after 200 turns (runaway guard). Use /goal resume to continue.");
    EXPECT_EQ(g.goal("run").status, core::GoalStatus::Paused);

    // Tokens used equal to the budget: budget-limited, not continued.
    d = policy.decide({"budget", 500, 1});
    EXPECT_EQ(d.text, "Soft token budget reached — goal paused. Use /goal resume to continue.");
    EXPECT_EQ(g.goal("budget").status, core::GoalStatus::BudgetLimited);
    // The budget test comes before the turn is recorded, so the count stays at 3.
    EXPECT_EQ(g.goal("budget").turns_used, 3u);

    // A finished goal stops with its note and is left as it was; a paused one stops silently.
    const auto before = g.goal("done");
    d = policy.decide({"done", 0, 0});
    EXPECT_EQ(d.text, "Goal marked complete by the model.");
    EXPECT_EQ(g.goal("done"), before);
    d = policy.decide({"held", 0, 0});
    EXPECT_EQ(d.kind, ContinuationDecision::Kind::Stop);
    EXPECT_FALSE(d.text);
    // No goal: stop without a note.
    d = policy.decide({"nobody", 0, 0});
    EXPECT_EQ(d.kind, ContinuationDecision::Kind::Stop);
    EXPECT_FALSE(d.text);
}

TEST(GoalPolicyTest, TheOrdinaryModeNeverOpensTheGoalDatabase) {
    Goals g;
    auto policy = continuation_policy(ContinuationMode::Stop);
    EXPECT_EQ(policy->decide({"s", 0, 0}).kind, ContinuationDecision::Kind::Stop);
    // No goal was inserted, so the database file could only have come from the policy opening it.
    EXPECT_FALSE(fs::exists(g.db()));
    EXPECT_NE(dynamic_cast<GoalPolicy*>(continuation_policy(ContinuationMode::Goal).get()), nullptr);
}

TEST(StopReasonTest, UserMessages) {
    EXPECT_EQ((StopReason{StopReason::Kind::Error, 0, "disk full"}.user_message()), "Goal error: disk full");
    EXPECT_FALSE((StopReason{StopReason::Kind::Paused, 0, ""}.user_message()));
}

// ---- memory consolidation ----

struct Dream {
    // `dir` must come before `dream`, since the paths given to `dream` are built from it.
    tolm::testing::TempDir dir;
    fs::path memory() const { return dir.path() / "memory"; }
    fs::path transcripts() const { return dir.path() / "conversations"; }
    AutoDream dream{memory(), transcripts()};

    static fs::file_time_type at_secs(std::uint64_t secs) {
        // The file clock may count from another epoch than Unix time, so the seconds go through a
        // system time point and are converted.
        return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs)));
    }
    void transcript(const std::string& name, std::uint64_t mtime_secs) {
        const fs::path p = transcripts() / name;
        ASSERT_TRUE(tolm::base::ensure_dir(transcripts()).ok());
        ASSERT_TRUE(tolm::base::write_file_atomic(p, "{}\n").ok());
        // The time is set after the write, because writing stamps the file with the current time.
        fs::last_write_time(p, at_secs(mtime_secs));
    }
    void state(std::string_view text) {
        ASSERT_TRUE(tolm::base::ensure_dir(memory()).ok());
        ASSERT_TRUE(tolm::base::write_file_atomic(dream.state_path(), text).ok());
    }
    // A true result isn't a mere query: the check has then taken the lock, and it stays until the
    // consolidation is finished.
    bool triggers() {
        auto r = dream.maybe_trigger();
        EXPECT_TRUE(r.ok());
        return r.ok() && r->has_value();
    }
};

TEST(AutoDreamTest, FiveFreshTranscriptsStartAConsolidationThatRecordsItsTimeAndDropsTheLock) {
    Dream d;
    // Taken before any work, this is the lower bound for the recorded time; a second reading after
    // the finish gives the upper one.
    const auto now = now_secs();
    for (int i = 0; i < 5; ++i)
        d.transcript("s" + std::to_string(i) + ".jsonl", now - 100);
    auto task = d.dream.maybe_trigger();
    ASSERT_TRUE(task.ok() && task->has_value());
    EXPECT_TRUE(fs::exists((*task)->lock_path));
    EXPECT_NE((*task)->prompt.find("Memory directory: `" + d.memory().string() + "`"), std::string::npos);
    EXPECT_NE((*task)->prompt.find(d.transcripts().string() + "/ --include=\"*.jsonl\""), std::string::npos);
    // The lock keeps a second check out.
    EXPECT_FALSE(d.triggers());

    // Finishing both writes the time and removes the lock. With the lock gone, the refusal at the
    // end of the test can only come from the time gate.
    finish_consolidation(**task);
    EXPECT_FALSE(fs::exists((*task)->lock_path));
    const auto state = parse_consolidation_state(tolm::base::read_file(d.dream.state_path()).value());
    ASSERT_TRUE(state && state->last_consolidated_at);
    EXPECT_GE(*state->last_consolidated_at, now);
    EXPECT_LE(*state->last_consolidated_at, now_secs());
    // Within a day of it nothing happens, whatever the transcripts.
    d.transcript("s9.jsonl", now_secs());
    EXPECT_FALSE(d.triggers());
}

TEST(AutoDreamTest, TimeAndSessionGates) {
    Dream d;
    const auto now = now_secs();
    // The gate opens at exactly 86400 seconds. The closed case stays 60 seconds short of that, so
    // a slow run doesn't tip it over.
    EXPECT_FALSE(d.dream.time_gate_passes(now - (24 * 3600 - 60)));
    EXPECT_TRUE(d.dream.time_gate_passes(now - 24 * 3600));
    EXPECT_TRUE(d.dream.time_gate_passes(std::nullopt));
    EXPECT_FALSE(d.dream.session_gate_passes(std::nullopt).value());  // no transcripts directory

    // 25 hours puts the time gate out of play, which leaves the number of fresh transcripts to
    // decide.
    const std::uint64_t last = now - 25 * 3600;
    d.state(consolidation_state_text({last, std::nullopt}));
    for (int i = 0; i < 4; ++i)
        d.transcript("new" + std::to_string(i), last + 10);
    // The comparison is strict: four files are newer, while this one and the older one don't
    // count, so the total stays at 4.
    d.transcript("same-second", last);  // not after the last consolidation
    d.transcript("old", last - 10);
    EXPECT_FALSE(d.triggers());
    // One second later than the last consolidation is enough to be the fifth.
    d.transcript("fifth", last + 1);
    EXPECT_TRUE(d.triggers());
}

TEST(AutoDreamTest, LockAgesAndStateFileForms) {
    Dream d;
    const auto now = now_secs();
    for (int i = 0; i < 5; ++i)
        d.transcript("s" + std::to_string(i), now - 100);
    ASSERT_TRUE(tolm::base::ensure_dir(d.memory()).ok());
    // Writes a lock whose age is set through its modification time: -3500 means taken 3500 seconds
    // ago, and a positive value lies ahead of the clock.
    auto lock_at = [&](std::int64_t secs_from_now) {
        ASSERT_TRUE(tolm::base::write_file_atomic(d.dream.lock_path(), "1").ok());
        fs::last_write_time(
            d.dream.lock_path(),
            Dream::at_secs(static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + secs_from_now)));
    };
    // The ages 3500 and 3700 bracket the point at which a lock goes stale, with enough room for
    // the time the test itself takes.
    lock_at(-3500);
    EXPECT_FALSE(d.dream.acquire_lock().value());
    lock_at(600);  // in the future: held
    EXPECT_FALSE(d.dream.acquire_lock().value());
    lock_at(-3700);  // stale: taken over
    EXPECT_TRUE(d.dream.acquire_lock().value());
    // Taking over rewrites the lock as a single line without a line break.
    EXPECT_EQ(tolm::base::read_file(d.dream.lock_path()).value().find('\n'), std::string::npos);

    // An empty (invalid) state file is no state; the written form is four lines.
    d.state("");
    EXPECT_EQ(d.dream.load_state(), ConsolidationState{});
    EXPECT_EQ(consolidation_state_text({42, std::nullopt}),
              "{\n  \"last_consolidated_at\": 42,\n  \"lock_etag\": null\n}");
    // Unknown keys are skipped, and a missing time reads as none instead of making the whole state
    // invalid.
    EXPECT_EQ(parse_consolidation_state("{\"lock_etag\":\"e\",\"other\":1}"),
              (ConsolidationState{std::nullopt, "e"}));
}

}  // namespace
}  // namespace ostrel::query
