#include "src/store/settings.hpp"

#include "base/utf8.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::settings {

namespace utf8 = base::utf8;

StoreResult<std::optional<std::string>> get(Conn& conn, std::string_view key) {
    return detail::guarded([&]() -> StoreResult<std::optional<std::string>> {
        SQLite::Statement st(conn.db(), "SELECT value FROM settings WHERE key = ?1");
        st.bind(1, std::string(key));
        if (!st.executeStep())
            return std::optional<std::string>{};
        return std::optional<std::string>{detail::col_text(st, 0)};
    });
}

StoreResult<void> set(Conn& conn, std::string_view key, std::string_view value) {
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(),
                             "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        st.bind(1, std::string(key));
        st.bind(2, std::string(value));
        st.exec();
        return {};
    });
}

StoreResult<void> remove(Conn& conn, std::string_view key) {
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(), "DELETE FROM settings WHERE key = ?1");
        st.bind(1, std::string(key));
        st.exec();
        return {};
    });
}

std::optional<std::uint16_t> parse_port(std::string_view raw) {
    std::string_view s = utf8::trim(raw);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::uint16_t proxy_port(Conn& conn) {
    auto stored = get(conn, PROXY_PORT);
    if (!stored || !*stored)
        return DEFAULT_PROXY_PORT;
    auto port = parse_port(**stored);
    if (!port || *port == 0)
        return DEFAULT_PROXY_PORT;
    return *port;
}

StoreResult<void> set_proxy_port(Conn& conn, std::uint16_t port) {
    return set(conn, PROXY_PORT, std::to_string(port));
}

std::string app_language(Conn& conn) {
    auto stored = get(conn, APP_LANGUAGE);
    if (!stored || !*stored)
        return "system";
    std::string_view v = utf8::trim(**stored);
    if (v == "zh" || v == "en")
        return std::string(v);
    return "system";
}

}  // namespace tolm::store::settings
