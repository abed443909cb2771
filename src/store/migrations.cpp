/*
 * Defines the database schema and brings a connection's database to it at start-up or on request.
 * migrate compares user_version with SCHEMA_VERSION, then checks the tables and the billing
 * columns; when all three agree it changes nothing, otherwise it calls reset_schema. That drops
 * the tables in one transaction and creates the new ones in a second, switching foreign keys off
 * and on around the drop. There is no step that carries rows from one version to the next, so a
 * schema change costs the stored data.
 */
#include "src/store/migrations.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "src/store/sql.hpp"

namespace tolm::store::migrations {

// Tables may refer to ones created further down, as configs does to nodes, because SQLite does not
// look up the parent when the child is created. The partial unique index on configs allows many
// inactive profiles but one active. Deleting a profile cascades to its node list, issues and
// layout, while deleting a node only clears the references in configs and my_servers. CHECK (id =
// 1) limits a table to a single row. A CHECK passes on NULL, so listen_port may be unset. IF NOT
// EXISTS leaves an old table as it is, so altered columns need a rebuild.
const std::string_view SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS configs (
    id                 TEXT PRIMARY KEY,
    name               TEXT NOT NULL UNIQUE,
    connection_mode    TEXT NOT NULL CHECK (connection_mode IN ('system_proxy', 'tun')),
    routing_mode       TEXT NOT NULL CHECK (routing_mode IN ('direct', 'proxy_all', 'proxy_selected')),
    route_targets_json TEXT NOT NULL DEFAULT '[]',
    route_revision     INTEGER NOT NULL DEFAULT 0,
    listen_port        INTEGER CHECK (listen_port BETWEEN 1 AND 65535),
    dns_json           TEXT NOT NULL DEFAULT '{"mode":"auto","local":[],"remote":[]}',
    tun_excludes_json  TEXT NOT NULL DEFAULT '[]',
    current_node_id    TEXT REFERENCES nodes (id) ON DELETE SET NULL,
    is_active          INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
    created_at         INTEGER NOT NULL,
    updated_at         INTEGER NOT NULL,
    last_used_at       INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_configs_one_active ON configs (is_active) WHERE is_active = 1;
CREATE INDEX IF NOT EXISTS idx_configs_last_used ON configs (last_used_at DESC);

CREATE TABLE IF NOT EXISTS nodes (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    server       TEXT NOT NULL,
    port         INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
    method       TEXT NOT NULL,
    password_ref TEXT NOT NULL,
    source       TEXT NOT NULL CHECK (source IN ('seed', 'url', 'manual', 'owned', 'community')),
    source_key   TEXT NOT NULL,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_source_key ON nodes (source, source_key);
CREATE INDEX IF NOT EXISTS idx_nodes_server ON nodes (server, port);

CREATE TABLE IF NOT EXISTS my_servers (
    id                TEXT PRIMARY KEY,
    provider          TEXT NOT NULL DEFAULT 'digitalocean',
    name              TEXT NOT NULL,
    region            TEXT NOT NULL,
    plan              TEXT NOT NULL,
    state             TEXT NOT NULL,
    node_id           TEXT REFERENCES nodes (id) ON DELETE SET NULL,
    hourly_usd        REAL NOT NULL,
    monthly_usd       REAL NOT NULL,
    daily_price_cents INTEGER NOT NULL DEFAULT 0,
    transfer_gib      INTEGER NOT NULL DEFAULT 0,
    paid_until        INTEGER NOT NULL DEFAULT 0,
    billing_state     TEXT NOT NULL DEFAULT 'active',
    created_at        INTEGER NOT NULL,
    updated_at        INTEGER NOT NULL,
    last_synced_at    INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_my_servers_created ON my_servers (created_at DESC);

CREATE TABLE IF NOT EXISTS config_nodes (
    config_id TEXT NOT NULL REFERENCES configs (id) ON DELETE CASCADE,
    node_id   TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
    position  INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (config_id, node_id)
);
CREATE INDEX IF NOT EXISTS idx_config_nodes_config ON config_nodes (config_id, position);
CREATE INDEX IF NOT EXISTS idx_config_nodes_node ON config_nodes (node_id);

CREATE TABLE IF NOT EXISTS issues (
    id              TEXT PRIMARY KEY,
    merge_key       TEXT NOT NULL UNIQUE,
    config_id       TEXT REFERENCES configs (id) ON DELETE CASCADE,
    kind            TEXT NOT NULL,
    target          TEXT NOT NULL DEFAULT '',
    severity        TEXT NOT NULL CHECK (severity IN ('P0', 'P1', 'P2')),
    status          TEXT NOT NULL CHECK (status IN ('open', 'handed_off', 'resolved', 'ignored')),
    mode            TEXT NOT NULL CHECK (mode IN ('system_proxy', 'tun')),
    title           TEXT NOT NULL,
    occurrences     INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    first_seen_at   INTEGER NOT NULL,
    last_seen_at    INTEGER NOT NULL,
    evidence_json   TEXT NOT NULL,
    session_id      TEXT REFERENCES chat_sessions (id) ON DELETE SET NULL,
    last_handoff_at INTEGER,
    resolved_at     INTEGER
);
CREATE INDEX IF NOT EXISTS idx_issues_status ON issues (status, severity, last_seen_at DESC);
CREATE INDEX IF NOT EXISTS idx_issues_config ON issues (config_id, status);

CREATE TABLE IF NOT EXISTS layout (
    config_id   TEXT PRIMARY KEY REFERENCES configs (id) ON DELETE CASCADE,
    revision    INTEGER NOT NULL DEFAULT 1,
    layout_json TEXT NOT NULL,
    updated_at  INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS seed_cache (
    id                INTEGER PRIMARY KEY CHECK (id = 1),
    content_sha256    TEXT NOT NULL,
    etag              TEXT,
    etag_source       TEXT,
    source_version    TEXT,
    source_updated_at TEXT,
    node_count        INTEGER NOT NULL,
    fetched_at        INTEGER NOT NULL,
    checked_at        INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS seed_node_exclusions (
    source_key TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS rules_state (
    id              INTEGER PRIMARY KEY CHECK (id = 1),
    active_version  TEXT NOT NULL,
    manifest_sha256 TEXT NOT NULL,
    bundled_version TEXT NOT NULL,
    geosite_tag     TEXT,
    geoip_tag       TEXT,
    item_count      INTEGER NOT NULL,
    total_bytes     INTEGER NOT NULL,
    applied_at      INTEGER NOT NULL,
    checked_at      INTEGER
);

CREATE TABLE IF NOT EXISTS runtime_versions (
    version      TEXT PRIMARY KEY,
    path         TEXT NOT NULL,
    binary_path  TEXT NOT NULL,
    sha256       TEXT NOT NULL,
    state        TEXT NOT NULL CHECK (state IN ('installed', 'standby', 'active', 'quarantined', 'failed')),
    installed_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS proxy_backup (
    id           INTEGER PRIMARY KEY CHECK (id = 1),
    platform     TEXT NOT NULL,
    endpoint     TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at   INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS catalog_cache (
    cache_key   TEXT PRIMARY KEY,
    etag        TEXT,
    body_json   TEXT NOT NULL,
    fetched_at  INTEGER NOT NULL,
    http_status INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_sessions (
    id         TEXT PRIMARY KEY,
    title      TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_messages (
    id         TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES chat_sessions (id) ON DELETE CASCADE,
    role       TEXT NOT NULL,
    content    TEXT NOT NULL,
    tool_json  TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages (session_id, created_at);

CREATE TABLE IF NOT EXISTS tool_calls (
    id          TEXT PRIMARY KEY,
    session_id  TEXT,
    request_id  TEXT,
    tool_name   TEXT NOT NULL,
    args_json   TEXT NOT NULL,
    approved    INTEGER CHECK (approved IN (0, 1, 2)),
    result_json TEXT,
    is_error    INTEGER NOT NULL DEFAULT 0 CHECK (is_error IN (0, 1)),
    created_at  INTEGER NOT NULL,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON tool_calls (session_id, created_at);

CREATE TABLE IF NOT EXISTS subscriptions (
    id              TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    url_ref         TEXT NOT NULL,
    enabled         INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    etag            TEXT,
    last_checked_at INTEGER NOT NULL DEFAULT 0,
    last_success_at INTEGER NOT NULL DEFAULT 0,
    last_result     TEXT NOT NULL DEFAULT 'never'
                    CHECK (last_result IN ('never', 'updated', 'unchanged', 'offline', 'invalid')),
    last_reason     TEXT,
    content_hash    TEXT,
    created_at      INTEGER NOT NULL,
    updated_at      INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS subscription_nodes (
    subscription_id TEXT NOT NULL REFERENCES subscriptions (id) ON DELETE CASCADE,
    node_id         TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
    remote_key      TEXT NOT NULL,
    remote_name     TEXT,
    position        INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (subscription_id, node_id),
    UNIQUE (subscription_id, remote_key)
);
CREATE INDEX IF NOT EXISTS idx_subscription_nodes_node ON subscription_nodes (node_id);
)SQL";

namespace {

// The tables whose absence forces a rebuild even when the version number matches. The names must
// match the schema script, since a name it does not create would make every start rebuild the
// database. The array size must follow the list: spare elements would be null pointers.
constexpr std::array<const char*, 11> kRequiredTables = {
    "configs",    "nodes",         "config_nodes",         "issues",
    "layout",     "seed_cache",    "seed_node_exclusions", "rules_state",
    "my_servers", "subscriptions", "subscription_nodes"};

// Columns of my_servers checked by name, because a database can carry the current version number
// and still have that table without them. They must also exist in the schema script, or each start
// would rebuild.
constexpr std::array<const char*, 4> kBillingColumns = {"daily_price_cents", "transfer_gib", "paid_until",
                                                        "billing_state"};

// Makes a table name usable in DROP TABLE, where SQLite accepts no bound parameter. The name is
// wrapped in double quotes and each quote inside is doubled, so a"b becomes "a""b".
std::string quote_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// Counts how many required names exist as tables. Table names are unique within a database, so the
// count reaches the list's length only when none is missing. Columns are not looked at here.
StoreResult<bool> has_current_schema(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<bool> {
        std::string sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (";
        // Builds one placeholder per name, "?, ?, ?" for three, so the query follows the length of
        // the list.
        for (std::size_t i = 0; i < kRequiredTables.size(); ++i)
            sql += i == 0 ? "?" : ", ?";
        sql += ")";
        SQLite::Statement st(conn.db(), sql);
        // SQLite numbers parameters from 1, hence the shift from the array index.
        for (std::size_t i = 0; i < kRequiredTables.size(); ++i) {
            st.bind(static_cast<int>(i + 1), kRequiredTables[i]);
        }
        return detail::query_i64(st) == static_cast<std::int64_t>(kRequiredTables.size());
    });
}

StoreResult<bool> my_servers_has_required_columns(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<bool> {
        SQLite::Statement st(conn.db(), "PRAGMA table_info(my_servers)");
        std::vector<std::string> columns;
        // Column 1 of each table_info row is the column's name; column 0 is its index.
        while (st.executeStep())
            columns.push_back(st.getColumn(1).getString());
        // The first missing column settles the answer; extra columns do not matter.
        for (const char* want : kBillingColumns) {
            if (std::find(columns.begin(), columns.end(), std::string(want)) == columns.end())
                return false;
        }
        return true;
    });
}

StoreResult<void> reset_schema(Conn& conn) {
    // Stands before the guarded part, so it is cleared even when the rebuild then fails.
    conn.chat_high_water.reset();
    return detail::guarded([&]() -> StoreResult<void> {
        // The names are gathered first and the statement is closed at the end of the block,
        // because SQLite refuses to drop a table while a query on the connection is still being
        // read.
        std::vector<std::string> tables;
        {
            // Names starting with sqlite_ belong to SQLite, which does not allow those tables to
            // be dropped.
            SQLite::Statement st(
                conn.db(),
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
            while (st.executeStep())
                tables.push_back(st.getColumn(0).getString());
        }
        // Foreign keys off while dropping, so the order of the drops does not matter; the pragma only
        // takes effect outside a transaction.
        conn.db().exec("PRAGMA foreign_keys = OFF");
        try {
            detail::Tx tx(conn);
            for (const std::string& t : tables)
                conn.db().exec("DROP TABLE IF EXISTS " + quote_identifier(t) + ";");
            // user_version is part of the transaction, so it drops to 0 together with the tables.
            // If the program stops before the second transaction commits, the next migrate sees 0
            // instead of 7 and rebuilds again.
            conn.db().exec("PRAGMA user_version = 0");
            tx.commit();
        } catch (...) {
            // Never leave the connection without foreign-key enforcement behind a failed rebuild.
            sqlite3_exec(conn.db().getHandle(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
            // Passes the original exception on to the guarded wrapper.
            throw;
        }
        conn.db().exec("PRAGMA foreign_keys = ON");
        {
            // Tables and version number are committed together, so the current number is not
            // recorded for a half-built schema.
            detail::Tx tx(conn);
            // The script holds many statements, which exec runs one after another; a prepared
            // statement would take only the first.
            conn.db().exec(std::string(SCHEMA_SQL));
            conn.db().exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
            tx.commit();
        }
        return {};
    });
}

// Decides between leaving the database alone and rebuilding it. A new file reports user_version 0
// and so takes the rebuild path, which is also how the tables are first created. The version must
// be equal, not merely high enough: both 6 and 8 lead to a rebuild when the current one is 7.
StoreResult<void> migrate(Conn& conn) {
    auto version = detail::guarded([&]() -> StoreResult<std::int64_t> {
        SQLite::Statement st(conn.db(), "PRAGMA user_version");
        return detail::query_i64(st);
    });
    // A failed read is returned as an error and does not count as a mismatch; otherwise a passing
    // database error would wipe the data. The same holds for the two checks below.
    if (!version)
        return base::err(version.error());
    if (*version == SCHEMA_VERSION) {
        auto tables = has_current_schema(conn);
        if (!tables)
            return base::err(tables.error());
        // The columns are examined only once the tables are known to exist. If either check
        // answers false, control falls through to the rebuild.
        if (*tables) {
            auto columns = my_servers_has_required_columns(conn);
            if (!columns)
                return base::err(columns.error());
            if (*columns)
                return {};
        }
    }
    // Reached on another version number, a missing table or a missing billing column.
    return reset_schema(conn);
}

}  // namespace tolm::store::migrations
