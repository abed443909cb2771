/*
 * Reads and writes subscription rows and their node links, and computes the fingerprint of a
 * fetched node list. Each database operation prepares its statement inside guarded, directly or
 * through a small helper, so SQLite exceptions and column type failures come back as error
 * results. An absent row is not an error: lookups give an empty optional, and the updates built on
 * update_changed give false. Writes made of several statements rely on a transaction held by the
 * caller. The fingerprint works on memory alone and needs no connection.
 */
#include "src/store/subscriptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::subscriptions {
namespace {

using detail::col_i64;
using detail::col_opt_text;
using detail::col_text;
using detail::guarded;

// The order is a contract with row_to_subscription, which reads these twelve columns by index 0 to
// 11. A column inserted in the middle shifts every index after it.
constexpr const char* kColumns =
    "id, name, url_ref, enabled, etag, last_checked_at, last_success_at, last_result, last_reason, "
    "content_hash, "
    "created_at, updated_at";

// The values fill Subscription by position, so its field order matters as well as the column
// order. A NULL in a column read without the opt variant fails the whole query instead of giving a
// default.
Subscription row_to_subscription(SQLite::Statement& st) {
    return Subscription{col_text(st, 0),     col_text(st, 1),     col_text(st, 2), col_i64(st, 3) != 0,
                        col_opt_text(st, 4), col_i64(st, 5),      col_i64(st, 6),  col_text(st, 7),
                        col_opt_text(st, 8), col_opt_text(st, 9), col_i64(st, 10), col_i64(st, 11)};
}

// Takes complete SQL without parameters. If any row fails to convert, the rows gathered so far are
// dropped and only the error is returned.
StoreResult<std::vector<Subscription>> query_subscriptions(Conn& conn, const std::string& sql) {
    return guarded([&]() -> StoreResult<std::vector<Subscription>> {
        SQLite::Statement st(conn.db(), sql);
        std::vector<Subscription> out;
        while (st.executeStep())
            out.push_back(row_to_subscription(st));
        return out;
    });
}

StoreResult<std::int64_t> query_count(Conn& conn, const char* sql, const std::optional<std::string>& param) {
    return guarded([&]() -> StoreResult<std::int64_t> {
        SQLite::Statement st(conn.db(), sql);
        // SQL without a placeholder must come with nullopt, because binding index 1 there would be
        // an out-of-range error.
        if (param)
            st.bind(1, *param);
        return detail::query_i64(st);
    });
}

// True means that the WHERE clause matched a row, even if the new values equal the old ones, since
// SQLite counts matched rows. With the id conditions used below, false therefore means an unknown
// id.
StoreResult<bool> update_changed(Conn& conn, const char* sql,
                                 const std::function<void(SQLite::Statement&)>& bind) {
    return guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(), sql);
        bind(st);
        return st.exec() > 0;
    });
}

}  // namespace

StoreResult<std::optional<Subscription>> get(Conn& conn, const std::string& id) {
    return guarded([&]() -> StoreResult<std::optional<Subscription>> {
        SQLite::Statement st(conn.db(), fmt::format("SELECT {} FROM subscriptions WHERE id = ?1", kColumns));
        st.bind(1, id);
        // No row is a successful result holding an empty optional, so callers must check both the
        // result and the optional.
        if (!st.executeStep())
            return std::optional<Subscription>{};
        return std::optional<Subscription>{row_to_subscription(st)};
    });
}

StoreResult<std::vector<Subscription>> list(Conn& conn) {
    return query_subscriptions(
        conn, fmt::format("SELECT {} FROM subscriptions ORDER BY created_at ASC, id ASC", kColumns));
}

StoreResult<std::vector<Subscription>> list_enabled(Conn& conn) {
    return query_subscriptions(
        conn, fmt::format("SELECT {} FROM subscriptions WHERE enabled = 1 ORDER BY created_at ASC, id ASC",
                          kColumns));
}

// Positions may repeat within a subscription, so node_id settles ties and keeps the order the same
// between calls.
StoreResult<std::vector<Link>> links(Conn& conn, const std::string& subscription_id) {
    return guarded([&]() -> StoreResult<std::vector<Link>> {
        SQLite::Statement st(conn.db(),
                             "SELECT node_id, remote_key, remote_name, position FROM subscription_nodes "
                             "WHERE subscription_id = ?1 ORDER BY position ASC, node_id ASC");
        st.bind(1, subscription_id);
        std::vector<Link> out;
        while (st.executeStep())
            out.push_back(Link{col_text(st, 0), col_text(st, 1), col_opt_text(st, 2), col_i64(st, 3)});
        return out;
    });
}

// Starts from the links and joins the pool, so each entry combines the node's own data with its
// position in this subscription. An unknown subscription gives an empty list, not an error.
StoreResult<std::vector<SubscriptionNode>> nodes(Conn& conn, const std::string& subscription_id) {
    return guarded([&]() -> StoreResult<std::vector<SubscriptionNode>> {
        SQLite::Statement st(
            conn.db(),
            "SELECT n.id, n.name, n.server, n.port, n.method, sn.position FROM subscription_nodes sn "
            "JOIN nodes n ON n.id = sn.node_id WHERE sn.subscription_id = ?1 "
            "ORDER BY sn.position ASC, n.id ASC");
        st.bind(1, subscription_id);
        std::vector<SubscriptionNode> out;
        while (st.executeStep()) {
            const std::int64_t port = col_i64(st, 3);
            // Checked before the cast to 16 bits, which would wrap silently: 70000 would become
            // 4464. One bad port fails the whole list.
            if (port < 0 || port > 65535) {
                throw detail::Failure{StoreError::sqlite(fmt::format("port out of range: {}", port))};
            }
            out.push_back(SubscriptionNode{col_text(st, 0), col_text(st, 1), col_text(st, 2),
                                           static_cast<std::uint16_t>(port), col_text(st, 4),
                                           col_i64(st, 5)});
        }
        return out;
    });
}

StoreResult<std::int64_t> node_count(Conn& conn, const std::string& subscription_id) {
    return query_count(conn, "SELECT COUNT(*) FROM subscription_nodes WHERE subscription_id = ?1",
                       subscription_id);
}

StoreResult<std::int64_t> distinct_node_count(Conn& conn) {
    // Counts nodes rather than link rows: a node linked by two subscriptions counts once.
    return query_count(conn, "SELECT COUNT(DISTINCT node_id) FROM subscription_nodes", std::nullopt);
}

// The query has no ORDER BY, so callers that need a fixed order must sort the ids themselves.
StoreResult<std::vector<std::string>> subscribers_of_node(Conn& conn, const std::string& node_id) {
    return guarded([&]() -> StoreResult<std::vector<std::string>> {
        SQLite::Statement st(conn.db(), "SELECT subscription_id FROM subscription_nodes WHERE node_id = ?1");
        st.bind(1, node_id);
        std::vector<std::string> out;
        while (st.executeStep())
            out.push_back(col_text(st, 0));
        return out;
    });
}

// When several subscriptions provide the node, which one is returned is unspecified;
// subscribers_of_node gives them all.
StoreResult<std::optional<std::string>> subscription_for_node(Conn& conn, const std::string& node_id) {
    return guarded([&]() -> StoreResult<std::optional<std::string>> {
        SQLite::Statement st(conn.db(),
                             "SELECT subscription_id FROM subscription_nodes WHERE node_id = ?1 LIMIT 1");
        st.bind(1, node_id);
        if (!st.executeStep())
            return std::optional<std::string>{};
        return std::optional<std::string>{col_text(st, 0)};
    });
}

// The two check times start at 0 rather than NULL because row_to_subscription reads them with
// col_i64, which refuses NULL. ?4 appears twice, so one bound value fills both created_at and
// updated_at. An id already present comes back as an error and leaves the existing row alone.
StoreResult<void> insert(Conn& conn, const std::string& id, const std::string& name,
                         const std::string& url_ref, std::int64_t now) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO subscriptions (id, name, url_ref, enabled, etag, last_checked_at, "
            "last_success_at, last_result, last_reason, content_hash, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 1, NULL, 0, 0, 'never', NULL, NULL, ?4, ?4)");
        st.bind(1, id);
        st.bind(2, name);
        st.bind(3, url_ref);
        st.bind(4, now);
        st.exec();
        return {};
    });
}

StoreResult<bool> set_enabled(Conn& conn, const std::string& id, bool enabled) {
    return update_changed(conn, "UPDATE subscriptions SET enabled = ?1, updated_at = ?2 WHERE id = ?3",
                          [&](SQLite::Statement& st) {
                              // Writes exactly 1 or 0; list_enabled compares with 1, so another
                              // non-zero value would read as enabled in get yet be missing from
                              // that list.
                              st.bind(1, enabled ? 1 : 0);
                              st.bind(2, now_ms());
                              st.bind(3, id);
                          });
}

StoreResult<bool> rename(Conn& conn, const std::string& id, const std::string& name) {
    return update_changed(conn, "UPDATE subscriptions SET name = ?1, updated_at = ?2 WHERE id = ?3",
                          [&](SQLite::Statement& st) {
                              st.bind(1, name);
                              // The time comes from the clock here, unlike in insert and the
                              // record functions, where the caller passes it.
                              st.bind(2, now_ms());
                              st.bind(3, id);
                          });
}

// Only the subscriptions row is named here; the removal of its links is left to the schema.
StoreResult<bool> delete_row(Conn& conn, const std::string& id) {
    return update_changed(conn, "DELETE FROM subscriptions WHERE id = ?1",
                          [&](SQLite::Statement& st) { st.bind(1, id); });
}

// The given list becomes the complete set, so an empty vector just clears the links. Without an
// open transaction each statement commits on its own: if the second insert failed, the old links
// would be gone and the first new one would remain.
StoreResult<void> replace_links(Conn& conn, const std::string& subscription_id,
                                const std::vector<Link>& links) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement clear(conn.db(), "DELETE FROM subscription_nodes WHERE subscription_id = ?1");
        clear.bind(1, subscription_id);
        clear.exec();
        SQLite::Statement ins(
            conn.db(),
            "INSERT INTO subscription_nodes (subscription_id, node_id, remote_key, remote_name, "
            "position) VALUES (?1, ?2, ?3, ?4, ?5)");
        for (const Link& l : links) {
            // SQLite refuses to bind to a statement that has been stepped and not reset. The reset
            // keeps old values, so all five parameters are bound again on each pass, including a
            // NULL remote_name.
            ins.reset();
            ins.bind(1, subscription_id);
            ins.bind(2, l.node_id);
            ins.bind(3, l.remote_key);
            detail::bind_opt(ins, 4, l.remote_name);
            ins.bind(5, l.position);
            ins.exec();
        }
        return {};
    });
}

// ?3 sets the checked, success and updated times together. An absent etag or content hash
// overwrites the stored one with NULL, so a caller that wants to keep the old value must pass it
// in. An unknown id changes no row and still returns success.
StoreResult<void> record_success(Conn& conn, const std::string& id, const std::optional<std::string>& etag,
                                 std::int64_t now, const std::string& result,
                                 const std::optional<std::string>& content_hash) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE subscriptions SET etag = ?2, last_checked_at = ?3, last_success_at = ?3, "
            "last_result = ?4, last_reason = NULL, content_hash = ?5, updated_at = ?3 WHERE id = ?1");
        st.bind(1, id);
        detail::bind_opt(st, 2, etag);
        st.bind(3, now);
        st.bind(4, result);
        detail::bind_opt(st, 5, content_hash);
        st.exec();
        return {};
    });
}

// A missing reason clears the previous one. As in record_success, an unknown id is not reported.
StoreResult<void> record_failure(Conn& conn, const std::string& id, std::int64_t now,
                                 const std::string& result, const std::optional<std::string>& reason) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE subscriptions SET last_checked_at = ?2, last_result = ?3, last_reason = ?4, "
            "updated_at = ?2 WHERE id = ?1");
        st.bind(1, id);
        st.bind(2, now);
        st.bind(3, result);
        detail::bind_opt(st, 4, reason);
        st.exec();
        return {};
    });
}

std::string content_hash(std::span<const HashedNode> nodes) {
    // Pointers are sorted instead of the nodes, which leaves the caller's span in its order and
    // copies no record.
    std::vector<const HashedNode*> sorted;
    sorted.reserve(nodes.size());
    for (const HashedNode& n : nodes)
        sorted.push_back(&n);
    std::stable_sort(sorted.begin(), sorted.end(), [](const HashedNode* a, const HashedNode* b) {
        // All five fields take part, so nodes that compare equal are identical and their relative
        // order cannot alter the digest. Leaving one out would let the input order show through.
        // Duplicates are kept and hashed each time.
        return std::tie(a->server, a->port, a->method, a->name, a->password) <
               std::tie(b->server, b->port, b->method, b->name, b->password);
    });

    base::Sha256 hasher;
    for (const HashedNode* n : sorted) {
        // The port is hashed as decimal text, 443 as "443". The string is a named local because
        // the field list below holds only a view of it.
        const std::string port = std::to_string(n->port);
        // A node with server s, port 1, method m, password p and name a feeds s 1F 1 1F m 1F p 1F
        // a 1E. Changing this order or the separators changes the hash of unchanged content, so it
        // would no longer match values already stored.
        for (std::string_view field : {n->server, std::string_view(port), n->method, n->password}) {
            hasher.update(field);
            hasher.update("\x1f");
        }
        hasher.update(n->name);
        // Each record ends with 0x1E, so that the fields of one node cannot run on into the next and two
        // different lists cannot feed the same bytes.
        hasher.update("\x1e");
    }
    const base::Digest256 digest = hasher.finish();
    return base::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace tolm::store::subscriptions
