#include "src/store/rules_state.hpp"

#include "src/store/sql.hpp"

namespace tolm::store::rules_state {

using detail::bind_opt;
using detail::col_i64;
using detail::col_opt_i64;
using detail::col_opt_text;
using detail::col_text;

StoreResult<std::optional<RulesState>> load(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<std::optional<RulesState>> {
        SQLite::Statement st(
            conn.db(),
            "SELECT active_version, manifest_sha256, bundled_version, geosite_tag, geoip_tag, "
            "item_count, total_bytes, applied_at, checked_at FROM rules_state WHERE id = 1");
        if (!st.executeStep())
            return std::optional<RulesState>{};
        return std::optional<RulesState>{RulesState{col_text(st, 0), col_text(st, 1), col_text(st, 2),
                                                    col_opt_text(st, 3), col_opt_text(st, 4), col_i64(st, 5),
                                                    col_i64(st, 6), col_i64(st, 7), col_opt_i64(st, 8)}};
    });
}

StoreResult<void> save(Conn& conn, const RulesState& s) {
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO rules_state (id, active_version, manifest_sha256, bundled_version, "
            "geosite_tag, geoip_tag, item_count, total_bytes, applied_at, checked_at) "
            "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET "
            "active_version = excluded.active_version, manifest_sha256 = excluded.manifest_sha256, "
            "bundled_version = excluded.bundled_version, geosite_tag = excluded.geosite_tag, "
            "geoip_tag = excluded.geoip_tag, item_count = excluded.item_count, "
            "total_bytes = excluded.total_bytes, applied_at = excluded.applied_at, "
            "checked_at = excluded.checked_at");
        st.bind(1, s.active_version);
        st.bind(2, s.manifest_sha256);
        st.bind(3, s.bundled_version);
        bind_opt(st, 4, s.geosite_tag);
        bind_opt(st, 5, s.geoip_tag);
        st.bind(6, s.item_count);
        st.bind(7, s.total_bytes);
        st.bind(8, s.applied_at);
        bind_opt(st, 9, s.checked_at);
        st.exec();
        return {};
    });
}

}  // namespace tolm::store::rules_state
