#include "src/store/seed_cache.hpp"

#include "src/store/sql.hpp"

namespace tolm::store::seed_cache {

using detail::bind_opt;
using detail::col_i64;
using detail::col_opt_text;
using detail::col_text;

StoreResult<std::optional<SeedCacheRow>> load(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<std::optional<SeedCacheRow>> {
        SQLite::Statement st(conn.db(),
                             "SELECT content_sha256, etag, etag_source, source_version, source_updated_at, "
                             "node_count, fetched_at, checked_at FROM seed_cache WHERE id = 1");
        if (!st.executeStep())
            return std::optional<SeedCacheRow>{};
        return std::optional<SeedCacheRow>{
            SeedCacheRow{col_text(st, 0), col_opt_text(st, 1), col_opt_text(st, 2), col_opt_text(st, 3),
                         col_opt_text(st, 4), col_i64(st, 5), col_i64(st, 6), col_i64(st, 7)}};
    });
}

StoreResult<void> save(Conn& conn, const SeedCacheRow& row) {
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO seed_cache (id, content_sha256, etag, etag_source, source_version, "
            "source_updated_at, node_count, fetched_at, checked_at) "
            "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
            "content_sha256 = excluded.content_sha256, etag = excluded.etag, "
            "etag_source = excluded.etag_source, source_version = excluded.source_version, "
            "source_updated_at = excluded.source_updated_at, node_count = excluded.node_count, "
            "fetched_at = excluded.fetched_at, checked_at = excluded.checked_at");
        st.bind(1, row.content_sha256);
        bind_opt(st, 2, row.etag);
        bind_opt(st, 3, row.etag_source);
        bind_opt(st, 4, row.source_version);
        bind_opt(st, 5, row.source_updated_at);
        st.bind(6, row.node_count);
        st.bind(7, row.fetched_at);
        st.bind(8, row.checked_at);
        st.exec();
        return {};
    });
}

StoreResult<void> touch(Conn& conn, std::int64_t checked_at, const std::optional<std::string>& etag,
                        const std::optional<std::string>& etag_source) {
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(),
                             "UPDATE seed_cache SET checked_at = ?1, etag = COALESCE(?2, etag), "
                             "etag_source = COALESCE(?3, etag_source) WHERE id = 1");
        st.bind(1, checked_at);
        bind_opt(st, 2, etag);
        bind_opt(st, 3, etag_source);
        st.exec();
        return {};
    });
}

}  // namespace tolm::store::seed_cache
