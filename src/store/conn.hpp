// Borrowing the store's one connection. A ConnGuard holds the store lock for as long as it lives; every
// table-module operation takes the guarded `Conn&` as its first argument. Hold a guard for one operation or
// one transaction, never across a network wait or a wait on another task.
//
//   auto guard = store.conn();                          // or store::GLOBAL.get()->conn()
//   auto tx = store::Transaction::begin(*guard);        // several writes that stand or fall together
//   if (!tx) return ...;
//   store::subscriptions::replace_links(*guard, id, links);
//   store::subscriptions::record_success(*guard, ...);
//   tx->commit();                                       // dropped uncommitted: rolled back
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "src/store/error.hpp"

namespace tolm::store {

// The SQLite connection itself; opaque outside the store's own modules.
class Conn;

class ConnGuard {
  public:
    // While it lives, the thread's store errors read the operating system's error of a failed I/O from
    // this connection (StoreError::system_errno).
    ConnGuard(std::unique_lock<std::mutex> lock, Conn& conn);
    // A transaction still open when the guard goes (its owner leaked it) is rolled back here, so that the
    // next borrower never inherits half of someone else's writes.
    ~ConnGuard();
    ConnGuard(ConnGuard&&) noexcept = default;
    ConnGuard& operator=(ConnGuard&&) = delete;
    ConnGuard(const ConnGuard&) = delete;
    ConnGuard& operator=(const ConnGuard&) = delete;

    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }
    Conn& get() const { return *conn_; }

  private:
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
    Conn* outer_ = nullptr;  // the connection the thread had borrowed before this guard
};

// A deferred transaction on a borrowed connection, rolled back when dropped uncommitted. Inside another
// transaction it nests as a savepoint, so the table operations that need atomicity can open one whatever
// their caller has already opened. The connection must outlive it.
class Transaction {
  public:
    static StoreResult<Transaction> begin(Conn& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    StoreResult<void> commit();
    // Undoes everything since begin; a no-op after commit or an earlier rollback.
    void rollback();

  private:
    Transaction(Conn& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
    Conn* conn_;
    std::string name_;
};

}  // namespace tolm::store
