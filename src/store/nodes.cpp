// The node pool, profile membership and free-node exclusions (nodes, config_nodes, seed_node_exclusions).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/pool_count.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::configs {

namespace utf8 = base::utf8;
namespace {

using detail::col_i64;
using detail::col_text;
using detail::guarded;

constexpr const char* kNodeColumns =
    "id, name, server, port, method, password_ref, source, source_key, created_at, updated_at";

Node row_to_node(SQLite::Statement& st) {
    Node n;
    n.id = col_text(st, 0);
    n.name = col_text(st, 1);
    n.server = col_text(st, 2);
    n.port = static_cast<std::uint16_t>(col_i64(st, 3));
    n.method = col_text(st, 4);
    n.password_ref = col_text(st, 5);
    n.source = col_text(st, 6);
    n.source_key = col_text(st, 7);
    n.created_at = col_i64(st, 8);
    n.updated_at = col_i64(st, 9);
    return n;
}

StoreResult<std::vector<Node>> query_nodes(Conn& conn, const std::string& sql,
                                           const std::optional<std::string>& p) {
    return guarded([&]() -> StoreResult<std::vector<Node>> {
        SQLite::Statement st(conn.db(), sql);
        if (p)
            st.bind(1, *p);
        std::vector<Node> out;
        while (st.executeStep())
            out.push_back(row_to_node(st));
        return out;
    });
}

StoreResult<std::vector<std::string>> query_ids(Conn& conn, const char* sql, const std::string& p) {
    return guarded([&]() -> StoreResult<std::vector<std::string>> {
        SQLite::Statement st(conn.db(), sql);
        st.bind(1, p);
        std::vector<std::string> out;
        while (st.executeStep())
            out.push_back(col_text(st, 0));
        return out;
    });
}

bool is_known_source(std::string_view s) {
    return std::find(kNodeSources.begin(), kNodeSources.end(), s) != kNodeSources.end();
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

StoreResult<void> validate_node(const NodeInput& in, std::string& name, std::string& server) {
    auto bad = [](const char* msg) { return base::err(StoreError::invalid(msg)); };
    if (!is_known_source(in.source))
        return base::err(StoreError::invalid(fmt::format("不支持的节点来源：{}", in.source)));
    std::string_view n = utf8::trim(in.name);
    if (n.empty())
        return bad("节点名不能为空");
    if (utf8::count(n, base::BadUtf8::PerByte) > MAX_NODE_NAME_CHARS)
        return base::err(StoreError::invalid(fmt::format("节点名最多 {} 个字符", MAX_NODE_NAME_CHARS)));
    std::string_view s = utf8::trim(in.server);
    if (s.empty() || s.size() > MAX_SERVER_BYTES)
        return bad("服务器地址不合法");
    if (s.find("://") != std::string_view::npos)
        return bad("服务器地址只填主机名或 IP，不要带协议");
    for (std::size_t i = 0; i < s.size();) {
        const auto d = utf8::decode_at(s, i);
        if (!d.valid || utf8::is_whitespace(d.scalar) || d.scalar == '/' || d.scalar == '\\' ||
            is_control(d.scalar))
            return bad("服务器地址包含非法字符");
        i += d.length;
    }
    if (in.port == 0)
        return bad("端口必须在 1-65535 之间");
    if (utf8::trim(in.method).empty())
        return bad("加密方式不能为空");
    if (utf8::trim(in.password_ref).empty())
        return bad("凭据引用不能为空");
    if (utf8::trim(in.source_key).empty())
        return bad("去重键不能为空");
    name = std::string(n);
    server = std::string(s);
    return {};
}

std::int64_t next_position(Conn& conn, const std::string& config_id) {
    SQLite::Statement st(conn.db(),
                         "SELECT COALESCE(MAX(position), -1) + 1 FROM config_nodes WHERE config_id = ?1");
    st.bind(1, config_id);
    return detail::query_i64(st);
}

}  // namespace

StoreError map_node_unique(StoreError e) {
    // Only the (source, source_key) index means "the same node again"; a check or foreign-key failure is a
    // fault elsewhere and stays a database error.
    if (e.kind == StoreErrorKind::Sqlite && e.sqlite_code == SQLITE_CONSTRAINT_UNIQUE &&
        e.message.find("nodes.source") != std::string::npos) {
        return StoreError::invalid("同一来源里已经有相同的节点");
    }
    return e;
}

StoreResult<std::optional<Node>> get_node(Conn& conn, const std::string& id) {
    return guarded([&]() -> StoreResult<std::optional<Node>> {
        SQLite::Statement st(conn.db(), fmt::format("SELECT {} FROM nodes WHERE id = ?1", kNodeColumns));
        st.bind(1, id);
        if (!st.executeStep())
            return std::optional<Node>{};
        return std::optional<Node>{row_to_node(st)};
    });
}

StoreResult<std::optional<Node>> find_node_by_source_key(Conn& conn, const std::string& source,
                                                         const std::string& source_key) {
    return guarded([&]() -> StoreResult<std::optional<Node>> {
        SQLite::Statement st(
            conn.db(),
            fmt::format("SELECT {} FROM nodes WHERE source = ?1 AND source_key = ?2", kNodeColumns));
        st.bind(1, source);
        st.bind(2, source_key);
        if (!st.executeStep())
            return std::optional<Node>{};
        return std::optional<Node>{row_to_node(st)};
    });
}

StoreResult<std::vector<Node>> list_nodes(Conn& conn, const std::string& config_id) {
    return query_nodes(
        conn,
        "SELECT n.id, n.name, n.server, n.port, n.method, n.password_ref, n.source, n.source_key, "
        "n.created_at, n.updated_at FROM nodes n JOIN config_nodes cn ON cn.node_id = n.id "
        "WHERE cn.config_id = ?1 ORDER BY cn.position ASC, n.created_at ASC",
        config_id);
}

StoreResult<std::vector<Node>> list_pool_nodes(Conn& conn) {
    return query_nodes(conn, fmt::format("SELECT {} FROM nodes ORDER BY created_at ASC", kNodeColumns),
                       std::nullopt);
}

StoreResult<std::vector<Node>> list_nodes_by_source(Conn& conn, const std::string& source) {
    return query_nodes(
        conn, fmt::format("SELECT {} FROM nodes WHERE source = ?1 ORDER BY created_at ASC", kNodeColumns),
        source);
}

StoreResult<std::int64_t> node_count(Conn& conn, const std::string& config_id) {
    return guarded([&]() -> StoreResult<std::int64_t> {
        SQLite::Statement st(conn.db(), "SELECT COUNT(*) FROM config_nodes WHERE config_id = ?1");
        st.bind(1, config_id);
        return detail::query_i64(st);
    });
}

StoreResult<std::int64_t> pool_node_count(Conn& conn) {
    return guarded([&]() -> StoreResult<std::int64_t> {
        SQLite::Statement st(conn.db(), "SELECT COUNT(*) FROM nodes");
        return detail::query_i64(st);
    });
}

StoreResult<std::vector<std::string>> missing_nodes(Conn& conn, const std::vector<std::string>& ids) {
    std::vector<std::string> missing;
    for (const std::string& id : ids) {
        auto node = get_node(conn, id);
        if (!node)
            return base::err(node.error());
        if (!*node)
            missing.push_back(id);
    }
    return missing;
}

StoreResult<std::vector<std::string>> config_ids_for_node(Conn& conn, const std::string& node_id) {
    return query_ids(conn, "SELECT DISTINCT config_id FROM config_nodes WHERE node_id = ?1", node_id);
}

StoreResult<std::vector<std::string>> config_ids_with_source(Conn& conn, const std::string& source) {
    return query_ids(conn,
                     "SELECT DISTINCT cn.config_id FROM config_nodes cn JOIN nodes n ON n.id = cn.node_id "
                     "WHERE n.source = ?1",
                     source);
}

StoreResult<Node> upsert_node(Conn& conn, const NodeInput& in) {
    std::string name, server;
    if (auto r = validate_node(in, name, server); !r)
        return base::err(r.error());
    auto written = guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO nodes (id, name, server, port, method, password_ref, source, source_key, "
            "created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) ON CONFLICT(id) DO UPDATE SET "
            "name = excluded.name, server = excluded.server, port = excluded.port, method = excluded.method, "
            "password_ref = excluded.password_ref, source = excluded.source, source_key = "
            "excluded.source_key, "
            "updated_at = excluded.updated_at");
        st.bind(1, in.id);
        st.bind(2, name);
        st.bind(3, server);
        st.bind(4, static_cast<std::int64_t>(in.port));
        st.bind(5, in.method);
        st.bind(6, in.password_ref);
        st.bind(7, in.source);
        st.bind(8, in.source_key);
        st.bind(9, now_ms());
        st.exec();
        return {};
    });
    if (!written)
        return base::err(map_node_unique(written.error()));
    auto back = get_node(conn, in.id);
    if (!back)
        return base::err(back.error());
    if (!*back)
        return base::err(StoreError::not_found(in.id));
    return std::move(**back);
}

StoreResult<bool> rename_node(Conn& conn, const std::string& id, const std::string& name) {
    return guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(), "UPDATE nodes SET name = ?1, updated_at = ?2 WHERE id = ?3");
        st.bind(1, name);
        st.bind(2, now_ms());
        st.bind(3, id);
        return st.exec() > 0;
    });
}

StoreResult<bool> delete_node(Conn& conn, const std::string& id) {
    return guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(), "DELETE FROM nodes WHERE id = ?1");
        st.bind(1, id);
        return st.exec() > 0;
    });
}

StoreResult<bool> remove_node(Conn& conn, const std::string& id) {
    return guarded([&]() -> StoreResult<bool> {
        detail::Tx tx(conn);
        SQLite::Statement members(conn.db(), "DELETE FROM config_nodes WHERE node_id = ?1");
        members.bind(1, id);
        members.exec();
        SQLite::Statement node(conn.db(), "DELETE FROM nodes WHERE id = ?1");
        node.bind(1, id);
        const bool deleted = node.exec() > 0;
        tx.commit();
        return deleted;
    });
}

StoreResult<void> attach_node(Conn& conn, const std::string& config_id, const std::string& node_id) {
    return guarded([&]() -> StoreResult<void> {
        const std::int64_t next = next_position(conn, config_id);
        SQLite::Statement st(conn.db(),
                             "INSERT INTO config_nodes (config_id, node_id, position) VALUES (?1, ?2, ?3) "
                             "ON CONFLICT(config_id, node_id) DO NOTHING");
        st.bind(1, config_id);
        st.bind(2, node_id);
        st.bind(3, next);
        st.exec();
        return {};
    });
}

StoreResult<AttachOutcome> attach_nodes(Conn& conn, const std::string& config_id,
                                        const std::vector<std::string>& node_ids) {
    return guarded([&]() -> StoreResult<AttachOutcome> {
        std::int64_t next = next_position(conn, config_id);
        SQLite::Statement st(conn.db(),
                             "INSERT INTO config_nodes (config_id, node_id, position) VALUES (?1, ?2, ?3) "
                             "ON CONFLICT(config_id, node_id) DO NOTHING");
        AttachOutcome out;
        for (const std::string& id : node_ids) {
            st.reset();
            st.bind(1, config_id);
            st.bind(2, id);
            st.bind(3, next);
            if (st.exec() > 0) {
                out.attached.push_back(id);
                ++next;
            } else {
                out.already_present.push_back(id);
            }
        }
        return out;
    });
}

StoreResult<Config> replace_nodes(Conn& conn, const std::string& config_id,
                                  const std::vector<std::string>& node_ids) {
    auto profile = get(conn, config_id);
    if (!profile)
        return base::err(profile.error());
    if (!*profile)
        return base::err(StoreError::not_found(config_id));
    auto missing = missing_nodes(conn, node_ids);
    if (!missing)
        return base::err(missing.error());
    if (!missing->empty()) {
        std::string joined;
        for (const std::string& id : *missing)
            joined += (joined.empty() ? "" : ",") + id;
        return base::err(StoreError::not_found(joined));
    }
    std::optional<std::string> current;
    const auto& old = (*profile)->current_node_id;
    if (old && std::find(node_ids.begin(), node_ids.end(), *old) != node_ids.end()) {
        current = old;
    } else if (!node_ids.empty()) {
        current = node_ids.front();
    }

    auto written = guarded([&]() -> StoreResult<void> {
        detail::Tx tx(conn);
        SQLite::Statement clear(conn.db(), "DELETE FROM config_nodes WHERE config_id = ?1");
        clear.bind(1, config_id);
        clear.exec();
        SQLite::Statement ins(conn.db(),
                              "INSERT INTO config_nodes (config_id, node_id, position) VALUES (?1, ?2, ?3)");
        std::int64_t pos = 0;
        for (const std::string& id : node_ids) {
            ins.reset();
            ins.bind(1, config_id);
            ins.bind(2, id);
            ins.bind(3, pos++);
            ins.exec();
        }
        SQLite::Statement cur(conn.db(),
                              "UPDATE configs SET current_node_id = ?2, updated_at = ?3 WHERE id = ?1");
        cur.bind(1, config_id);
        detail::bind_opt(cur, 2, current);
        cur.bind(3, now_ms());
        cur.exec();
        tx.commit();
        return {};
    });
    if (!written)
        return base::err(written.error());
    auto back = get(conn, config_id);
    if (!back)
        return base::err(back.error());
    if (!*back)
        return base::err(StoreError::not_found(config_id));
    return std::move(**back);
}

StoreResult<std::set<std::string>> seed_exclusions(Conn& conn) {
    return guarded([&]() -> StoreResult<std::set<std::string>> {
        SQLite::Statement st(conn.db(), "SELECT source_key FROM seed_node_exclusions");
        std::set<std::string> out;
        while (st.executeStep())
            out.insert(col_text(st, 0));
        return out;
    });
}

StoreResult<void> record_seed_exclusion(Conn& conn, const std::string& source_key) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(),
                             "INSERT INTO seed_node_exclusions (source_key, created_at) VALUES (?1, ?2) "
                             "ON CONFLICT(source_key) DO NOTHING");
        st.bind(1, source_key);
        st.bind(2, now_ms());
        st.exec();
        return {};
    });
}

StoreResult<void> remove_seed_exclusion(Conn& conn, const std::string& source_key) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(), "DELETE FROM seed_node_exclusions WHERE source_key = ?1");
        st.bind(1, source_key);
        st.exec();
        return {};
    });
}

}  // namespace tolm::store::configs
