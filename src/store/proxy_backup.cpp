#include "src/store/proxy_backup.hpp"

#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::proxy_backup {

StoreResult<std::optional<ProxyBackupRow>> load(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<std::optional<ProxyBackupRow>> {
        SQLite::Statement st(
            conn.db(), "SELECT platform, endpoint, payload_json, created_at FROM proxy_backup WHERE id = 1");
        if (!st.executeStep())
            return std::optional<ProxyBackupRow>{};
        return std::optional<ProxyBackupRow>{ProxyBackupRow{
            detail::col_text(st, 0), detail::col_text(st, 1),
            configs::parse_json_field(detail::col_text(st, 2), nullptr), detail::col_i64(st, 3)}};
    });
}

StoreResult<void> save(Conn& conn, const std::string& platform, const std::string& endpoint,
                       const nlohmann::json& payload) {
    auto textual = configs::json_text("系统代理备份", payload);
    if (!textual)
        return base::err(textual.error());
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO proxy_backup (id, platform, endpoint, payload_json, created_at) "
            "VALUES (1, ?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET platform = excluded.platform, "
            "endpoint = excluded.endpoint, payload_json = excluded.payload_json, "
            "created_at = excluded.created_at");
        st.bind(1, platform);
        st.bind(2, endpoint);
        st.bind(3, *textual);
        st.bind(4, now_ms());
        st.exec();
        return {};
    });
}

StoreResult<void> clear(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<void> {
        conn.db().exec("DELETE FROM proxy_backup WHERE id = 1");
        return {};
    });
}

}  // namespace tolm::store::proxy_backup
