// What a node-refresh run reads before it starts and what decides whether a class is due: the refresh
// interval ("server_sync_interval_minutes"), the three per-class switches, the own-server check time and
// session epoch (all in settings), the due rule, and the in-memory time of each class's last attempt. The
// classes are known everywhere by index and source name: 0 "servers", 1 "seed", 2 "community", 3
// "subscriptions".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::node_refresh {

enum class RefreshClass : std::uint8_t { Servers = 0, Seed = 1, Community = 2, Subscriptions = 3 };

inline constexpr std::array<RefreshClass, 4> kClasses = {
    RefreshClass::Servers, RefreshClass::Seed, RefreshClass::Community, RefreshClass::Subscriptions};

// "servers", "seed", "community" or "subscriptions".
std::string_view source_name(RefreshClass c);
// "scheduled" or "manual".
std::string_view trigger_word(bool scheduled);

inline constexpr std::uint16_t kDefaultIntervalMinutes = 360;

// The refresh interval of a stored text: 0, 120, 240, 360, 600 or 1440 (blanks around it and a leading "+"
// allowed); 360 for anything else or nothing. 0 turns scheduled refreshing off.
std::uint16_t parse_sync_interval(const std::optional<std::string>& text);
bool allowed_interval(std::uint64_t minutes);
// The stored interval on a locked connection; a failed read is logged and gives 360.
std::uint16_t sync_interval_minutes(store::Conn& conn);
// The same, taking the store lock for the one read.
std::uint16_t sync_interval_minutes(store::Store& store);

struct RefreshSettings {
    std::int64_t servers_checked_at = 0;  // of the last kept own-server result; 0 when none or unreadable
    std::uint64_t servers_epoch = 0;      // the session epoch of that result
    std::uint16_t interval_minutes = kDefaultIntervalMinutes;
    bool servers_enabled = true;
    bool seed_enabled = true;
    bool subscriptions_enabled = true;
};

// The settings of one run: the interval, then the switches and the two own-server numbers under one hold
// of the store lock.
RefreshSettings read_settings(store::Store& store);

// A switch on the caller's locked connection: off only when its trimmed text is exactly "0"; a missing key,
// any other text and a failed read (logged) are on.
bool enabled(store::Conn& conn, std::string_view key);

struct Switches {
    bool servers = true;
    bool seed = true;
    bool subscriptions = true;
};
// The three switches, read under one hold of the store lock.
Switches switches(store::Store& store);
Switches switches(store::Conn& conn);
// Stores "1" or "0" under the switch's key.
store::StoreResult<void> set_switch(store::Store& store, std::string_view key, bool on);

// When the own servers were last refreshed (a trimmed signed decimal above 0); nothing when never, when
// the store fails or when the text does not read.
std::optional<std::int64_t> servers_checked_at(store::Conn& conn);
std::optional<std::int64_t> servers_checked_at(store::Store& store);

// Whether a last check at `checked_at` is due at `now` for an interval of `minutes`: never checked (0 or
// less), or at least the interval ago (the difference saturates).
bool is_due(std::int64_t checked_at, std::int64_t now, std::uint16_t minutes);

// False for an interval of 0; true when the class has no recorded attempt, or when the whole seconds since
// it are at least the interval.
bool attempt_due(RefreshClass c, std::uint16_t interval_minutes);
// Records an attempt of the class now (the scheduler's monotonic clock).
void mark_attempt(RefreshClass c);
// Forgets every recorded attempt (the scheduler's clock was replaced).
void forget_attempts();

}  // namespace tolm::node_refresh
