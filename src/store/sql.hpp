// Internal to the store's modules: the connection behind `Conn`, the conversion of SQLite failures into
// StoreError, and typed column readers that refuse a value of the wrong storage type instead of converting
// it. Nothing outside src/store includes this header.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store {

class Conn {
  public:
    explicit Conn(SQLite::Database db) : db_(std::move(db)) {}

    SQLite::Database& db() { return db_; }
    bool in_transaction() const;
    std::string next_savepoint_name() { return "tolm_sp_" + std::to_string(++savepoint_seq_); }

    // The largest chat_messages.created_at known to be stored, so appending a message needs no scan of the
    // whole table. Empty means "not known": the next append reads it from the table. Anything that can make
    // it stale (a rollback, a deleted session, a rebuilt schema) clears it.
    std::optional<std::int64_t> chat_high_water;

  private:
    SQLite::Database db_;
    std::uint64_t savepoint_seq_ = 0;
};

namespace detail {

// Thrown inside a module's body and caught by `guarded`, for failures the store itself detects while
// reading rows (a column of the wrong type).
struct Failure {
    StoreError error;
};

StoreError from_sqlite(const SQLite::Exception& e);

// Runs a body that may throw SQLite::Exception or Failure and turns either into a StoreError result.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception& e) {
        return base::err(from_sqlite(e));
    } catch (Failure& f) {
        return base::err(std::move(f.error));
    }
}

std::string col_text(SQLite::Statement& st, int i);
std::optional<std::string> col_opt_text(SQLite::Statement& st, int i);
std::int64_t col_i64(SQLite::Statement& st, int i);
std::optional<std::int64_t> col_opt_i64(SQLite::Statement& st, int i);
double col_f64(SQLite::Statement& st, int i);

void bind_opt(SQLite::Statement& st, int i, const std::optional<std::string>& v);
void bind_opt(SQLite::Statement& st, int i, const std::optional<std::int64_t>& v);

// One statement that returns a single integer (COUNT, EXISTS, COALESCE(MAX ...)).
inline std::int64_t query_i64(SQLite::Statement& st) {
    if (!st.executeStep())
        throw Failure{StoreError::sqlite("Query returned no rows")};
    return col_i64(st, 0);
}

// A savepoint that throws on failure, for use inside `guarded` bodies; rolled back unless committed.
class Tx {
  public:
    explicit Tx(Conn& conn);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    void commit();

  private:
    Conn& conn_;
    std::string name_;
    bool done_ = false;
};

// Runs ROLLBACK TO and RELEASE of a savepoint, ignoring failures (SQLite may already have rolled the whole
// transaction back on its own).
void rollback_savepoint(Conn& conn, const std::string& name) noexcept;

}  // namespace detail
}  // namespace tolm::store
