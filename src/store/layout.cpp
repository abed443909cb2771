/*
 * Keeps one JSON layout per config_id in the layout table, with a revision number beside it.
 * Saving serialises the value first, then works out the next revision and upserts the row inside
 * one transaction. Loading returns the stored pair, or an empty optional when there is nothing
 * usable.
 */
#include "src/store/layout.hpp"

#include <fmt/format.h>

#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::layout {

StoreResult<std::optional<StoredLayout>> get(Conn& conn, const std::string& config_id) {
    return detail::guarded([&]() -> StoreResult<std::optional<StoredLayout>> {
        SQLite::Statement st(conn.db(), "SELECT revision, layout_json FROM layout WHERE config_id = ?1");
        st.bind(1, config_id);
        if (!st.executeStep())
            return std::optional<StoredLayout>{};
        const std::int64_t revision = detail::col_i64(st, 0);
        // The false argument turns parse exceptions off, so malformed text comes back as a
        // discarded value and is then treated like a missing row.
        nlohmann::json value = nlohmann::json::parse(detail::col_text(st, 1), nullptr, false);
        if (value.is_discarded())
            return std::optional<StoredLayout>{};
        return std::optional<StoredLayout>{StoredLayout{revision, std::move(value)}};
    });
}

StoreResult<std::int64_t> set(Conn& conn, const std::string& config_id, const nlohmann::json& layout) {
    std::string textual;
    // dump throws on strings that are not valid UTF-8; running it here means a bad value is
    // rejected before a transaction is opened.
    try {
        textual = layout.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::err(StoreError::invalid(fmt::format("布局不是合法 JSON：{}", e.what())));
    }
    return detail::guarded([&]() -> StoreResult<std::int64_t> {
        detail::Tx tx(conn);
        // Stays 1 when the profile has no row, because the query then yields nothing; a stored
        // revision of 4 gives 5.
        std::int64_t revision = 1;
        {
            SQLite::Statement st(conn.db(),
                                 "SELECT COALESCE(revision, 0) + 1 FROM layout WHERE config_id = ?1");
            st.bind(1, config_id);
            if (st.executeStep())
                revision = detail::col_i64(st, 0);
        }
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO layout (config_id, revision, layout_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(config_id) DO UPDATE SET revision = excluded.revision, "
            "layout_json = excluded.layout_json, updated_at = excluded.updated_at");
        st.bind(1, config_id);
        st.bind(2, revision);
        st.bind(3, textual);
        st.bind(4, now_ms());
        st.exec();
        tx.commit();
        return revision;
    });
}

}  // namespace tolm::store::layout
