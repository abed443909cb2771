/*
 * Exercises the profile fold and higher_severity on real tables. The fixture inserts rows with raw
 * SQL, runs merge_into_global on the same connection and reads the outcome back as counts or
 * compact strings. GoogleTest builds a new fixture for each TEST_F, so each starts with its own
 * store; tests that loop over cases share one and delete the earlier rows at the start of each
 * round.
 */
#include <gtest/gtest.h>

#include "src/store/configs.hpp"
#include "src/store/db_test_support.hpp"

namespace tolm::store::configs {
namespace {

using test::exec;
using test::scalar;
using test::text;

// Row builders and readers around one store connection. The builders splice their arguments
// straight into SQL, so the values must not contain quotes.
class MergeTest : public ::testing::Test {
  protected:
    // last_used is SQL text rather than a number, so a case can pass "NULL" for a profile that was
    // never used. The id doubles as the name, which must be unique.
    void profile(const std::string& id, int active, const std::string& last_used, std::int64_t updated,
                 std::int64_t created) {
        exec(conn,
             "INSERT INTO configs (id, name, connection_mode, routing_mode, is_active, last_used_at, "
             "created_at, updated_at) VALUES ('" +
                 id + "', '" + id + "', 'system_proxy', 'direct', " + std::to_string(active) + ", " +
                 last_used + ", " + std::to_string(created) + ", " + std::to_string(updated) + ")");
    }
    // The values are positional and follow the column order of the nodes table. Using the id as
    // source_key as well satisfies the unique index on source and source_key.
    void node(const std::string& id) {
        exec(conn,
             "INSERT INTO nodes VALUES ('" + id + "', 'N', 'h', 1, 'm', 'r', 'manual', '" + id + "', 1, 1)");
    }
    void member(const std::string& cfg, const std::string& node, int pos) {
        exec(conn,
             "INSERT INTO config_nodes VALUES ('" + cfg + "', '" + node + "', " + std::to_string(pos) + ")");
    }
    // Every issue has the same kind and target, so two of them differ in merge key only by profile
    // and collide once folded. resolved_at is 77 whatever the status, which lets a test tell a
    // kept value from a cleared one.
    void issue(const std::string& id, const std::string& cfg, const std::string& severity,
               const std::string& status, int occurrences, int first, int last) {
        // The key literal is split after each \x1f because a hex escape takes every hex digit that
        // follows, and the d of dns and the e of example are hex digits.
        exec(conn,
             "INSERT INTO issues (id, merge_key, config_id, kind, target, severity, status, mode, title, "
             "occurrences, first_seen_at, last_seen_at, evidence_json, resolved_at) VALUES ('" +
                 id + "', '" + cfg + "\x1f" + "dns\x1f" + "example.com', '" + cfg +
                 "', 'dns', 'example.com', '" + severity + "', '" + status + "', 'tun', '" + id + "', " +
                 std::to_string(occurrences) + ", " + std::to_string(first) + ", " + std::to_string(last) +
                 ", '{}', 77)");
    }
    // Turns an error result into an exception, so the test fails with the store's message instead
    // of reading a missing value.
    MergeOutcome merge() {
        auto r = merge_into_global(conn);
        if (!r)
            throw std::runtime_error(r.error().display());
        return *r;
    }
    // Lists a profile's nodes as "id:position" pairs in position order, for example "x:0 y:1", so
    // one comparison checks membership, order and numbering.
    std::string members(const std::string& cfg) {
        return text(conn,
                    "SELECT group_concat(node_id || ':' || position, ' ') FROM (SELECT * FROM config_nodes "
                    "WHERE config_id = '" +
                        cfg + "' ORDER BY position)");
    }
    // Declaration order matters: the guard comes from the store and the reference from the guard,
    // and they are destroyed in reverse.
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

// Three calls in sequence: no profile, one inactive profile that gets activated, and the same
// profile again, where nothing is left to do.
TEST_F(MergeTest, EmptyAndSingleProfile) {
    auto out = merge();
    EXPECT_TRUE(out.removed.empty());
    EXPECT_FALSE(out.activated);

    profile("a", 0, "NULL", 1, 1);
    EXPECT_TRUE(merge().activated);
    EXPECT_EQ(scalar(conn, "SELECT is_active FROM configs WHERE id = 'a'"), 1);
    out = merge();
    EXPECT_FALSE(out.activated);
    EXPECT_TRUE(out.removed.empty());
}

// The active flag outranks last use: a was never used, yet it survives b, which was used at 50.
TEST_F(MergeTest, FoldsNodesIntoTheActiveProfile) {
    profile("a", 1, "NULL", 1, 1);
    profile("b", 0, "50", 1, 1);
    for (const char* n : {"x", "y", "z"})
        node(n);
    member("a", "x", 3);
    member("a", "y", 7);
    member("b", "y", 0);
    member("b", "z", 1);
    exec(conn, "INSERT INTO layout VALUES ('b', 1, '{}', 1)");
    issue("ib", "b", "P2", "open", 1, 1, 1);

    auto out = merge();
    EXPECT_EQ(out.removed, std::vector<std::string>{"b"});
    EXPECT_FALSE(out.activated);
    // Positions 3 and 7 are renumbered from 0, and y, present in both profiles, appears once at
    // the survivor's place.
    EXPECT_EQ(members("a"), "x:0 y:1 z:2");
    EXPECT_EQ(text(conn, "SELECT current_node_id FROM configs WHERE id = 'a'"), "x");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM configs"), 1);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM layout"), 0);
    // Only memberships are folded; the node rows themselves stay.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM nodes"), 3);
    // The folded profile's issue moved under the kept profile's key.
    EXPECT_EQ(text(conn, "SELECT config_id FROM issues WHERE id = 'ib'"), "a");
    EXPECT_EQ(text(conn, "SELECT merge_key FROM issues WHERE id = 'ib'"),
              "a\x1f"
              "dns\x1f"
              "example.com");
}

// Each case lets b win by one sort criterion while a later criterion or the insertion order
// favours a, so dropping that criterion would change the survivor.
TEST_F(MergeTest, ChoosesTheSurvivor) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* survivor;
    };
    const Case cases[] = {
        {"most recently used",
         [&] {
             profile("a", 0, "10", 1, 1);
             profile("b", 0, "20", 1, 2);
         },
         "b"},
        {"used beats never used",
         [&] {
             profile("a", 0, "NULL", 9, 1);
             profile("b", 0, "1", 1, 2);
         },
         "b"},
        {"most recently updated",
         [&] {
             profile("a", 0, "NULL", 5, 1);
             profile("b", 0, "NULL", 6, 2);
         },
         "b"},
        {"oldest created",
         [&] {
             profile("a", 0, "NULL", 5, 2);
             profile("b", 0, "NULL", 5, 1);
         },
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the survivor of the previous round would still be there and its id would
        // clash with the new rows.
        exec(conn, "DELETE FROM configs");
        c.setup();
        merge();
        EXPECT_EQ(text(conn, "SELECT id FROM configs"), c.survivor);
        EXPECT_EQ(scalar(conn, "SELECT is_active FROM configs"), 1);
    }
}

// Position 4 becomes 0, and the unset current node is filled from the folded profile's list.
TEST_F(MergeTest, KeptProfileWithoutNodesTakesTheFoldedOnes) {
    profile("a", 1, "NULL", 1, 1);
    profile("b", 0, "NULL", 1, 1);
    node("w");
    member("b", "w", 4);
    merge();
    EXPECT_EQ(members("a"), "w:0");
    EXPECT_EQ(text(conn, "SELECT current_node_id FROM configs WHERE id = 'a'"), "w");
}

TEST_F(MergeTest, MergesMatchingIssues) {
    struct Case {
        const char* kept_status;
        const char* folded_status;
        const char* want_status;
        const char* want_resolved_at;
    };
    // First no side is open, so the kept status and its resolved_at remain; then the folded side
    // is open, which reopens the issue and clears the time.
    const Case cases[] = {
        {"ignored", "resolved", "ignored", "77"},
        {"resolved", "open", "open", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folded_status);
        exec(conn, "DELETE FROM issues; DELETE FROM configs;");
        profile("a", 1, "NULL", 1, 1);
        profile("b", 0, "NULL", 1, 1);
        issue("ia", "a", "P1", c.kept_status, 3, 50, 300);
        issue("ib", "b", "P0", c.folded_status, 2, 100, 400);
        merge();
        EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM issues"), 1);
        // Occurrences add up (3 + 2), the earliest first and latest last times are taken (50 and
        // 400), and P0 from the folded side beats P1. The id remains that of the kept profile's
        // issue.
        EXPECT_EQ(
            text(conn,
                 "SELECT id || ' ' || occurrences || ' ' || first_seen_at || ' ' || last_seen_at || ' ' "
                 "|| severity || ' ' || status FROM issues"),
            std::string("ia 5 50 400 P0 ") + c.want_status);
        EXPECT_EQ(text(conn, "SELECT resolved_at FROM issues"), c.want_resolved_at);
    }
}

// b is folded first because it was used later, so ib moves to a's key. ic then finds ib there and
// merges into it: 1 + 4 = 5 occurrences, P1 over P2, and the status of ib, as neither is open.
TEST_F(MergeTest, TwoFoldedIssuesWithTheSameKeyBecomeOne) {
    profile("a", 1, "NULL", 1, 1);
    profile("b", 0, "20", 1, 1);
    profile("c", 0, "10", 1, 1);
    issue("ib", "b", "P2", "resolved", 1, 10, 10);
    issue("ic", "c", "P1", "ignored", 4, 5, 20);
    auto out = merge();
    EXPECT_EQ(out.removed, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(text(conn,
                   "SELECT id || ' ' || config_id || ' ' || occurrences || ' ' || severity || ' ' || status "
                   "FROM issues"),
              "ib a 5 P1 resolved");
}

TEST(MergeHelpers, HigherSeverity) {
    EXPECT_EQ(higher_severity("P2", "P2"), "P2");
    EXPECT_EQ(higher_severity("P1", "P0"), "P0");
    EXPECT_EQ(higher_severity("P0", "P1"), "P0");
    // An unknown severity ranks equal to P2, and a tie returns the first argument.
    EXPECT_EQ(higher_severity("x", "P2"), "x");
    EXPECT_EQ(higher_severity("P2", "P1"), "P1");
}

}  // namespace
}  // namespace tolm::store::configs
