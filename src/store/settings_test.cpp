#include "src/store/settings.hpp"

#include <gtest/gtest.h>

#include "src/store/db_test_support.hpp"
#include "src/store/proxy_backup.hpp"
#include "src/store/rules_state.hpp"
#include "src/store/runtime.hpp"
#include "src/store/seed_cache.hpp"

namespace tolm::store {
namespace {

using test::scalar;

class SettingsTest : public ::testing::Test {
  protected:
    Store store = test::memory_store();
    ConnGuard guard = store.conn();
    Conn& conn = *guard;
};

TEST_F(SettingsTest, GetSetRemove) {
    EXPECT_EQ(settings::get(conn, "user_region").value(), std::nullopt);
    ASSERT_TRUE(settings::set(conn, "user_region", "hk").ok());
    ASSERT_TRUE(settings::set(conn, "user_region", "jp").ok());
    EXPECT_EQ(settings::get(conn, "user_region").value(), std::optional<std::string>("jp"));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM settings"), 1);
    ASSERT_TRUE(settings::remove(conn, "user_region").ok());
    EXPECT_EQ(settings::get(conn, "user_region").value(), std::nullopt);
    EXPECT_TRUE(settings::remove(conn, "user_region").ok());
}

TEST_F(SettingsTest, ProxyPortFallsBackTo7890) {
    EXPECT_EQ(settings::proxy_port(conn), 7890);
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"0", 7890},     {"abc", 7890},    {"65536", 7890}, {"-1", 7890},     {"+", 7890},        {"", 7890},
        {"8 080", 7890}, {" 8080 ", 8080}, {"+8080", 8080}, {"65535", 65535}, {"\t1080\n", 1080},
    };
    for (const auto& [stored, want] : cases) {
        ASSERT_TRUE(settings::set(conn, settings::PROXY_PORT, stored).ok());
        EXPECT_EQ(settings::proxy_port(conn), want) << '"' << stored << '"';
    }
    ASSERT_TRUE(settings::set_proxy_port(conn, 1080).ok());
    EXPECT_EQ(settings::proxy_port(conn), 1080);
    ASSERT_TRUE(settings::set_proxy_port(conn, 2080).ok());
    EXPECT_EQ(settings::get(conn, "proxy_port").value(), std::optional<std::string>("2080"));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(SettingsTest, AppLanguage) {
    EXPECT_EQ(settings::app_language(conn), "system");
    const std::pair<const char*, const char*> cases[] = {
        {" en ", "en"}, {"zh", "zh"}, {"EN", "system"}, {"fr", "system"}, {"system", "system"}};
    for (const auto& [stored, want] : cases) {
        ASSERT_TRUE(settings::set(conn, settings::APP_LANGUAGE, stored).ok());
        EXPECT_EQ(settings::app_language(conn), want) << stored;
    }
}

TEST_F(SettingsTest, SeedCacheSaveAndTouch) {
    EXPECT_EQ(seed_cache::load(conn).value(), std::nullopt);
    // No row: touch changes nothing and succeeds.
    ASSERT_TRUE(seed_cache::touch(conn, 5, std::string("e"), std::nullopt).ok());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM seed_cache"), 0);

    seed_cache::SeedCacheRow first{"h1", "etag1", "cdn", "v1", "2024-01-01", 3, 10, 11};
    seed_cache::SeedCacheRow second{"h2", std::nullopt, std::nullopt, "v2", std::nullopt, 4, 20, 21};
    ASSERT_TRUE(seed_cache::save(conn, first).ok());
    ASSERT_TRUE(seed_cache::save(conn, second).ok());
    EXPECT_EQ(seed_cache::load(conn).value(), second);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM seed_cache"), 1);

    ASSERT_TRUE(seed_cache::save(conn, first).ok());
    ASSERT_TRUE(seed_cache::touch(conn, 99, std::nullopt, std::nullopt).ok());
    auto touched = first;
    touched.checked_at = 99;
    EXPECT_EQ(seed_cache::load(conn).value(), touched);
    ASSERT_TRUE(seed_cache::touch(conn, 100, std::string("etag2"), std::nullopt).ok());
    touched.checked_at = 100;
    touched.etag = "etag2";
    EXPECT_EQ(seed_cache::load(conn).value(), touched);
}

TEST_F(SettingsTest, RulesStateRoundTrip) {
    EXPECT_EQ(rules_state::load(conn).value(), std::nullopt);
    rules_state::RulesState s{"2024.1", "abc", "2023.9", "gs", std::nullopt, 10, 2048, 5, std::nullopt};
    ASSERT_TRUE(rules_state::save(conn, s).ok());
    EXPECT_EQ(rules_state::load(conn).value(), s);
    s.checked_at = 9;
    ASSERT_TRUE(rules_state::save(conn, s).ok());
    EXPECT_EQ(rules_state::load(conn).value(), s);
}

TEST_F(SettingsTest, ProxyBackup) {
    EXPECT_FALSE(proxy_backup::load(conn).value().has_value());
    ASSERT_TRUE(proxy_backup::save(conn, "linux", "127.0.0.1:7890", {{"b", 1}, {"a", nullptr}}).ok());
    const std::int64_t first_at = scalar(conn, "SELECT created_at FROM proxy_backup");
    test::exec(conn, "UPDATE proxy_backup SET created_at = 1");
    ASSERT_TRUE(proxy_backup::save(conn, "linux", "127.0.0.1:1080", nlohmann::json::array({1, 2})).ok());
    auto row = proxy_backup::load(conn).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->endpoint, "127.0.0.1:1080");
    EXPECT_EQ(row->payload, nlohmann::json::array({1, 2}));
    EXPECT_GE(row->created_at, first_at);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM proxy_backup"), 1);

    test::exec(conn, "UPDATE proxy_backup SET payload_json = '{broken'");
    EXPECT_TRUE(proxy_backup::load(conn).value()->payload.is_null());
    ASSERT_TRUE(proxy_backup::clear(conn).ok());
    EXPECT_FALSE(proxy_backup::load(conn).value().has_value());
}

TEST_F(SettingsTest, RuntimeVersions) {
    EXPECT_TRUE(runtime::list_versions(conn).value().empty());
    test::exec(conn,
               "INSERT INTO runtime_versions VALUES ('1.2', '/p2', '/p2/bin', 'h2', 'active', 20), "
               "('1.1', '/p1', '/p1/bin', 'h1', 'standby', 10)");
    auto rows = runtime::list_versions(conn).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (runtime::RuntimeVersionRow{"1.1", "/p1", "/p1/bin", "h1", "standby", 10}));
    EXPECT_EQ(rows[1].version, "1.2");
}

TEST_F(SettingsTest, WrongColumnTypeIsASqliteError) {
    test::exec(conn, "INSERT INTO settings (key, value) VALUES ('blob', X'00')");
    auto r = settings::get(conn, "blob");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StoreErrorKind::Sqlite);
    EXPECT_NE(r.error().display().find("Invalid column type Blob"), std::string::npos);
}

}  // namespace
}  // namespace tolm::store
