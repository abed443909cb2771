// The refresh settings, switches and due times, and the run id: what reads as on or off, which stored
// numbers read at all, and when a class counts as due.
#include "src/node_refresh/settings.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "src/node_refresh/clock.hpp"
#include "src/node_refresh/run.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "testing/temp_home.hpp"

namespace tolm::node_refresh {
namespace {

namespace keys = store::settings;

struct SettingsWorld {
    testing::TempDir dir;
    store::Store db = store::Store::open_file(dir.path()).value();
    void set(std::string_view key, std::string_view value) {
        auto conn = db.conn();
        ASSERT_TRUE(store::settings::set(*conn, key, value));
    }
    std::optional<std::string> get(std::string_view key) {
        auto conn = db.conn();
        return store::settings::get(*conn, key).value();
    }
};

TEST(RefreshSettings, OnlyATrimmedZeroSwitchesAClassOff) {
    SettingsWorld w;
    EXPECT_TRUE(switches(w.db).servers);
    for (const auto& [stored, on] : std::vector<std::pair<std::string, bool>>{
             {" 0 ", false}, {"0", false}, {"false", true}, {"00", true}, {"", true}, {"1", true}}) {
        w.set(keys::NODE_REFRESH_SEED_ENABLED, stored);
        EXPECT_EQ(switches(w.db).seed, on) << '"' << stored << '"';
    }
    ASSERT_TRUE(set_switch(w.db, keys::NODE_REFRESH_SUBSCRIPTIONS_ENABLED, false));
    EXPECT_EQ(w.get(keys::NODE_REFRESH_SUBSCRIPTIONS_ENABLED), "0");
    ASSERT_TRUE(set_switch(w.db, keys::NODE_REFRESH_SUBSCRIPTIONS_ENABLED, true));
    EXPECT_EQ(w.get(keys::NODE_REFRESH_SUBSCRIPTIONS_ENABLED), "1");
    const Switches read = switches(w.db);
    EXPECT_TRUE(read.servers);
    EXPECT_TRUE(read.subscriptions);
}

TEST(RefreshSettings, StoredNumbersReadOnlyWhenTheyAreWholeNumbers) {
    SettingsWorld w;
    struct Case {
        std::string checked_at;
        std::int64_t setting;               // as read_settings reads it
        std::optional<std::int64_t> shown;  // as servers_checked_at reads it
    };
    const std::vector<Case> cases = {
        {" 1700000000000 ", 1'700'000'000'000, 1'700'000'000'000},
        {"+5", 5, 5},
        {"0", 0, std::nullopt},
        {"-5", -5, std::nullopt},
        {"+", 0, std::nullopt},
        {"1700000000000x", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"99999999999999999999", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        w.set(keys::NODE_REFRESH_SERVERS_CHECKED_AT, c.checked_at);
        EXPECT_EQ(read_settings(w.db).servers_checked_at, c.setting) << c.checked_at;
        EXPECT_EQ(servers_checked_at(w.db), c.shown) << c.checked_at;
    }
    for (const auto& [stored, epoch] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"-1", 0}, {" +7 ", 7}, {"18446744073709551615", 18'446'744'073'709'551'615ULL}, {"x", 0}}) {
        w.set(keys::NODE_REFRESH_SERVERS_EPOCH, stored);
        EXPECT_EQ(read_settings(w.db).servers_epoch, epoch) << stored;
    }
    for (const auto& [stored, minutes] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"45", 360}, {" +120 ", 120}, {"0", 0}, {"1440", 1440}, {"-0", 360}, {"600x", 360}}) {
        w.set(keys::SERVER_SYNC_INTERVAL_MINUTES, stored);
        EXPECT_EQ(read_settings(w.db).interval_minutes, minutes) << stored;
    }
}

TEST(RefreshSettings, AClassIsDueAfterAWholeIntervalSinceItsCheckAndItsLastAttempt) {
    EXPECT_TRUE(is_due(0, 5, 60));
    EXPECT_TRUE(is_due(-1, 5, 60));
    EXPECT_FALSE(is_due(1'000, 1'000 + 3'599'999, 60));
    EXPECT_TRUE(is_due(1'000, 1'000 + 3'600'000, 60));
    EXPECT_FALSE(is_due(10'000, 5'000, 1));  // a clock set back counts as fresh

    base::ManualClock manual{1'000'000};
    clock::use_manual_clock(&manual);
    EXPECT_TRUE(attempt_due(RefreshClass::Seed, 60));
    EXPECT_FALSE(attempt_due(RefreshClass::Seed, 0));
    mark_attempt(RefreshClass::Seed);
    manual.advance_ms(3'599'999);
    EXPECT_FALSE(attempt_due(RefreshClass::Seed, 60));
    EXPECT_TRUE(attempt_due(RefreshClass::Servers, 60));
    manual.advance_ms(1);
    EXPECT_TRUE(attempt_due(RefreshClass::Seed, 60));
    clock::use_manual_clock(nullptr);
    EXPECT_TRUE(attempt_due(RefreshClass::Seed, 1440));
}

TEST(RefreshSettings, RunIdsMixTheClockTheSequenceAndTheProcess) {
    EXPECT_EQ(run_id_of(1'700'000'000'000, 5, 4242), "nrf_03179fcad0001097");
    EXPECT_EQ(run_id_of(-1, 0, 0), "nrf_0000000000000000");
}

}  // namespace
}  // namespace tolm::node_refresh
