/*
 * Runs GoalStore against a real SQLite file in the engine home that the fixture holds. The store
 * creates the schema, a second raw connection puts rows in, and the results are checked through
 * the store's own methods or through raw SQL. A test therefore has to open a store before its
 * first insert. One case lets a sqlite3 child process hold the write lock; the last test needs no
 * database, since it checks only texts and words.
 */
#include "engine/core/goal.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "testing/helper_process.hpp"

namespace ostrel::core {
namespace {

class GoalStoreTest : public ::testing::Test {
  protected:
    // Has to be the file that open_default picks, or insert would fill a database that the store
    // under test does not read.
    fs::path db() const { return home_.path() / "goals.sqlite"; }
    // The extra texts are pasted straight after the fixed lists, so each must begin with a comma,
    // and both must name equally many items: ", turns_used" goes with ", 3".
    void insert(std::string id, std::string session, std::string status, std::string extra_columns = "",
                std::string extra_values = "") {
        // Without OPEN_CREATE a missing file is an error, so a test that inserts before opening a
        // store fails here instead of working on a new, empty database.
        SQLite::Database raw(db().string(), SQLite::OPEN_READWRITE);
        raw.exec("INSERT INTO goals (id, session_id, objective, status, created_at_ms, updated_at_ms" +
                 extra_columns + ") VALUES ('" + id + "', '" + session + "', 'ship it', '" + status +
                 "', 1, 2" + extra_values + ")");
    }
    test::EngineHome home_;
};

TEST_F(GoalStoreTest, ReadsRowsAsTheyAreFound) {
    auto store = GoalStore::open_default();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get_goal("none"), std::nullopt);
    EXPECT_TRUE(store->set_status("none", GoalStatus::Paused));
    EXPECT_TRUE(store->record_turn("none", 3));

    insert("g1", "s1", "active", ", token_budget, tokens_used, time_used_secs, turns_used",
           ", 500, 42, 100, 3");
    auto goal = store->get_active_goal("s1");
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->id, "g1");
    EXPECT_EQ(goal->objective, "ship it");
    EXPECT_EQ(goal->token_budget, 500u);
    EXPECT_EQ(goal->tokens_used, 42);
    EXPECT_EQ(goal->created_at_ms, 1);

    // Neither word is a status word, "Active" because of its capital. Such a row is still found,
    // but it reads as Paused and so cannot count as active.
    for (std::string word : {"Active", "done"}) {
        insert("g-" + word, "s-" + word, word);
        EXPECT_EQ(store->get_goal("s-" + word)->status, GoalStatus::Paused);
        EXPECT_EQ(store->get_active_goal("s-" + word), std::nullopt);
    }
    insert("bad-budget", "s-bad", "active", ", token_budget", ", -5");
    EXPECT_EQ(store->get_goal("s-bad"), std::nullopt);
    // SQLite keeps text that is no number as text even in an integer column, so the insert
    // succeeds and the refusal comes from the store's read.
    insert("text-turns", "s-text", "active", ", turns_used", ", 'many'");
    EXPECT_EQ(store->get_goal("s-text"), std::nullopt);
}

TEST_F(GoalStoreTest, RecordTurnAndStatusChangeEveryRowOfTheSession) {
    {
        auto store = GoalStore::open(db());
        ASSERT_TRUE(store);
    }
    insert("a", "s", "active", ", tokens_used, time_used_secs, turns_used", ", 9, 100, 3");
    insert("b", "s", "active", ", tokens_used, time_used_secs, turns_used", ", 9, 100, 3");
    auto store = GoalStore::open(db());  // a second open keeps the rows and the schema
    ASSERT_TRUE(store);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(store->record_turn("s", 7));
    SQLite::Database raw(db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT turns_used, time_used_secs, tokens_used, updated_at_ms FROM goals");
    int rows = 0;
    // Both rows go from 3 turns and 100 seconds to 4 and 107. Stepping until no row is left also
    // ends the read transaction on raw, which could otherwise make the set_status below fail, as
    // the store does not wait for locks.
    while (q.executeStep()) {
        ++rows;
        EXPECT_EQ(q.getColumn(0).getInt64(), 4);
        EXPECT_EQ(q.getColumn(1).getInt64(), 107);
        EXPECT_EQ(q.getColumn(2).getInt64(), 9);
        EXPECT_GE(q.getColumn(3).getInt64(), before);
    }
    EXPECT_EQ(rows, 2);
    ASSERT_TRUE(store->set_status("s", GoalStatus::BudgetLimited));
    EXPECT_EQ(store->get_goal("s")->status, GoalStatus::BudgetLimited);
    SQLite::Statement count(
        raw, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('goals', 'idx_goals_session')");
    ASSERT_TRUE(count.executeStep());
    EXPECT_EQ(count.getColumn(0).getInt(), 2);
}

TEST_F(GoalStoreTest, OpenFailures) {
    auto missing_dir = GoalStore::open(home_.path() / "no" / "such" / "goals.sqlite");
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(missing_dir.error().to_string().starts_with("Goal DB error: "));
    test::write_text(db(), "this is not a database, just some text that is long enough to be looked at");
    EXPECT_FALSE(GoalStore::open(db()));
    tolm::testing::ScopedEnv env("OSTREL_HOME", (home_.path() / "missing").c_str());
    EXPECT_EQ(GoalStore::open_default(), std::nullopt);
    EXPECT_FALSE(fs::exists(home_.path() / "missing"));
}

TEST_F(GoalStoreTest, AnotherProcessHoldingTheWriteLockFailsRecordTurnAtOnce) {
    auto store = GoalStore::open(db());
    ASSERT_TRUE(store);
    insert("a", "s", "active");
    tolm::base::ProcessOptions options;
    options.search_path = {"/usr/bin", "/bin"};
    options.stdin_mode = tolm::base::Input::pipe;
    auto sqlite = tolm::base::Child::spawn("sqlite3", {db().string()}, options);
    ASSERT_TRUE(sqlite) << sqlite.error().message();
    auto in = sqlite->take_stdin();
    auto out = sqlite->take_stdout();
    // The SELECT is a signal: sqlite3 runs its input in order, so "held" is printed only after
    // BEGIN EXCLUSIVE has run.
    const std::string script = "BEGIN EXCLUSIVE;\nSELECT 'held';\n";
    ASSERT_EQ(::write(in.get(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    std::string seen;
    char buf[64];
    while (seen.find("held") == std::string::npos) {
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        seen.append(buf, static_cast<std::size_t>(n));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = store->record_turn("s", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Goal DB error: database is locked");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // no busy wait
    // End of input makes sqlite3 exit, which drops its open transaction and the lock. The wait has
    // to come before get_goal, which gives nothing while the database is locked.
    in.reset();
    (void)sqlite->wait();
    EXPECT_EQ(store->get_goal("s")->turns_used, 0u);
}

TEST(GoalTexts, ElapsedContinuationAndAddendum) {
    Goal g;
    // From one hour on the seconds are dropped, and hours do not roll over into days: 3661 shows
    // as "1h1m", and 90060, which is 25 * 3600 + 60, as "25h1m".
    for (auto [secs, text] : {std::pair<std::uint64_t, std::string_view>{0, "0s"},
                              {59, "59s"},
                              {60, "1m0s"},
                              {3599, "59m59s"},
                              {3600, "1h0m"},
                              {3661, "1h1m"},
                              {90060, "25h1m"}}) {
        g.time_used_secs = secs;
        EXPECT_EQ(g.elapsed_display(), text);
    }
    g.objective = "Fix the build";
    g.turns_used = 4;
    g.time_used_secs = 61;
    // The message announces the coming turn, so 4 turns used reads as turn 5; the addendum below
    // reports the 4 itself.
    EXPECT_EQ(goal_continuation_message(g),
              "[Goal continuation \xE2\x80\x94 turn 5]\nYour active goal is:\n<objective>\nFix the "
              "build\n</objective>\n\n"
              "Continue making progress. When fully complete, call `GoalComplete` with an audit_summary and "
              "evidence. "
              "If blocked, describe the blocker clearly so the user can assist.");
    const std::string addendum = goal_system_prompt_addendum(g);
    EXPECT_TRUE(addendum.starts_with("\n## Active Goal\n<objective>\nFix the build\n</objective>\n\n"));
    EXPECT_TRUE(addendum.ends_with("\nGoal status: active | Turns used: 4 | Elapsed: 1m1s\n"));
    EXPECT_EQ(goal_status_from_str("budget_limited"), GoalStatus::BudgetLimited);
    EXPECT_EQ(goal_status_from_str(" active"), std::nullopt);
    EXPECT_EQ((GoalError{GoalError::Kind::ObjectiveTooLong, "", 5, 4}).to_string(),
              "Objective too long: 5 chars (max 4)");
}

}  // namespace
}  // namespace ostrel::core
