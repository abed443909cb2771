#include "src/node_refresh/settings.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/node_refresh/clock.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::node_refresh {

namespace {

constexpr std::string_view kSettingsTarget = "tolm_lib::node_refresh";
constexpr std::string_view kCommandsTarget = "tolm_lib::agent::commands";

std::mutex& attempts_mutex() {
    static std::mutex mu;
    return mu;
}

// Source name -> monotonic milliseconds of the class's last attempt.
std::map<std::string_view, std::int64_t>& last_attempt() {
    static std::map<std::string_view, std::int64_t> attempts;
    return attempts;
}

// A trimmed decimal with an optional sign ("-" only when signed), digits only, no overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    text = base::utf8::trim(text);
    bool negative = false;
    if (!text.empty() &&
        (text.front() == '+' || (std::numeric_limits<T>::is_signed && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    T value{};
    if (negative) {
        // Read with the sign so that the lowest value still fits.
        std::string signed_text = "-" + std::string(text);
        const auto [end, ec] =
            std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
        if (ec != std::errc() || end != signed_text.data() + signed_text.size())
            return std::nullopt;
        return value;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> setting_text(store::Conn& conn, std::string_view key) {
    auto read = store::settings::get(conn, key);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

}  // namespace

std::string_view source_name(RefreshClass c) {
    switch (c) {
        case RefreshClass::Servers:
            return "servers";
        case RefreshClass::Seed:
            return "seed";
        case RefreshClass::Community:
            return "community";
        case RefreshClass::Subscriptions:
            break;
    }
    return "subscriptions";
}

std::string_view trigger_word(bool scheduled) {
    return scheduled ? "scheduled" : "manual";
}

bool allowed_interval(std::uint64_t minutes) {
    return minutes == 0 || minutes == 120 || minutes == 240 || minutes == 360 || minutes == 600 ||
           minutes == 1440;
}

std::uint16_t parse_sync_interval(const std::optional<std::string>& text) {
    if (!text)
        return kDefaultIntervalMinutes;
    const auto value = parse_decimal<std::uint64_t>(*text);
    return value && allowed_interval(*value) ? static_cast<std::uint16_t>(*value) : kDefaultIntervalMinutes;
}

std::uint16_t sync_interval_minutes(store::Conn& conn) {
    auto stored = store::settings::get(conn, store::settings::SERVER_SYNC_INTERVAL_MINUTES);
    if (!stored) {
        base::log::warn(kCommandsTarget, "[server_sync_interval] code=INTERNAL reason=store_error");
        return kDefaultIntervalMinutes;
    }
    return parse_sync_interval(*stored);
}

std::uint16_t sync_interval_minutes(store::Store& store) {
    auto conn = store.conn();
    return sync_interval_minutes(*conn);
}

bool enabled(store::Conn& conn, std::string_view key) {
    auto read = store::settings::get(conn, key);
    if (!read) {
        base::log::warn(kSettingsTarget, "读取刷新开关失败，按启用处理 key={}：{}", key,
                        read.error().display());
        return true;
    }
    return !(*read && base::utf8::trim(**read) == "0");
}

Switches switches(store::Conn& conn) {
    return {enabled(conn, store::settings::NODE_REFRESH_SERVERS_ENABLED),
            enabled(conn, store::settings::NODE_REFRESH_SEED_ENABLED),
            enabled(conn, store::settings::NODE_REFRESH_SUBSCRIPTIONS_ENABLED)};
}

Switches switches(store::Store& store) {
    auto conn = store.conn();
    return switches(*conn);
}

store::StoreResult<void> set_switch(store::Store& store, std::string_view key, bool on) {
    auto conn = store.conn();
    return store::settings::set(*conn, key, on ? "1" : "0");
}

RefreshSettings read_settings(store::Store& store) {
    RefreshSettings out;
    out.interval_minutes = sync_interval_minutes(store);
    auto conn = store.conn();
    const Switches on = switches(*conn);
    out.servers_enabled = on.servers;
    out.seed_enabled = on.seed;
    out.subscriptions_enabled = on.subscriptions;
    if (auto text = setting_text(*conn, store::settings::NODE_REFRESH_SERVERS_CHECKED_AT))
        out.servers_checked_at = parse_decimal<std::int64_t>(*text).value_or(0);
    if (auto text = setting_text(*conn, store::settings::NODE_REFRESH_SERVERS_EPOCH))
        out.servers_epoch = parse_decimal<std::uint64_t>(*text).value_or(0);
    return out;
}

std::optional<std::int64_t> servers_checked_at(store::Conn& conn) {
    const auto text = setting_text(conn, store::settings::NODE_REFRESH_SERVERS_CHECKED_AT);
    if (!text)
        return std::nullopt;
    const auto value = parse_decimal<std::int64_t>(*text);
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> servers_checked_at(store::Store& store) {
    auto conn = store.conn();
    return servers_checked_at(*conn);
}

bool is_due(std::int64_t checked_at, std::int64_t now, std::uint16_t minutes) {
    if (checked_at <= 0)
        return true;
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, checked_at, &elapsed))
        elapsed = checked_at < 0 ? std::numeric_limits<std::int64_t>::max()
                                 : std::numeric_limits<std::int64_t>::min();
    return elapsed >= static_cast<std::int64_t>(minutes) * 60'000;
}

bool attempt_due(RefreshClass c, std::uint16_t interval_minutes) {
    if (interval_minutes == 0)
        return false;
    std::optional<std::int64_t> last;
    {
        std::lock_guard lock(attempts_mutex());
        const auto it = last_attempt().find(source_name(c));
        if (it != last_attempt().end())
            last = it->second;
    }
    if (!last)
        return true;
    const std::int64_t whole_seconds = (clock::monotonic_ms() - *last) / 1000;
    return whole_seconds >= static_cast<std::int64_t>(interval_minutes) * 60;
}

void mark_attempt(RefreshClass c) {
    const std::int64_t now = clock::monotonic_ms();
    std::lock_guard lock(attempts_mutex());
    last_attempt()[source_name(c)] = now;
}

void forget_attempts() {
    std::lock_guard lock(attempts_mutex());
    last_attempt().clear();
}

}  // namespace tolm::node_refresh
