// The start-up fold of every profile into one.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "src/store/configs.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::configs {
namespace {

using detail::col_i64;
using detail::col_text;

// Keeps the parts of a merge key apart: without it "ab" + "c" and "a" + "bc" would give the same
// key.
constexpr char kUnitSeparator = '\x1f';

// A lower rank is more severe. Anything other than P0 or P1 ranks with P2.
int severity_rank(const std::string& s) {
    if (s == "P0")
        return 0;
    if (s == "P1")
        return 1;
    return 2;
}

// Must build the same text that is stored in issues.merge_key, because move_issues looks rows up
// by exact match. The order is config, kind, target, so moving an issue to another profile always
// changes its key.
std::string merge_key(const std::string& config_id, const std::string& kind, const std::string& target) {
    std::string key = config_id;
    key += kUnitSeparator;
    key += kind;
    key += kUnitSeparator;
    key += target;
    return key;
}

struct Profile {
    std::string id;
    std::int64_t is_active = 0;
};

// The columns of a folded issue that decide where it goes and what it adds to a matching one.
struct FoldedIssue {
    std::string id, kind, target, severity, status;
    std::int64_t occurrences = 0, first_seen_at = 0, last_seen_at = 0;
};

// Runs a statement whose single parameter ?1 is an id and whose result rows, if any, are not
// wanted.
void run(SQLite::Database& db, const char* sql, const std::string& id) {
    SQLite::Statement st(db, sql);
    st.bind(1, id);
    st.exec();
}

// Hands the issues of one folded profile to the kept one. An issue whose new key is free is moved
// in place and keeps its id; otherwise its counts, times, severity and status are merged into the
// row that holds the key, and the moved row is deleted. It opens no transaction, so it relies on
// the caller's.
void move_issues(Conn& conn, const std::string& kept, const std::string& folded) {
    // Read in full before the loop, which updates and deletes rows of the same table.
    std::vector<FoldedIssue> issues;
    {
        SQLite::Statement st(
            conn.db(),
            "SELECT id, kind, target, severity, status, occurrences, first_seen_at, last_seen_at "
            "FROM issues WHERE config_id = ?1");
        st.bind(1, folded);
        while (st.executeStep()) {
            issues.push_back(FoldedIssue{col_text(st, 0), col_text(st, 1), col_text(st, 2), col_text(st, 3),
                                         col_text(st, 4), col_i64(st, 5), col_i64(st, 6), col_i64(st, 7)});
        }
    }
    for (const FoldedIssue& moved : issues) {
        const std::string key = merge_key(kept, moved.kind, moved.target);
        SQLite::Statement find(
            conn.db(),
            "SELECT id, severity, status, evidence_json, occurrences, first_seen_at, last_seen_at "
            "FROM issues WHERE merge_key = ?1");
        find.bind(1, key);
        // The key is free. Re-keying the row here also lets a later folded profile with the same
        // kind and target find it and merge into it.
        if (!find.executeStep()) {
            SQLite::Statement mv(conn.db(), "UPDATE issues SET config_id = ?2, merge_key = ?3 WHERE id = ?1");
            mv.bind(1, moved.id);
            mv.bind(2, kept);
            mv.bind(3, key);
            mv.exec();
            continue;
        }
        const std::string found_id = col_text(find, 0);
        const std::string found_severity = col_text(find, 1);
        const std::string found_status = col_text(find, 2);
        const std::int64_t occurrences = col_i64(find, 4) + moved.occurrences;
        const std::int64_t first_seen = std::min(col_i64(find, 5), moved.first_seen_at);
        const std::int64_t last_seen = std::max(col_i64(find, 6), moved.last_seen_at);
        const std::string severity = higher_severity(found_severity, moved.severity);
        // An open issue on either side keeps the result open; otherwise the status of the row
        // already under the kept profile wins, so ignored + resolved stays ignored.
        const std::string status = (found_status == "open" || moved.status == "open") ? "open" : found_status;
        // resolved_at is cleared only when the result is open, so a reopened issue carries no old
        // resolution time.
        SQLite::Statement up(
            conn.db(),
            "UPDATE issues SET occurrences = ?2, first_seen_at = ?3, last_seen_at = ?4, "
            "severity = ?5, status = ?6, "
            "resolved_at = CASE WHEN ?6 = 'open' THEN NULL ELSE resolved_at END WHERE id = ?1");
        up.bind(1, found_id);
        up.bind(2, occurrences);
        up.bind(3, first_seen);
        up.bind(4, last_seen);
        up.bind(5, severity);
        up.bind(6, status);
        up.exec();
        run(conn.db(), "DELETE FROM issues WHERE id = ?1", moved.id);
    }
}

}  // namespace

// On a tie the first argument is returned, so the existing severity stays unless the other is
// strictly more severe.
std::string higher_severity(const std::string& a, const std::string& b) {
    return severity_rank(b) < severity_rank(a) ? b : a;
}

// Picks the survivor, then inside one transaction gives it the nodes and issues of the others and
// deletes those. With one profile it only makes sure that profile is active, and with none it does
// nothing; removed stays empty in both cases.
StoreResult<MergeOutcome> merge_into_global(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<MergeOutcome> {
        std::vector<Profile> profiles;
        {
            // The first row is the survivor: active first, then latest used, latest updated and
            // oldest created. SQLite sorts NULL last in descending order, so a profile that was
            // never used loses to one that was.
            SQLite::Statement st(
                conn.db(),
                "SELECT id, is_active FROM configs ORDER BY is_active DESC, last_used_at DESC, "
                "updated_at DESC, created_at ASC");
            while (st.executeStep())
                profiles.push_back(Profile{col_text(st, 0), col_i64(st, 1)});
        }
        MergeOutcome out;
        if (profiles.empty())
            return out;
        const std::string kept = profiles.front().id;
        if (profiles.size() == 1) {
            if (profiles.front().is_active != 0)
                return out;
            run(conn.db(), "UPDATE configs SET is_active = 1 WHERE id = ?1", kept);
            out.activated = true;
            return out;
        }

        detail::Tx tx(conn);
        std::vector<std::string> merged;
        std::unordered_set<std::string> seen;
        // Collects node ids in profile order and then by position, keeping the first occurrence.
        // Survivor nodes x, y followed by y, z from another profile give x, y, z.
        for (const Profile& p : profiles) {
            SQLite::Statement st(
                conn.db(), "SELECT node_id FROM config_nodes WHERE config_id = ?1 ORDER BY position ASC");
            st.bind(1, p.id);
            while (st.executeStep()) {
                std::string node = col_text(st, 0);
                if (seen.insert(node).second)
                    merged.push_back(std::move(node));
            }
        }
        // The survivor's list is rewritten from scratch so that positions run from 0 without gaps.
        run(conn.db(), "DELETE FROM config_nodes WHERE config_id = ?1", kept);
        {
            SQLite::Statement ins(
                conn.db(),
                "INSERT INTO config_nodes (config_id, node_id, position) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(config_id, node_id) DO NOTHING");
            std::int64_t pos = 0;
            for (const std::string& node : merged) {
                // A stepped statement must be reset before it can be bound and run again.
                ins.reset();
                ins.bind(1, kept);
                ins.bind(2, node);
                ins.bind(3, pos++);
                ins.exec();
            }
        }
        // Has to come before the deletions below, which would otherwise take the folded issues
        // with them.
        for (std::size_t i = 1; i < profiles.size(); ++i)
            move_issues(conn, kept, profiles[i].id);
        // A current node already chosen on the survivor is left alone; only an unset one becomes
        // the first merged node.
        if (!merged.empty()) {
            SQLite::Statement st(
                conn.db(),
                "UPDATE configs SET current_node_id = ?2 WHERE id = ?1 AND current_node_id IS NULL");
            st.bind(1, kept);
            st.bind(2, merged.front());
            st.exec();
        }
        // Cannot clash with the unique index on active profiles: if any profile was active, the
        // sort put it first and it is this one.
        run(conn.db(), "UPDATE configs SET is_active = 1 WHERE id = ?1", kept);
        // Index 0 is the survivor, so deletion starts at 1. Rows that refer to the profile go
        // before the profile row itself.
        for (std::size_t i = 1; i < profiles.size(); ++i) {
            const std::string& id = profiles[i].id;
            run(conn.db(), "DELETE FROM config_nodes WHERE config_id = ?1", id);
            run(conn.db(), "DELETE FROM layout WHERE config_id = ?1", id);
            run(conn.db(), "DELETE FROM issues WHERE config_id = ?1", id);
            run(conn.db(), "DELETE FROM configs WHERE id = ?1", id);
            out.removed.push_back(id);
        }
        tx.commit();
        return out;
    });
}

}  // namespace tolm::store::configs
