/*
 * Brings a database from a bare path to a usable connection, and supplies the clock reading and
 * date text. open_file makes the directory, creates the file, narrows its mode, opens it,
 * configures the connection, migrates the schema and merges the configs, in that order, and
 * returns at the first step that fails. open wraps it: on an error it logs, switches to
 * open_in_memory, and offers whichever store it got to GLOBAL. Callers then reach the connection
 * through conn(), whose guard holds the mutex kept beside the connection in Impl.
 */
#include "src/store/db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "src/store/configs.hpp"
#include "src/store/migrations.hpp"
#include "src/store/sql.hpp"

namespace tolm::store {

GlobalStore GLOBAL;

// Lives on the heap so that moving a Store moves only the pointer: a ConnGuard keeps the addresses
// of mu and conn, and a std::mutex cannot be moved at all. A moved-from Store has no Impl, so
// conn() and path() must not be called on it.
struct Store::Impl {
    Impl(std::string p, SQLite::Database db) : path(std::move(p)), conn(std::move(db)) {}
    std::string path;
    mutable std::mutex mu;
    Conn conn;
};

namespace {

// NOMUTEX turns off SQLite's own locking of the connection, so mu is what keeps two threads from
// using it at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

bool has_nul(const std::filesystem::path& p) {
    return p.native().find('\0') != std::string::npos;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0
    // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that year,
    // which is 1 January 1970.
    z += 719468;
    // An era is 400 years, 146097 days. Division truncates toward zero, so a negative z is first
    // lowered by 146096 to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began the March before, so the civil year is one
    // higher.
    if (m <= 2)
        ++y;
}

// Rounds toward minus infinity, where the built-in division rounds toward zero: -1 ms is second
// -1, not second 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}  // namespace

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string iso_from_ms(std::int64_t ms) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds.
    constexpr std::int64_t kMinSecs = -62167219200;
    constexpr std::int64_t kMaxSecs = 253402300799;
    // A time past either end of the calendar shows as that end: the epoch in place of a far-off paid-up
    // date would read as long expired.
    const std::int64_t secs = std::clamp(floor_div(ms, 1000), kMinSecs, kMaxSecs);
    std::int64_t days = floor_div(secs, 86400);
    // In 0 to 86399 even before 1970, because days was rounded down. For 1714552200 s, days is
    // 19844 and rem 30600, which prints as 08:30:00.
    std::int64_t rem = secs - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, (rem / 60) % 60,
                       rem % 60);
}

std::filesystem::path sidecar(const std::filesystem::path& path, const std::string& suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

StoreResult<void> create_database_file(const std::filesystem::path& path) {
    // A path with a NUL byte would otherwise be cut short by the system call and name another file.
    if (has_nul(path))
        return base::err(StoreError::io(path.string(), std::make_error_code(std::errc::invalid_argument)));
    // Creating the file here, ahead of SQLite, gives it mode 0600 from its first moment instead of
    // one derived from SQLite's defaults.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        if (e == EEXIST)
            return {};
        return base::err(StoreError::io(path.string(), std::error_code(e, std::generic_category())));
    }
    ::close(fd);
    return {};
}

StoreResult<void> restrict_permissions(const std::filesystem::path& path) {
    if (has_nul(path))
        return base::err(StoreError::io(path.string(), std::make_error_code(std::errc::invalid_argument)));
    for (const auto& p : {path, sidecar(path, "-wal"), sidecar(path, "-shm")}) {
        if (::chmod(p.c_str(), 0600) != 0) {
            int e = errno;
            // Before the first open the side files are normally absent, so a missing file is no
            // failure.
            if (e == ENOENT)
                continue;
            return base::err(StoreError::io(p.string(), std::error_code(e, std::generic_category())));
        }
    }
    return {};
}

StoreResult<void> configure(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<void> {
        {
            // An in-memory database answers "memory"; whatever the answer, it is accepted.
            SQLite::Statement st(conn.db(), "PRAGMA journal_mode = WAL");
            st.executeStep();
        }
        conn.db().exec("PRAGMA foreign_keys = ON");
        conn.db().setBusyTimeout(5000);
        return {};
    });
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// Blocks while another guard lives. The mutex is not recursive, so a thread must drop its guard
// before asking for a second one, and the Store must outlive the guard.
ConnGuard Store::conn() const {
    return ConnGuard(std::unique_lock<std::mutex>(impl_->mu), impl_->conn);
}

const std::string& Store::path() const {
    return impl_->path;
}

StoreResult<Store> Store::open_in_memory() {
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(":memory:", SQLite::Database(":memory:", kOpenFlags));
    } catch (const SQLite::Exception& e) {
        return base::err(detail::from_sqlite(e));
    }
    if (auto r = configure(impl->conn); !r)
        return base::err(r.error());
    if (auto r = migrations::migrate(impl->conn); !r)
        return base::err(r.error());
    return Store(std::move(impl));
}

StoreResult<Store> Store::open_file(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / "tolm.db";
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return base::err(StoreError::io(path.parent_path().string(), ec));
    }
    if (auto r = create_database_file(path); !r)
        return base::err(r.error());
    if (auto r = restrict_permissions(path); !r)
        return base::err(r.error());
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(path.string(), SQLite::Database(path.string(), kOpenFlags));
    } catch (const SQLite::Exception& e) {
        return base::err(detail::from_sqlite(e));
    }
    if (auto r = configure(impl->conn); !r)
        return base::err(r.error());
    // Runs before the merge, so that the merge finds the tables in their current form.
    if (auto r = migrations::migrate(impl->conn); !r)
        return base::err(r.error());
    if (auto r = configs::merge_into_global(impl->conn); !r)
        return base::err(r.error());
    Store store(std::move(impl));
    // Write-ahead logging has created the side files by now; they get the same owner-only mode.
    if (auto r = restrict_permissions(path); !r)
        return base::err(r.error());
    return store;
}

std::shared_ptr<Store> Store::open(const std::filesystem::path& data_dir) {
    auto opened = open_file(data_dir);
    std::shared_ptr<Store> store;
    if (opened) {
        store = std::make_shared<Store>(std::move(*opened));
    } else {
        base::log::error("tolm_lib::store", "本地数据库打开失败，改用内存库：{}", opened.error().display());
        auto memory = open_in_memory();
        if (!memory) {
            base::log::error("tolm_lib::store", "内存数据库也打不开");
            // abort runs no destructors or exit handlers, so buffered log lines have to be written
            // out first.
            base::log::flush();
            std::fprintf(stderr, "内存数据库也打不开\n");
            std::abort();
        }
        store = std::make_shared<Store>(std::move(*memory));
    }
    // If GLOBAL already holds a store it keeps that one, and the caller still gets the store
    // opened here.
    GLOBAL.set(store);
    return store;
}

bool GlobalStore::set(std::shared_ptr<Store> store) {
    std::lock_guard<std::mutex> lock(mu_);
    if (store_)
        return false;
    store_ = std::move(store);
    return true;
}

// Returns a copy of the pointer, which keeps the store alive after mu_ is released. mu_ guards the
// pointer alone; the database has its own lock.
std::shared_ptr<Store> GlobalStore::get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return store_;
}

}  // namespace tolm::store
