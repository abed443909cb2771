/*
 * Turns SQLite failures into StoreError values, reads columns with strict type checks, and
 * brackets work in savepoints that undo themselves unless committed. ConnGuard records the lent
 * connection in a thread-local, and from_sqlite later asks that connection for the system error,
 * since the exception carries no handle. Tx reports failure by throwing, for bodies run under
 * guarded, while Transaction returns results. Both end an abandoned savepoint through
 * rollback_savepoint, which also clears the cached chat high-water mark.
 */
#include "src/store/sql.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tolm::store {

// SQLite switches autocommit off while a transaction is open, and an outermost SAVEPOINT counts as
// one just as BEGIN does.
bool Conn::in_transaction() const {
    return sqlite3_get_autocommit(db_.getHandle()) == 0;
}

namespace detail {
namespace {

// The connection the thread borrowed last (ConnGuard): SQLite keeps the system's error of its last failed
// I/O there.
thread_local Conn* borrowed = nullptr;

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        case SQLITE_NULL:
            return "Null";
    }
    return "Unknown";
}

[[noreturn]] void wrong_type(SQLite::Statement& st, int i, int type) {
    throw Failure{StoreError::sqlite(
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), i, st.getColumnName(i)),
        SQLITE_MISMATCH)};
}

}  // namespace

StoreError from_sqlite(const SQLite::Exception& e) {
    // Only an I/O failure is this statement's own: the connection remembers the last failed system call
    // whenever it was.
    const int code = e.getExtendedErrorCode();
    // The low byte of an extended code is the primary code: SQLITE_IOERR_FSYNC is 1034, and 1034 &
    // 0xff gives 10, SQLITE_IOERR.
    const bool io = (code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_FULL;
    const int system_errno = io && borrowed ? sqlite3_system_errno(borrowed->db().getHandle()) : 0;
    return StoreError::sqlite(e.what(), code, system_errno);
}

// The type is checked before the value is read, because SQLite's text accessor would convert a
// number silently. NULL is refused too; col_opt_text is the reader that accepts it.
std::string col_text(SQLite::Statement& st, int i) {
    SQLite::Column c = st.getColumn(i);
    if (c.getType() != SQLITE_TEXT)
        wrong_type(st, i, c.getType());
    return c.getString();
}

std::optional<std::string> col_opt_text(SQLite::Statement& st, int i) {
    SQLite::Column c = st.getColumn(i);
    if (c.getType() == SQLITE_NULL)
        return std::nullopt;
    if (c.getType() != SQLITE_TEXT)
        wrong_type(st, i, c.getType());
    return c.getString();
}

std::int64_t col_i64(SQLite::Statement& st, int i) {
    SQLite::Column c = st.getColumn(i);
    if (c.getType() != SQLITE_INTEGER)
        wrong_type(st, i, c.getType());
    return c.getInt64();
}

std::optional<std::int64_t> col_opt_i64(SQLite::Statement& st, int i) {
    SQLite::Column c = st.getColumn(i);
    if (c.getType() == SQLITE_NULL)
        return std::nullopt;
    if (c.getType() != SQLITE_INTEGER)
        wrong_type(st, i, c.getType());
    return c.getInt64();
}

double col_f64(SQLite::Statement& st, int i) {
    SQLite::Column c = st.getColumn(i);
    if (c.getType() == SQLITE_FLOAT)
        return c.getDouble();
    // SQLite may hold a whole number as an integer, so 2 is accepted and read as 2.0. Integers
    // beyond 2^53 can lose their low digits here.
    if (c.getType() == SQLITE_INTEGER)
        return static_cast<double>(c.getInt64());
    wrong_type(st, i, c.getType());
}

void bind_opt(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
    if (v) {
        st.bind(i, *v);
    } else {
        // Binding the index alone stores NULL. It has to be done explicitly on a reused statement,
        // because a reset keeps the earlier bindings.
        st.bind(i);
    }
}

void bind_opt(SQLite::Statement& st, int i, const std::optional<std::int64_t>& v) {
    if (v) {
        st.bind(i, *v);
    } else {
        st.bind(i);
    }
}

void rollback_savepoint(Conn& conn, const std::string& name) noexcept {
    // Both may fail when SQLite has already rolled the whole transaction back (SQLITE_FULL, an interrupted
    // statement): there is nothing left to undo then.
    sqlite3* h = conn.db().getHandle();
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
    // remove it. In the opposite order RELEASE would keep the changes.
    sqlite3_exec(h, ("ROLLBACK TO \"" + name + "\"").c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(h, ("RELEASE \"" + name + "\"").c_str(), nullptr, nullptr, nullptr);
    conn.chat_high_water.reset();
}

// If SAVEPOINT throws, the object was not constructed and its destructor does not run, so no
// rollback is tried for a savepoint that was not opened.
Tx::Tx(Conn& conn) : conn_(conn), name_(conn.next_savepoint_name()) {
    // Outside a transaction SAVEPOINT opens a deferred one, inside it nests.
    conn_.db().exec("SAVEPOINT \"" + name_ + "\"");
}

Tx::~Tx() {
    if (!done_)
        rollback_savepoint(conn_, name_);
}

void Tx::commit() {
    conn_.db().exec("RELEASE \"" + name_ + "\"");
    // Set only after RELEASE succeeds: if that throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace detail

ConnGuard::ConnGuard(std::unique_lock<std::mutex> lock, Conn& conn)
    : lock_(std::move(lock)), conn_(&conn), outer_(detail::borrowed) {
    detail::borrowed = conn_;
}

ConnGuard::~ConnGuard() {
    if (conn_ == nullptr || !lock_.owns_lock())
        return;  // moved from
    // Undoes whatever the borrower left open, before the next one gets the connection. The lock is
    // still held here, as members are destroyed after this body.
    if (conn_->in_transaction()) {
        sqlite3_exec(conn_->db().getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
        conn_->chat_high_water.reset();
    }
    if (detail::borrowed == conn_)
        detail::borrowed = outer_;
}

StoreResult<Transaction> Transaction::begin(Conn& conn) {
    std::string name = conn.next_savepoint_name();
    try {
        conn.db().exec("SAVEPOINT \"" + name + "\"");
    } catch (const SQLite::Exception& e) {
        return base::err(detail::from_sqlite(e));
    }
    return Transaction(conn, std::move(name));
}

// Emptying the source's pointer leaves one owner of the savepoint, so the moved-from destructor
// does nothing.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}

Transaction::~Transaction() {
    rollback();
}

StoreResult<void> Transaction::commit() {
    if (conn_ == nullptr)
        return base::err(StoreError::sqlite("transaction already finished"));
    try {
        conn_->db().exec("RELEASE \"" + name_ + "\"");
    } catch (const SQLite::Exception& e) {
        // A failed commit leaves nothing half-written behind: undo and report.
        rollback();
        return base::err(detail::from_sqlite(e));
    }
    conn_ = nullptr;
    return {};
}

// A null conn_ marks a finished transaction, which makes a second call, or the destructor after
// commit, a no-op.
void Transaction::rollback() {
    if (conn_ == nullptr)
        return;
    detail::rollback_savepoint(*conn_, name_);
    conn_ = nullptr;
}

}  // namespace tolm::store
