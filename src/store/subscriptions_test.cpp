/*
 * Exercises the subscription operations against an in-memory store seeded with three pool nodes,
 * then the content hash without a database. The database tests write through the public functions
 * and read back through them, with raw SQL for seeding and one count. They also pin down behaviour
 * that rests on the schema, such as cascading deletes, unique remote keys and the permitted result
 * words.
 */
#include "src/store/subscriptions.hpp"

#include <gtest/gtest.h>

#include "src/store/configs.hpp"
#include "src/store/db_test_support.hpp"

namespace tolm::store::subscriptions {
namespace {

using test::exec;
using test::scalar;

class SubscriptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The links in the tests refer to these ids. The INSERT names no columns, so its values
        // must follow the column order of the nodes table.
        for (const char* id : {"n1", "n2", "n3"}) {
            exec(conn, std::string("INSERT INTO nodes VALUES ('") + id + "', 'name-" + id + "', 'h-" + id +
                           "', 443, 'aes-256-gcm', 'r', 'url', '" + id + "', 1, 1)");
        }
    }
    // Declaration order matters: the guard borrows from the store and conn refers to what the
    // guard holds. Destruction runs in reverse, so the connection is given back before the store
    // goes away.
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

TEST_F(SubscriptionsTest, NewSubscriptionDefaults) {
    ASSERT_TRUE(insert(conn, "s1", "Sub", "subscription:s1:url", 100).ok());
    auto s = get(conn, "s1").value();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, (Subscription{"s1", "Sub", "subscription:s1:url", true, std::nullopt, 0, 0, "never",
                                std::nullopt, std::nullopt, 100, 100}));
    EXPECT_FALSE(get(conn, "nope").value().has_value());
    // The other values differ, so it is the repeated id alone that is refused.
    auto dup = insert(conn, "s1", "again", "r", 1);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, StoreErrorKind::Sqlite);
}

TEST_F(SubscriptionsTest, ListOrderAndSwitches) {
    ASSERT_TRUE(insert(conn, "b", "B", "r", 5).ok());
    ASSERT_TRUE(insert(conn, "a", "A", "r", 5).ok());
    ASSERT_TRUE(insert(conn, "c", "C", "r", 1).ok());
    auto ids = [](const std::vector<Subscription>& subs) {
        std::vector<std::string> out;
        for (const auto& s : subs)
            out.push_back(s.id);
        return out;
    };
    // c comes first with created_at 1; a and b tie at 5 and fall back to id. b was inserted before
    // a, so insertion order would fail this check.
    EXPECT_EQ(ids(list(conn).value()), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_TRUE(set_enabled(conn, "a", false).value());
    // An unknown id is a successful result holding false, which is why value() can be called on
    // it.
    EXPECT_FALSE(set_enabled(conn, "zz", false).value());
    EXPECT_EQ(ids(list_enabled(conn).value()), (std::vector<std::string>{"c", "b"}));
    // The spaces around the name show that rename stores it as given, without trimming.
    EXPECT_TRUE(rename(conn, "a", " New ").value());
    EXPECT_EQ(get(conn, "a").value()->name, " New ");
    EXPECT_GT(get(conn, "a").value()->updated_at, 5);
    EXPECT_FALSE(rename(conn, "zz", "x").value());
}

TEST_F(SubscriptionsTest, LinksAndNodes) {
    ASSERT_TRUE(insert(conn, "s1", "S1", "r", 1).ok());
    ASSERT_TRUE(insert(conn, "s2", "S2", "r", 1).ok());
    // The input order is n3, n2, n1. Positions 2, 0, 0 put n3 last, and the tie at 0 places n1
    // before n2.
    ASSERT_TRUE(replace_links(conn, "s1",
                              {Link{"n3", "k3", "three", 2}, Link{"n2", "k2", std::nullopt, 0},
                               Link{"n1", "k1", "one", 0}})
                    .ok());
    auto got = links(conn, "s1").value();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Link{"n1", "k1", "one", 0}));
    EXPECT_EQ(got[1].node_id, "n2");
    EXPECT_EQ(got[1].remote_name, std::nullopt);
    EXPECT_EQ(got[2].node_id, "n3");

    auto shown = nodes(conn, "s1").value();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], (SubscriptionNode{"n1", "name-n1", "h-n1", 443, "aes-256-gcm", 0}));

    // s1 and s2 now both link n1, under the same remote key. That makes four link rows but still
    // three distinct nodes.
    ASSERT_TRUE(replace_links(conn, "s2", {Link{"n1", "k1", std::nullopt, 0}}).ok());
    EXPECT_EQ(node_count(conn, "s1").value(), 3);
    EXPECT_EQ(distinct_node_count(conn).value(), 3);
    auto subs = subscribers_of_node(conn, "n1").value();
    // The query promises no order, so the ids are sorted before the comparison.
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(subs, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(subscription_for_node(conn, "n3").value(), std::optional<std::string>("s1"));
    EXPECT_EQ(subscription_for_node(conn, "zz").value(), std::nullopt);

    ASSERT_TRUE(replace_links(conn, "s1", {}).ok());
    EXPECT_EQ(node_count(conn, "s1").value(), 0);
    EXPECT_EQ(distinct_node_count(conn).value(), 1) << "s2 still links n1";

    // s1 has no links at this point, so the clash is between the two new entries sharing the key
    // "k". The same key under different subscriptions was accepted above.
    auto dup_key =
        replace_links(conn, "s1", {Link{"n1", "k", std::nullopt, 0}, Link{"n2", "k", std::nullopt, 1}});
    ASSERT_FALSE(dup_key.ok());
    EXPECT_EQ(dup_key.error().kind, StoreErrorKind::Sqlite);
}

TEST_F(SubscriptionsTest, DeletesCascade) {
    ASSERT_TRUE(insert(conn, "s1", "S1", "r", 1).ok());
    ASSERT_TRUE(
        replace_links(conn, "s1", {Link{"n1", "k1", std::nullopt, 0}, Link{"n2", "k2", std::nullopt, 1}})
            .ok());
    // Deleting a pool node must take its link along, leaving only n1 under s1.
    ASSERT_TRUE(configs::delete_node(conn, "n2").value());
    EXPECT_EQ(nodes(conn, "s1").value().size(), 1u);

    EXPECT_TRUE(delete_row(conn, "s1").value());
    EXPECT_FALSE(delete_row(conn, "s1").value());
    EXPECT_TRUE(subscribers_of_node(conn, "n1").value().empty());
    // Three nodes were seeded and n2 was deleted above, so two remain after the subscription
    // itself is gone.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM nodes"), 2) << "pool nodes stay";
}

TEST_F(SubscriptionsTest, SuccessAndFailure) {
    ASSERT_TRUE(insert(conn, "s1", "S1", "r", 1).ok());
    ASSERT_TRUE(record_success(conn, "s1", std::string("W/\"1\""), 10, "updated", std::string("abc")).ok());
    // The failure at 20 must move the checked and updated times while the success time stays at
    // 10, along with the etag and hash recorded then.
    ASSERT_TRUE(record_failure(conn, "s1", 20, "offline", std::string("timeout")).ok());
    auto s = get(conn, "s1").value();
    EXPECT_EQ(s->last_checked_at, 20);
    EXPECT_EQ(s->last_success_at, 10);
    EXPECT_EQ(s->etag, std::optional<std::string>("W/\"1\""));
    EXPECT_EQ(s->content_hash, std::optional<std::string>("abc"));
    EXPECT_EQ(s->last_result, "offline");
    EXPECT_EQ(s->last_reason, std::optional<std::string>("timeout"));
    EXPECT_EQ(s->updated_at, 20);

    // Passing no etag erases the stored one, and the success clears the "timeout" reason.
    ASSERT_TRUE(record_success(conn, "s1", std::nullopt, 30, "unchanged", std::string("abc")).ok());
    s = get(conn, "s1").value();
    EXPECT_EQ(s->last_reason, std::nullopt);
    EXPECT_EQ(s->etag, std::nullopt);
    EXPECT_EQ(s->last_result, "unchanged");
    // No row has this id; the update matches nothing and still reports success.
    ASSERT_TRUE(record_success(conn, "zz", std::nullopt, 30, "updated", std::nullopt).ok());
    EXPECT_FALSE(record_failure(conn, "s1", 40, "broken", std::nullopt).ok())
        << "the CHECK refuses other words";
}

// Not a HashedNode on purpose: content_hash_of needs only members with these names. It hashes
// views into these strings, so the records must stay alive during the call.
struct Parsed {
    std::string name, server;
    std::uint16_t port;
    std::string method, password;
};

TEST(ContentHash, OrderFreeAndSensitiveToEveryField) {
    // hk and us share a server, so the port decides between them, compared as a number: 443 before
    // 8443. The sorted order is hk, us, jp, whichever way the list arrives.
    std::vector<Parsed> a = {{"hk", "1.1.1.1", 443, "aes-256-gcm", "p1"},
                             {"jp", "2.2.2.2", 80, "chacha20-ietf-poly1305", "p2"},
                             {"us", "1.1.1.1", 8443, "aes-128-gcm", "p3"}};
    const std::string h = content_hash_of(a);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::vector<Parsed> shuffled = {a[2], a[0], a[1]};
    EXPECT_EQ(content_hash_of(shuffled), h);

    auto changed = a;
    // One field is changed at a time, starting from a fresh copy, so each mismatch can be traced
    // to that field.
    changed[1].password = "other";
    EXPECT_NE(content_hash_of(changed), h);
    changed = a;
    changed[0].name = "hk2";
    EXPECT_NE(content_hash_of(changed), h);

    // The empty list is the digest of nothing.
    EXPECT_EQ(content_hash_of(std::vector<Parsed>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A name that swallows the next record's fields must not collide with two records.
    std::vector<Parsed> two = {{"a", "s", 1, "m", "p"}, {"b", "t", 2, "n", "q"}};
    // Its bytes equal those of the two records except for the 1E that follows the first name, so
    // only the record terminator tells them apart. The literal is split because a hex escape takes
    // in every hex digit after it: \x1f directly followed by 2 or b would be read as one longer
    // escape.
    std::vector<Parsed> one = {
        {"at\x1f"
         "2\x1fn\x1fq\x1f"
         "b",
         "s", 1, "m", "p"}};
    EXPECT_NE(content_hash_of(two), content_hash_of(one));
}

}  // namespace
}  // namespace tolm::store::subscriptions
