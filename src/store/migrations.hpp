// The schema of tolm.db and the check that rebuilds a database whose schema is not the current one. A
// rebuild keeps no rows: an out-of-date database is emptied and laid out again at version 7.
#pragma once

#include <string_view>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::migrations {

inline constexpr int SCHEMA_VERSION = 7;

// The whole schema script: every table and index, each "IF NOT EXISTS".
extern const std::string_view SCHEMA_SQL;

// Leaves a current database untouched and rebuilds anything else empty at SCHEMA_VERSION.
StoreResult<void> migrate(Conn& conn);
// True when every table the application cannot do without exists.
StoreResult<bool> has_current_schema(Conn& conn);
// True when my_servers has the billing columns.
StoreResult<bool> my_servers_has_required_columns(Conn& conn);
// Drops every table (but SQLite's own) and runs the schema script; the data is gone afterwards.
StoreResult<void> reset_schema(Conn& conn);

}  // namespace tolm::store::migrations
