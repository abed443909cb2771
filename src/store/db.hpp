// The handle to the application's SQLite database "tolm.db": exactly one connection behind one mutex,
// shared by reference count for the life of the process and published once in `GLOBAL`. Also the two time
// functions every table module stamps its rows with, and the set-up steps of a database file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store {

class Store {
  public:
    // Opens "tolm.db" in `data_dir` with owner-only files, configures and migrates it and folds older
    // profiles into one. Never fails: any failure is logged and the store runs on an in-memory database.
    // Sets GLOBAL (unless already set) and returns the shared handle.
    static std::shared_ptr<Store> open(const std::filesystem::path& data_dir);
    // The fallible part of `open` (everything but the fall-back and GLOBAL), for callers that want the error.
    static StoreResult<Store> open_file(const std::filesystem::path& data_dir);
    // A fresh, configured and migrated in-memory database; its path is ":memory:".
    static StoreResult<Store> open_in_memory();

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Locks the connection for the caller until the guard is dropped.
    ConnGuard conn() const;
    // The database file, or ":memory:".
    const std::string& path() const;

  private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process-wide store, set once by start-up. Readers that find it empty report the store unavailable.
class GlobalStore {
  public:
    // Returns false (and changes nothing) when a store is already set.
    bool set(std::shared_ptr<Store> store);
    std::shared_ptr<Store> get() const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<Store> store_;
};

extern GlobalStore GLOBAL;

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::int64_t now_ms();
// RFC 3339 UTC with whole seconds and "Z" (the milliseconds floored away). Times outside years 0000 to
// 9999, which RFC 3339 cannot write, give the nearer end (0000-01-01T00:00:00Z or 9999-12-31T23:59:59Z).
std::string iso_from_ms(std::int64_t ms);

// Creates the file owner-only with exclusive creation; an existing file is success and stays as it is.
StoreResult<void> create_database_file(const std::filesystem::path& path);
// Mode 0600 on the database file, then its "-wal" and "-shm" side files; missing files are skipped.
StoreResult<void> restrict_permissions(const std::filesystem::path& path);
// The path with `suffix` appended to its last component: "tolm.db" + "-wal" -> "tolm.db-wal".
std::filesystem::path sidecar(const std::filesystem::path& path, const std::string& suffix);
// Per-connection settings: WAL journal, foreign keys on, 5-second busy time-out.
StoreResult<void> configure(Conn& conn);

}  // namespace tolm::store
