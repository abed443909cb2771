/*
 * Checks the endpoint text rules, the exact JSON of a backup, and SqliteBackupStore against a
 * store held in memory. The store tests mostly go through save, load and clear, and write to the
 * table directly where they need endpoint texts that save would not produce.
 */
#include "src/proxy/backup.hpp"

#include <gtest/gtest.h>

#include "src/store/db.hpp"
#include "src/store/proxy_backup.hpp"

namespace tolm::proxy {
namespace {

// The split is at the last colon, so "::1" reads as server ":" with port 1, while the brackets of
// "[::1]:7890" stay in the server. One leading "+" is accepted; a space, a minus, trailing letters
// or a lone "+" are not.
TEST(Endpoint, ParseAndText) {
    struct Case {
        std::string text;
        std::optional<Endpoint> want;
    };
    const Case cases[] = {
        {"127.0.0.1:7890", Endpoint{"127.0.0.1", 7890}},
        {"127.0.0.1:+80", Endpoint{"127.0.0.1", 80}},
        {":80", Endpoint{"", 80}},
        {"h:0", Endpoint{"h", 0}},
        {"::1", Endpoint{":", 1}},
        {"[::1]:7890", Endpoint{"[::1]", 7890}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1: 80", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {"127.0.0.1:+", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Endpoint::parse(c.text), c.want) << c.text;
    EXPECT_EQ(Endpoint::parse("127.0.0.1:7890")->text(), "127.0.0.1:7890");
}

// The payload is given with "services" before "a" and comes out the other way round, while the
// outer fields keep their own order.
TEST(ProxyBackupText, PrettyInFieldOrderWithThePayloadKeysSorted) {
    ProxyBackup b{
        1, "linux", {"127.0.0.1", 7890}, nlohmann::json{{"services", nlohmann::json::array()}, {"a", 1}}, 42};
    EXPECT_EQ(backup_text(b),
              "{\n  \"schema\": 1,\n  \"platform\": \"linux\",\n  \"applied\": {\n    \"server\": "
              "\"127.0.0.1\",\n    \"port\": 7890\n  },\n  \"payload\": {\n    \"a\": 1,\n    "
              "\"services\": []\n  },\n  \"created_at\": 42\n}");
}

// GoogleTest builds a new fixture for each test, so each starts with an empty database. `db` must
// be declared before `backups`, which is initialized from it.
class SqliteBackup : public ::testing::Test {
  protected:
    std::shared_ptr<store::Store> db = std::make_shared<store::Store>(store::Store::open_in_memory().value());
    SqliteBackupStore backups{db};
};

TEST_F(SqliteBackup, SaveLoadReplaceClear) {
    EXPECT_EQ(backups.load().value(), std::nullopt);
    EXPECT_TRUE(backups.clear());
    const auto payload = nlohmann::json{{"services", nlohmann::json::array()}};
    const auto before = store::now_ms();
    // The record carries created_at 1, far below `before`, so the check further down passes only
    // if load returns the store's own time.
    ASSERT_TRUE(backups.save(ProxyBackup{1, "linux", {"127.0.0.1", 7890}, payload, 1}));
    auto loaded = backups.load().value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->platform, "linux");
    EXPECT_EQ(loaded->applied, (Endpoint{"127.0.0.1", 7890}));
    EXPECT_EQ(loaded->payload, payload);
    EXPECT_GE(loaded->created_at, before);  // the time of the save, not the record's own

    // A second save without a clear in between; the new port shows that the first row was
    // replaced. The null payload is accepted as well.
    ASSERT_TRUE(backups.save(ProxyBackup::create("linux", {"127.0.0.1", 7891}, nullptr)));
    EXPECT_EQ(backups.load().value()->applied.port, 7891);
    ASSERT_TRUE(backups.clear());
    EXPECT_EQ(backups.load().value(), std::nullopt);
}

TEST_F(SqliteBackup, StoredEndpointTextsAlwaysRead) {
    struct Case {
        std::string stored;
        Endpoint want;
    };
    const Case cases[] = {
        {"127.0.0.1:7890", {"127.0.0.1", 7890}},
        {"127.0.0.1", {"127.0.0.1", 0}},
        {"10.0.0.1:abc", {"10.0.0.1", 0}},
        {":7890", {"", 7890}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store::proxy_backup::save(*db->conn(), "linux", c.stored, nullptr));
        EXPECT_EQ(backups.load().value()->applied, c.want) << c.stored;
    }
}

}  // namespace
}  // namespace tolm::proxy
