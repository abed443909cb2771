// Profiles: the configs table.
#include "src/store/configs.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <random>

#include "base/utf8.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::configs {

namespace utf8 = base::utf8;
namespace {

using detail::col_i64;
using detail::col_opt_i64;
using detail::col_opt_text;
using detail::col_text;
using detail::guarded;

// The order is a contract with row_to_config, which reads by position: id is 0, listen_port 6,
// last_used_at 13. A column added or moved here needs the same change there.
constexpr const char* kColumns =
    "id, name, connection_mode, routing_mode, route_targets_json, route_revision, listen_port, dns_json, "
    "tun_excludes_json, current_node_id, is_active, created_at, updated_at, last_used_at";

nlohmann::json default_dns() {
    return nlohmann::json::parse(DEFAULT_DNS_JSON);
}

// Expects a row selected with kColumns. JSON columns that do not parse fall back to an empty list,
// or to the default DNS settings, so one damaged field does not make the whole config unreadable.
// A NULL port, current node or last use stays empty.
Config row_to_config(SQLite::Statement& st) {
    Config c;
    c.id = col_text(st, 0);
    c.name = col_text(st, 1);
    c.connection_mode = col_text(st, 2);
    c.routing_mode = col_text(st, 3);
    c.route_targets = parse_json_field(col_text(st, 4), nlohmann::json::array());
    c.route_revision = col_i64(st, 5);
    if (auto port = col_opt_i64(st, 6))
        c.listen_port = static_cast<std::uint16_t>(*port);
    c.dns = parse_json_field(col_text(st, 7), default_dns());
    c.tun_excludes = parse_json_field(col_text(st, 8), nlohmann::json::array());
    c.current_node_id = col_opt_text(st, 9);
    c.is_active = col_i64(st, 10) == 1;
    c.created_at = col_i64(st, 11);
    c.updated_at = col_i64(st, 12);
    c.last_used_at = col_opt_i64(st, 13);
    return c;
}

// Runs a query that yields at most one config of interest; further rows are not read. `param`
// fills ?1 and is left out for SQL without a placeholder. No row is a success holding an empty
// optional, distinct from a database error.
StoreResult<std::optional<Config>> query_one(Conn& conn, const std::string& sql,
                                             const std::optional<std::string>& param) {
    return guarded([&]() -> StoreResult<std::optional<Config>> {
        SQLite::Statement st(conn.db(), sql);
        if (param)
            st.bind(1, *param);
        if (!st.executeStep())
            return std::optional<Config>{};
        return std::optional<Config>{row_to_config(st)};
    });
}

// Fetches the row again after a write, so callers get what the database holds, including columns
// the statement did not name. It also turns a write that matched no row into NotFound, which
// set_route_targets relies on.
StoreResult<Config> read_back(Conn& conn, const std::string& id) {
    auto got = get(conn, id);
    if (!got)
        return base::err(got.error());
    if (!*got)
        return base::err(StoreError::not_found(id));
    return std::move(**got);
}

StoreResult<void> check_connection_mode(std::string_view mode) {
    if (mode == "system_proxy" || mode == "tun")
        return {};
    return base::err(StoreError::invalid(fmt::format("不支持的连接方式：{}", mode)));
}

StoreResult<void> check_routing_mode(std::string_view mode) {
    if (mode == "direct" || mode == "proxy_all" || mode == "proxy_selected")
        return {};
    return base::err(StoreError::invalid(fmt::format("不支持的分流策略：{}", mode)));
}

// Shared by the check before a write and by map_unique_name after it, so the user reads the same
// message whichever of them notices the clash.
StoreError name_taken() {
    return StoreError::invalid("配置名已存在");
}

}  // namespace

std::string new_config_id() {
    // Each thread seeds its own generator once, so no lock is needed. The number is padded to 16
    // hex digits: 255 would give "cfg_00000000000000ff". Nothing here looks for an existing row
    // with the same id.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("cfg_{:016x}", rng());
}

nlohmann::json parse_json_field(const std::string& text, const nlohmann::json& fallback) {
    // The `false` turns exceptions off, so bad text gives a discarded value instead of a throw.
    // The text "null" is valid JSON and therefore comes back as null, not as the fallback.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    return v.is_discarded() ? fallback : v;
}

StoreResult<std::string> json_text(std::string_view label, const nlohmann::json& value) {
    // dump() throws when a string in the value is not valid UTF-8. Catching it here makes that an
    // Invalid error carrying `label`, so the user can tell which field was at fault.
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::err(StoreError::invalid(fmt::format("{}不是合法 JSON：{}", label, e.what())));
    }
}

// Returns the trimmed name, and callers must store that result rather than their input. Length is
// counted in characters after trimming, so surrounding spaces do not use up the limit.
StoreResult<std::string> validate_name(std::string_view name) {
    std::string_view trimmed = utf8::trim(name);
    if (trimmed.empty())
        return base::err(StoreError::invalid("配置名不能为空"));
    if (utf8::count(trimmed, base::BadUtf8::PerByte) > MAX_NAME_CHARS)
        return base::err(StoreError::invalid("配置名最多 40 个字符"));
    return std::string(trimmed);
}

// No port is accepted in either mode. The "tun" test comes first, so any port given there, even 0,
// gets the message that none is needed. Otherwise only 0 needs rejecting, as the 16-bit type
// already caps the value at 65535.
StoreResult<void> validate_listen_port(std::string_view connection_mode, std::optional<std::uint16_t> port) {
    if (!port)
        return {};
    if (connection_mode == "tun")
        return base::err(StoreError::invalid("接管全部流量不需要代理端口"));
    if (*port == 0)
        return base::err(StoreError::invalid("端口必须在 1-65535 之间"));
    return {};
}

StoreResult<bool> name_exists(Conn& conn, const std::string& name,
                              const std::optional<std::string>& except_id) {
    return guarded([&]() -> StoreResult<bool> {
        // IS NOT compares with NULL as an ordinary value. Without `except_id` the condition
        // becomes "id IS NOT NULL" and excludes no config that has an id; with <> a NULL would
        // match nothing and every name would look free. An update passes its own id so that
        // keeping its name is no clash.
        SQLite::Statement st(conn.db(), "SELECT COUNT(*) FROM configs WHERE name = ?1 AND id IS NOT ?2");
        st.bind(1, name);
        detail::bind_opt(st, 2, except_id);
        return detail::query_i64(st) > 0;
    });
}

StoreResult<bool> is_member(Conn& conn, const std::string& config_id, const std::string& node_id) {
    return guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(),
                             "SELECT COUNT(*) FROM config_nodes WHERE config_id = ?1 AND node_id = ?2");
        st.bind(1, config_id);
        st.bind(2, node_id);
        return detail::query_i64(st) > 0;
    });
}

// create and update send their write errors through here. They look for the name beforehand, but
// another connection can take it between that look and the write, and then the unique index is
// what reports it.
StoreError map_unique_name(StoreError e) {
    // Only the name's own unique index means "taken"; other constraint failures (a dangling current node, a
    // second active row) stay database errors so they are not misreported to the user.
    if (e.kind == StoreErrorKind::Sqlite && e.sqlite_code == SQLITE_CONSTRAINT_UNIQUE &&
        e.message.find("configs.name") != std::string::npos) {
        return name_taken();
    }
    return e;
}

StoreResult<std::optional<Config>> get(Conn& conn, const std::string& id) {
    return query_one(conn, fmt::format("SELECT {} FROM configs WHERE id = ?1", kColumns), id);
}

StoreResult<std::vector<Config>> list(Conn& conn) {
    return guarded([&]() -> StoreResult<std::vector<Config>> {
        // "IS NULL" is 0 for a config that has been used and 1 for one that has not, so used ones
        // come first, latest use on top. With A used at 500, B at 900 and C unused, the order is
        // B, A, C. Unused ones follow by age, oldest first.
        SQLite::Statement st(conn.db(),
                             fmt::format("SELECT {} FROM configs ORDER BY (last_used_at IS NULL) ASC, "
                                         "last_used_at DESC, created_at ASC",
                                         kColumns));
        std::vector<Config> out;
        while (st.executeStep())
            out.push_back(row_to_config(st));
        return out;
    });
}

StoreResult<std::optional<Config>> active(Conn& conn) {
    return query_one(conn, fmt::format("SELECT {} FROM configs WHERE is_active = 1", kColumns), std::nullopt);
}

// The active config if there is one, otherwise the one that list would put first. Empty only when
// the table has no configs.
StoreResult<std::optional<Config>> global(Conn& conn) {
    return query_one(conn,
                     fmt::format("SELECT {} FROM configs ORDER BY is_active DESC, last_used_at IS NULL ASC, "
                                 "last_used_at DESC, created_at ASC LIMIT 1",
                                 kColumns),
                     std::nullopt);
}

// Finds the config global would pick, or creates and activates a default one when the table is
// empty. The flag in the result tells whether this call inserted the row.
StoreResult<EnsuredGlobal> ensure_global(Conn& conn) {
    auto found = global(conn);
    if (!found)
        return base::err(found.error());
    // An existing config is returned as it stands, even if it is not active; activation below
    // concerns the path where none was found.
    if (*found)
        return EnsuredGlobal{std::move(**found), false};

    // Another connection may have added the default name since the lookup. DO NOTHING then leaves
    // its row alone, exec() reports 0 changed rows and `inserted` is false, which is not an error.
    auto inserted = guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO configs (id, name, connection_mode, routing_mode, listen_port, dns_json, "
            "tun_excludes_json, current_node_id, is_active, created_at, updated_at, last_used_at) "
            "VALUES (?1, ?2, ?3, ?4, NULL, ?5, '[]', NULL, 0, ?6, ?6, NULL) "
            "ON CONFLICT(name) DO NOTHING");
        st.bind(1, new_config_id());
        st.bind(2, std::string(DEFAULT_CONFIG_NAME));
        st.bind(3, "system_proxy");
        st.bind(4, "direct");
        st.bind(5, std::string(DEFAULT_DNS_JSON));
        st.bind(6, now_ms());
        return st.exec() > 0;
    });
    if (!inserted)
        return base::err(inserted.error());

    // Looks again instead of assuming the new id, because the row that counts now may be one
    // written by another connection.
    auto again = global(conn);
    if (!again)
        return base::err(again.error());
    if (!*again)
        return base::err(StoreError::not_found(std::string(DEFAULT_CONFIG_NAME)));
    const std::string id = (*again)->id;
    if (!(*again)->is_active) {
        auto r = guarded([&]() -> StoreResult<void> {
            // Activates the row only while no other config is active. The test and the change are
            // one statement, so a config activated elsewhere in the meantime keeps its place and
            // the unique index on active rows is not violated.
            SQLite::Statement st(conn.db(),
                                 "UPDATE configs SET is_active = 1 WHERE id = ?1 AND NOT EXISTS "
                                 "(SELECT 1 FROM configs WHERE is_active = 1 AND id <> ?1)");
            st.bind(1, id);
            st.exec();
            return {};
        });
        if (!r)
            return base::err(r.error());
    }
    auto back = read_back(conn, id);
    if (!back)
        return base::err(back.error());
    return EnsuredGlobal{std::move(*back), *inserted};
}

// Checks everything before writing, so invalid input leaves the table untouched. The caller
// supplies the id. The new config starts inactive, without a current node and unused; the route
// columns are not named in the INSERT and take the schema's defaults.
StoreResult<Config> create(Conn& conn, const NewConfig& input) {
    auto name = validate_name(input.name);
    if (!name)
        return base::err(name.error());
    if (auto r = check_connection_mode(input.connection_mode); !r)
        return base::err(r.error());
    if (auto r = check_routing_mode(input.routing_mode); !r)
        return base::err(r.error());
    if (auto r = validate_listen_port(input.connection_mode, input.listen_port); !r)
        return base::err(r.error());
    auto taken = name_exists(conn, *name, std::nullopt);
    if (!taken)
        return base::err(taken.error());
    if (*taken)
        return base::err(name_taken());

    const std::int64_t now = now_ms();
    auto dns = json_text("DNS", input.dns);
    if (!dns)
        return base::err(dns.error());
    auto excludes = json_text("内网排除", input.tun_excludes);
    if (!excludes)
        return base::err(excludes.error());

    auto written = guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO configs (id, name, connection_mode, routing_mode, listen_port, dns_json, "
            "tun_excludes_json, current_node_id, is_active, created_at, updated_at, last_used_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, 0, ?8, ?8, NULL)");
        st.bind(1, input.id);
        st.bind(2, *name);
        st.bind(3, input.connection_mode);
        st.bind(4, input.routing_mode);
        // bind_opt takes a 64-bit optional, so the 16-bit port is widened first; an empty one is
        // stored as NULL.
        detail::bind_opt(st, 5,
                         input.listen_port ? std::optional<std::int64_t>(*input.listen_port) : std::nullopt);
        st.bind(6, *dns);
        st.bind(7, *excludes);
        st.bind(8, now);
        st.exec();
        return {};
    });
    if (!written)
        return base::err(map_unique_name(written.error()));
    return read_back(conn, input.id);
}

// Merges the patch over the stored config and writes all the editable columns back in one
// statement. Fields the patch lacks keep their stored value. The merged result is what gets
// checked, so a new port is judged against the stored connection mode, which this function does
// not change.
StoreResult<Config> update(Conn& conn, const std::string& id, const ConfigPatch& patch) {
    auto stored = get(conn, id);
    if (!stored)
        return base::err(stored.error());
    if (!*stored)
        return base::err(StoreError::not_found(id));
    // A reference into `stored`, and the DNS and exclude values below may in turn refer into it.
    // `stored` must therefore stay unmoved until they have been turned into text.
    const Config& cur = **stored;

    std::string name = cur.name;
    if (patch.name) {
        auto valid = validate_name(*patch.name);
        if (!valid)
            return base::err(valid.error());
        name = std::move(*valid);
    }
    const std::string routing_mode = patch.routing_mode.value_or(cur.routing_mode);
    const std::optional<std::uint16_t> port = patch.listen_port ? *patch.listen_port : cur.listen_port;
    const nlohmann::json& dns_value = patch.dns ? *patch.dns : cur.dns;
    const nlohmann::json& excludes_value = patch.tun_excludes ? *patch.tun_excludes : cur.tun_excludes;

    if (auto r = check_routing_mode(routing_mode); !r)
        return base::err(r.error());
    if (auto r = validate_listen_port(cur.connection_mode, port); !r)
        return base::err(r.error());
    auto taken = name_exists(conn, name, id);
    if (!taken)
        return base::err(taken.error());
    if (*taken)
        return base::err(name_taken());

    std::optional<std::string> current = cur.current_node_id;
    // Membership is checked only for a node the patch names. A stored current node is carried over
    // without another look, and having no current node needs no check.
    if (patch.current_node_id) {
        current = *patch.current_node_id;
        if (current) {
            auto member = is_member(conn, id, *current);
            if (!member)
                return base::err(member.error());
            if (!*member)
                return base::err(StoreError::invalid("当前节点必须属于这套配置"));
        }
    }

    auto dns = json_text("DNS", dns_value);
    if (!dns)
        return base::err(dns.error());
    auto excludes = json_text("内网排除", excludes_value);
    if (!excludes)
        return base::err(excludes.error());
    const std::int64_t now = now_ms();

    auto written = guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE configs SET name = ?2, routing_mode = ?3, listen_port = ?4, dns_json = ?5, "
            "tun_excludes_json = ?6, current_node_id = ?7, updated_at = ?8 WHERE id = ?1");
        st.bind(1, id);
        st.bind(2, name);
        st.bind(3, routing_mode);
        detail::bind_opt(st, 4, port ? std::optional<std::int64_t>(*port) : std::nullopt);
        st.bind(5, *dns);
        st.bind(6, *excludes);
        detail::bind_opt(st, 7, current);
        st.bind(8, now);
        st.exec();
        return {};
    });
    if (!written)
        return base::err(map_unique_name(written.error()));
    return read_back(conn, id);
}

// The revision goes up by one inside the UPDATE itself, so two writers cannot both read 4 and both
// store 5. It rises with each call that finds its row, even when the targets are the same as
// before.
StoreResult<Config> set_route_targets(Conn& conn, const std::string& id, const nlohmann::json& targets) {
    auto textual = json_text("分流目标", targets);
    if (!textual)
        return base::err(textual.error());
    auto written = guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE configs SET route_targets_json = ?2, route_revision = route_revision + 1, "
            "updated_at = ?3 WHERE id = ?1");
        st.bind(1, id);
        st.bind(2, *textual);
        st.bind(3, now_ms());
        st.exec();
        return {};
    });
    if (!written)
        return base::err(written.error());
    return read_back(conn, id);
}

StoreResult<Config> set_connection_mode(Conn& conn, const std::string& id, const std::string& mode) {
    if (auto r = check_connection_mode(mode); !r)
        return base::err(r.error());
    auto stored = get(conn, id);
    if (!stored)
        return base::err(stored.error());
    if (!*stored)
        return base::err(StoreError::not_found(id));
    // Choosing the mode already in use writes nothing, so updated_at keeps its value.
    if ((*stored)->connection_mode == mode)
        return std::move(**stored);
    // Keeps the rule of validate_listen_port that "tun" has no port: switching from "system_proxy"
    // with port 8080 to "tun" stores NULL. Switching back does not restore 8080, since the number
    // is no longer in the row.
    std::optional<std::int64_t> port;
    if (mode != "tun" && (*stored)->listen_port)
        port = static_cast<std::int64_t>(*(*stored)->listen_port);
    auto written = guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE configs SET connection_mode = ?2, listen_port = ?3, updated_at = ?4 WHERE id = ?1");
        st.bind(1, id);
        st.bind(2, mode);
        detail::bind_opt(st, 3, port);
        st.bind(4, now_ms());
        st.exec();
        return {};
    });
    if (!written)
        return base::err(written.error());
    return read_back(conn, id);
}

StoreResult<void> activate(Conn& conn, const std::string& id) {
    return guarded([&]() -> StoreResult<void> {
        detail::Tx tx(conn);
        // Clear first: the unique index on active rows never allows two, not even inside the transaction.
        conn.db().exec("UPDATE configs SET is_active = 0 WHERE is_active = 1");
        SQLite::Statement st(conn.db(), "UPDATE configs SET is_active = 1 WHERE id = ?1");
        st.bind(1, id);
        // No row changed means the id is unknown. Returning before the commit keeps the clearing
        // above from being committed, so a wrong id does not leave the table without its active
        // config.
        if (st.exec() == 0)
            return base::err(StoreError::not_found(id));
        tx.commit();
        return {};
    });
}

// The time comes from the caller and decides the order in list and global. updated_at is left
// alone, because using a config is not an edit. An unknown id changes nothing and still succeeds.
StoreResult<void> touch_last_used(Conn& conn, const std::string& id, std::int64_t at_ms) {
    return guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(conn.db(), "UPDATE configs SET last_used_at = ?2 WHERE id = ?1");
        st.bind(1, id);
        st.bind(2, at_ms);
        st.exec();
        return {};
    });
}

// False when there was no such config. An active config can be removed too, and no other is
// activated in its place; global then falls back to the most recently used one.
StoreResult<bool> remove(Conn& conn, const std::string& id) {
    return guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(), "DELETE FROM configs WHERE id = ?1");
        st.bind(1, id);
        return st.exec() > 0;
    });
}

}  // namespace tolm::store::configs
