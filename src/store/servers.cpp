#include "src/store/servers.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::servers {

namespace utf8 = base::utf8;
namespace {

using detail::col_f64;
using detail::col_i64;
using detail::col_opt_text;
using detail::col_text;

constexpr const char* kColumns =
    "id, provider, name, region, plan, state, node_id, hourly_usd, monthly_usd, daily_price_cents, "
    "transfer_gib, "
    "paid_until, billing_state, created_at, updated_at, last_synced_at";

MyServerRow row_to_server(SQLite::Statement& st) {
    return MyServerRow{col_text(st, 0),  col_text(st, 1), col_text(st, 2),     col_text(st, 3),
                       col_text(st, 4),  col_text(st, 5), col_opt_text(st, 6), col_f64(st, 7),
                       col_f64(st, 8),   col_i64(st, 9),  col_i64(st, 10),     col_i64(st, 11),
                       col_text(st, 12), col_i64(st, 13), col_i64(st, 14),     col_i64(st, 15)};
}

}  // namespace

StoreResult<std::optional<MyServerRow>> get(Conn& conn, const std::string& id) {
    return detail::guarded([&]() -> StoreResult<std::optional<MyServerRow>> {
        SQLite::Statement st(conn.db(), fmt::format("SELECT {} FROM my_servers WHERE id = ?1", kColumns));
        st.bind(1, id);
        if (!st.executeStep())
            return std::optional<MyServerRow>{};
        return std::optional<MyServerRow>{row_to_server(st)};
    });
}

StoreResult<std::vector<MyServerRow>> destroyed_with_node(Conn& conn, const std::string& node_id) {
    return detail::guarded([&]() -> StoreResult<std::vector<MyServerRow>> {
        SQLite::Statement st(conn.db(),
                             fmt::format("SELECT {} FROM my_servers WHERE node_id = ?1 AND state = "
                                         "'destroyed'",
                                         kColumns));
        st.bind(1, node_id);
        std::vector<MyServerRow> out;
        while (st.executeStep())
            out.push_back(row_to_server(st));
        return out;
    });
}

StoreResult<std::int64_t> ready_count(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<std::int64_t> {
        SQLite::Statement st(
            conn.db(),
            "SELECT COUNT(*) FROM my_servers WHERE state IN ('active', 'healthy') AND node_id IS "
            "NOT NULL");
        return detail::query_i64(st);
    });
}

namespace {

std::string upsert_sql() {
    return fmt::format(
        "INSERT INTO my_servers ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?15) ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, "
        "name = excluded.name, region = excluded.region, plan = excluded.plan, "
        "state = excluded.state, node_id = COALESCE(excluded.node_id, my_servers.node_id), "
        "hourly_usd = excluded.hourly_usd, monthly_usd = excluded.monthly_usd, "
        "daily_price_cents = excluded.daily_price_cents, transfer_gib = excluded.transfer_gib, "
        "paid_until = excluded.paid_until, billing_state = excluded.billing_state, "
        "created_at = excluded.created_at, updated_at = excluded.updated_at, "
        "last_synced_at = excluded.last_synced_at",
        kColumns);
}

StoreResult<void> run_upsert(SQLite::Statement& st, const ServerInput& in) {
    if (utf8::trim(in.id).empty())
        return base::err(StoreError::invalid("服务器 id 不能为空"));
    return detail::guarded([&]() -> StoreResult<void> {
        st.reset();
        st.clearBindings();
        st.bind(1, in.id);
        st.bind(2, in.provider);
        st.bind(3, in.name);
        st.bind(4, in.region);
        st.bind(5, in.plan);
        st.bind(6, in.state);
        detail::bind_opt(st, 7, in.node_id);
        st.bind(8, in.hourly_usd);
        st.bind(9, in.monthly_usd);
        st.bind(10, in.daily_price_cents);
        st.bind(11, in.transfer_gib);
        st.bind(12, in.paid_until);
        st.bind(13, in.billing_state);
        st.bind(14, in.created_at);
        st.bind(15, now_ms());
        st.exec();
        return {};
    });
}

}  // namespace

StoreResult<MyServerRow> upsert(Conn& conn, const ServerInput& in) {
    auto written = detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(), upsert_sql());
        return run_upsert(st, in);
    });
    if (!written)
        return base::err(written.error());
    auto back = get(conn, in.id);
    if (!back)
        return base::err(back.error());
    if (!*back)
        return base::err(StoreError::not_found(in.id));
    return std::move(**back);
}

struct BatchUpsert::Impl {
    Conn& conn;
    std::optional<SQLite::Statement> statement;
};

BatchUpsert::BatchUpsert(Conn& conn) : impl_(std::make_unique<Impl>(Impl{conn, std::nullopt})) {}

BatchUpsert::~BatchUpsert() = default;

StoreResult<void> BatchUpsert::write(const ServerInput& in) {
    if (!impl_->statement)
        if (auto prepared = detail::guarded([&]() -> StoreResult<void> {
                impl_->statement.emplace(impl_->conn.db(), upsert_sql());
                return {};
            });
            !prepared)
            return prepared;
    return run_upsert(*impl_->statement, in);
}

StoreResult<MirrorSnapshot> mirror_snapshot(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<MirrorSnapshot> {
        MirrorSnapshot out;
        SQLite::Statement states(conn.db(), "SELECT id, state FROM my_servers");
        while (states.executeStep())
            out.states.emplace(col_text(states, 0), col_text(states, 1));
        SQLite::Statement owned(conn.db(), "SELECT source_key, id FROM nodes WHERE source = 'owned'");
        while (owned.executeStep()) {
            out.owned_nodes.emplace(col_text(owned, 0), col_text(owned, 1));
        }
        return out;
    });
}

StoreResult<void> set_node(Conn& conn, const std::string& id, const std::string& node_id) {
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE my_servers SET node_id = ?2, updated_at = ?3, last_synced_at = ?3 WHERE id = ?1");
        st.bind(1, id);
        st.bind(2, node_id);
        st.bind(3, now_ms());
        st.exec();
        return {};
    });
}

StoreResult<std::int64_t> retain_only(Conn& conn, const std::vector<std::string>& ids) {
    return detail::guarded([&]() -> StoreResult<std::int64_t> {
        if (ids.empty())
            return static_cast<std::int64_t>(conn.db().exec("DELETE FROM my_servers"));
        // Only the placeholders are generated; the ids themselves are bound.
        std::string sql = "DELETE FROM my_servers WHERE id NOT IN (";
        for (std::size_t i = 0; i < ids.size(); ++i)
            sql += i == 0 ? "?" : ", ?";
        sql += ")";
        SQLite::Statement st(conn.db(), sql);
        for (std::size_t i = 0; i < ids.size(); ++i)
            st.bind(static_cast<int>(i + 1), ids[i]);
        return static_cast<std::int64_t>(st.exec());
    });
}

StoreResult<bool> remove(Conn& conn, const std::string& id) {
    return detail::guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(), "DELETE FROM my_servers WHERE id = ?1");
        st.bind(1, id);
        return st.exec() > 0;
    });
}

}  // namespace tolm::store::servers
