/*
 * Exercises opening, rebuilding and falling back, along with file modes, time text, error text,
 * the global slot and transactions. Tests that need a file work in a temporary directory and often
 * open it twice, closing the first store by ending its scope, so that the second open sees what
 * really reached the disk. Several look at the file through the sqlite3 tool, a separate process,
 * rather than through the store's own connection. The others use a store in memory.
 */
#include "src/store/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "src/store/chat.hpp"
#include "src/store/configs.hpp"
#include "src/store/db_test_support.hpp"
#include "src/store/migrations.hpp"
#include "src/store/settings.hpp"
#include "testing/private_network.hpp"
#include "testing/small_disk.hpp"
#include "testing/temp_home.hpp"

namespace tolm::store {
namespace {

namespace fs = std::filesystem;
using test::exec;
using test::scalar;
using test::sqlite3_cli;

// Must stay in the order of the query in table_list, which sorts by byte value: config_nodes comes
// before configs because '_' sorts before 's'. A table added to the schema has to be put at its
// sorted place here, with a space between the joined literals.
const char* const kAllTables =
    "catalog_cache chat_messages chat_sessions config_nodes configs issues layout my_servers nodes "
    "proxy_backup "
    "rules_state runtime_versions seed_cache seed_node_exclusions settings subscription_nodes subscriptions "
    "tool_calls";

// Gives 0 when the file cannot be examined, which no expected mode equals, so a missing file fails
// the comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

// Leaves out SQLite's internal tables, whose names begin with sqlite_. The inner query sorts the
// names before they are joined, and the newline the tool prints at the end is removed so that the
// result compares equal to kAllTables.
std::string table_list(const fs::path& db) {
    std::string out = sqlite3_cli(db,
                                  "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                                  "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(StoreOpen, FreshDirectoryGetsOwnerOnlyFilesAndTheWholeSchema) {
    testing::TempHome home;
    // Neither level exists yet, so open_file has to create both.
    const fs::path dir = home.path() / ".tolm" / "nested";
    auto store = Store::open_file(dir);
    ASSERT_TRUE(store.ok()) << store.error().display();
    const fs::path db = dir / "tolm.db";
    EXPECT_EQ(store->path(), db.string());

    // The store has to be open while this runs: SQLite normally deletes the side files when the
    // last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path p = sidecar(db, suffix);
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(mode_of(p), 0600u) << p;
    }
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version"), "7\n");
    EXPECT_EQ(table_list(db), kAllTables);
    // WAL mode is recorded in the file itself, so the tool's own connection reports it too.
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA journal_mode"), "wal\n");
}

TEST(StoreOpen, ReopeningACurrentDatabaseKeepsItsRows) {
    testing::TempDir dir;
    {
        auto store = Store::open_file(dir.path());
        ASSERT_TRUE(store.ok());
        // Declared after the store and therefore destroyed first, which unlocks the mutex before
        // the store that owns it goes away.
        auto guard = store->conn();
        ASSERT_TRUE(settings::set(*guard, "k", "v").ok());
    }
    auto store = Store::open_file(dir.path());
    ASSERT_TRUE(store.ok());
    auto guard = store->conn();
    EXPECT_EQ(settings::get(*guard, "k").value(), std::optional<std::string>("v"));
}

// The data directory on a small file system filled to the last byte: a write that needs room fails as the
// disk being full (SQLite's and a file's alike), takes nothing of what was stored with it and leaves nothing
// half-written; with the room back the same write goes through, and the file reopens whole.
TEST(StoreOnAFullDisk, AWriteWithoutRoomFailsAsDiskFullAndWhatWasStoredStaysWhole) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file system of the test's own needs root";
    // Outside the private environment the test hands over to the helper and returns; the body
    // below runs only where this check finds itself inside.
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network();
        return;
    }
    testing::TempDir dir;
    // 4 << 20 is 4194304 and big is 512 << 10, or 524288 characters, so one copy takes an eighth
    // of that size: too much once the disk is filled, but no trouble when the room is back.
    testing::SmallDisk disk(dir.path(), 4 << 20);
    const std::string big(512 << 10, 'a');  // more than the write-ahead log has room for
    {
        auto store = Store::open_file(dir.path());
        ASSERT_TRUE(store.ok()) << store.error().display();
        auto guard = store->conn();
        // These small writes come before the disk is filled, so that there is something stored for
        // the failed writes to damage.
        ASSERT_TRUE(settings::set(*guard, "k", "v").ok());
        ASSERT_TRUE(chat::append_message(*guard, "m1", "s", "user", "before", std::nullopt).ok());
        ASSERT_TRUE(base::write_file_atomic(dir.path() / "secrets.enc", "kept").ok());

        disk.fill();
        auto full = chat::append_message(*guard, "m2", "s", "assistant", big, std::nullopt);
        ASSERT_FALSE(full.ok());
        EXPECT_TRUE(full.error().disk_full()) << full.error().debug();
        auto file = base::write_file_atomic(dir.path() / "secrets.enc", big);
        ASSERT_FALSE(file.ok());
        EXPECT_TRUE(base::is_disk_full(file.error().code)) << file.error().code.message();
        // The failed replacement must leave the old content in place, neither emptied nor cut
        // short.
        EXPECT_EQ(base::read_file(dir.path() / "secrets.enc").value_or(""), "kept");
        // A failure that is no want of room says nothing of the disk.
        auto duplicate = chat::append_message(*guard, "m1", "s", "user", "again", std::nullopt);
        // The disk is still full here, yet the repeated id m1 is what fails, so disk_full() must
        // follow the cause of the error and not the state of the disk.
        ASSERT_FALSE(duplicate.ok());
        EXPECT_FALSE(duplicate.error().disk_full()) << duplicate.error().debug();

        disk.free();
        // Uses the same connection as the failed write, which shows that the failure left no
        // transaction open or other lasting harm.
        EXPECT_TRUE(chat::append_message(*guard, "m3", "s", "assistant", big, std::nullopt).ok());
    }
    auto store = Store::open_file(dir.path());
    ASSERT_TRUE(store.ok()) << store.error().display();
    auto guard = store->conn();
    EXPECT_EQ(test::text(*guard, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(settings::get(*guard, "k").value(), std::optional<std::string>("v"));
    const auto messages = chat::messages(*guard, "s").value();
    // Only m1 and m3 remain: m2 failed for want of room and the second m1 was refused.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "before");
    EXPECT_EQ(messages[1].id, "m3");
    EXPECT_EQ(messages[1].content.size(), big.size());
}

// Each fixture damages an otherwise current database; every one must come back empty with the full schema.
TEST(StoreOpen, OutOfDateSchemasAreRebuiltEmpty) {
    struct Case {
        const char* name;
        const char* damage;
    };
    // The second and third cases leave user_version at 7, so the version number alone cannot
    // reveal them and the tables and columns must be checked. The last has a table named we"ird,
    // which can be dropped only if its name is quoted with the inner quote doubled.
    const Case cases[] = {
        {"version 6", "PRAGMA user_version = 6;"},
        {"no subscription_nodes", "DROP TABLE subscription_nodes;"},
        {"my_servers without paid_until", "ALTER TABLE my_servers DROP COLUMN paid_until;"},
        {"extra tables",
         "CREATE TABLE \"we\"\"ird\" (x); CREATE TABLE leftovers (y); PRAGMA user_version = 3;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path db = dir.path() / "tolm.db";
        {
            auto store = Store::open_file(dir.path());
            ASSERT_TRUE(store.ok());
            auto guard = store->conn();
            // Rows in two tables make a rebuild visible: they would still be counted below if the
            // old tables had been kept.
            exec(*guard, "INSERT INTO settings (key, value) VALUES ('proxy_port', '1080')");
            exec(*guard, "INSERT INTO chat_sessions (id, title, created_at) VALUES ('s', 't', 1)");
        }
        // Runs after the scope above has closed the store, so the tool has the file to itself.
        sqlite3_cli(db, c.damage);
        auto store = Store::open_file(dir.path());
        ASSERT_TRUE(store.ok()) << store.error().display();
        auto guard = store->conn();
        EXPECT_EQ(scalar(*guard, "SELECT COUNT(*) FROM settings"), 0);
        EXPECT_EQ(scalar(*guard, "SELECT COUNT(*) FROM chat_sessions"), 0);
        EXPECT_EQ(scalar(*guard, "PRAGMA user_version"), 7);
        // An exact match also shows that the extra tables are gone, not just that the expected
        // ones exist.
        EXPECT_EQ(table_list(db), kAllTables);
    }
}

TEST(StoreOpen, RebuildKeepsSqliteInternalTables) {
    auto store = test::memory_store();
    auto guard = store.conn();
    // AUTOINCREMENT makes SQLite create sqlite_sequence, which must survive the drop loop.
    exec(*guard, "CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
    exec(*guard, "INSERT INTO counter (v) VALUES ('a')");
    ASSERT_TRUE(migrations::reset_schema(*guard).ok());
    EXPECT_EQ(scalar(*guard, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'counter'"), 0);
    EXPECT_EQ(scalar(*guard, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), 1);
    // A schema reset must leave foreign keys enforced on the connection, whatever it does while
    // dropping tables.
    EXPECT_EQ(scalar(*guard, "PRAGMA foreign_keys"), 1);
}

TEST(StoreOpen, UnusableDirectoryFallsBackToMemoryAndLogs) {
    testing::TempDir dir;
    // A regular file where a directory is needed makes creation fail for root as well, which a
    // directory without write permission would not.
    const fs::path blocker = dir.path() / "file";
    std::ofstream(blocker) << "not a directory";
    base::log::ScopedCapture capture;
    auto failed = Store::open_file(blocker / "data");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, StoreErrorKind::Io);
    // The path is the directory and not tolm.db inside it, because making the directory is the
    // step that fails.
    EXPECT_EQ(failed.error().path, (blocker / "data").string());

    // This also offers the store to GLOBAL, which keeps it for the rest of the process if it was
    // still empty.
    auto store = Store::open(blocker / "data");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->path(), ":memory:");
    EXPECT_TRUE(capture.contains("本地数据库打开失败，改用内存库：io error at "));
    auto guard = store->conn();
    ASSERT_TRUE(settings::set(*guard, "k", "v").ok());
    EXPECT_EQ(settings::get(*guard, "k").value(), std::optional<std::string>("v"));
}

TEST(StoreOpen, FailedMergeLeavesTheFileAsItWas) {
    testing::TempDir dir;
    const fs::path db = dir.path() / "tolm.db";
    // The temporary result closes the database at the end of the statement, leaving a migrated
    // file for the tool to fill.
    ASSERT_TRUE(Store::open_file(dir.path()).ok());
    // Two profiles to fold, and an issue whose kind is a blob: reading it fails half-way through the merge.
    sqlite3_cli(
        db,
        "INSERT INTO configs (id, name, connection_mode, routing_mode, created_at, updated_at, is_active) "
        "VALUES ('a', 'A', 'tun', 'direct', 1, 1, 1), ('b', 'B', 'tun', 'direct', 2, 2, 0);"
        "INSERT INTO issues (id, merge_key, config_id, kind, severity, status, mode, title, first_seen_at, "
        "last_seen_at, evidence_json) VALUES ('i', 'k', 'b', X'01', 'P0', 'open', 'tun', 't', 1, 1, '{}');");
    auto failed = Store::open_file(dir.path());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, StoreErrorKind::Sqlite);
    // Both profiles and the issue must still be there, so the merge has to undo whatever it did
    // before it reached the unreadable row.
    EXPECT_EQ(sqlite3_cli(db, "SELECT id FROM configs ORDER BY id"), "a\nb\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT COUNT(*) FROM issues"), "1\n");
}

TEST(StoreOpen, NulInPathIsRefusedWithoutTouchingAnotherFile) {
    testing::TempDir dir;
    // The length 3 is given because a string built from the literal alone would end at the NUL and
    // hold just "a".
    const fs::path p = dir.path() / std::string("a\0b", 3);
    auto r = create_database_file(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(StoreFiles, CreateAndRestrict) {
    testing::TempDir dir;
    const fs::path db = dir.path() / "x.db";
    std::ofstream(db) << "existing";
    ::chmod(db.c_str(), 0644);
    // The file exists already, so this must succeed without emptying it. The mode stays 0644 until
    // restrict_permissions narrows it.
    ASSERT_TRUE(create_database_file(db).ok());
    std::ifstream in(db);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "existing");
    // Side files missing: not an error.
    ASSERT_TRUE(restrict_permissions(db).ok());
    EXPECT_EQ(mode_of(db), 0600u);

    // Missing directories are not created at this level; open_file makes them beforehand.
    auto missing_dir = create_database_file(dir.path() / "no" / "x.db");
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error().path, (dir.path() / "no" / "x.db").string());
    EXPECT_EQ(sidecar("/d/tolm.db", "-wal"), fs::path("/d/tolm.db-wal"));
}

TEST(StoreTime, IsoFromMs) {
    // The cases cover rounding down on both sides of 1970, the leap day of 2000 (a century year
    // divisible by 400), and both ends of the calendar. -62167219200001 rounds down to one second
    // before year 0000 and is brought back to its start; the two INT64 limits show that extreme
    // input does not overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1500, "1970-01-01T00:00:01Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1714552200000, "2024-05-01T08:30:00Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "9999-12-31T23:59:59Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, "0000-01-01T00:00:00Z"},
        {INT64_MIN, "0000-01-01T00:00:00Z"},
        {INT64_MAX, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [ms, want] : cases)
        EXPECT_EQ(iso_from_ms(ms), want) << ms;
    // 1700000000000 falls in November 2023, so the machine's clock must be later than that.
    EXPECT_GT(now_ms(), 1700000000000);
}

TEST(StoreError, DisplayTexts) {
    EXPECT_EQ(StoreError::sqlite("no such table: x").display(), "sqlite error: no such table: x");
    // Quotes and the newline in the path come out escaped, which keeps the message on one line.
    EXPECT_EQ(StoreError::io("/a \"b\"\n", std::make_error_code(std::errc::permission_denied)).display(),
              "io error at \"/a \\\"b\\\"\\n\": Permission denied");
    EXPECT_EQ(StoreError::invalid("配置名不能为空").display(), "数据不合法：配置名不能为空");
    EXPECT_EQ(StoreError::not_found("cfg_1").display(), "找不到记录：cfg_1");
    // rfind with position 0 matches only at the very start, so this checks the prefix and leaves
    // the system's wording open.
    EXPECT_EQ(StoreError::io("/p", std::make_error_code(std::errc::io_error)).debug().rfind("Io { path: ", 0),
              0u);
}

TEST(GlobalStore, SecondSetKeepsTheFirst) {
    // A slot of its own keeps the test independent of GLOBAL, which other tests may have set.
    GlobalStore slot;
    EXPECT_EQ(slot.get(), nullptr);
    auto first = std::make_shared<Store>(test::memory_store());
    auto second = std::make_shared<Store>(test::memory_store());
    EXPECT_TRUE(slot.set(first));
    EXPECT_FALSE(slot.set(second));
    EXPECT_EQ(slot.get(), first);
}

TEST(Transactions, NestedRollbackAndLeakedTransactions) {
    auto store = test::memory_store();
    {
        auto guard = store.conn();
        auto outer = Transaction::begin(*guard);
        ASSERT_TRUE(outer.ok());
        ASSERT_TRUE(settings::set(*guard, "a", "1").ok());
        {
            // Opened inside outer, this is a savepoint: dropping it undoes "b" and leaves "a" for
            // outer to commit.
            auto inner = Transaction::begin(*guard);
            ASSERT_TRUE(inner.ok());
            ASSERT_TRUE(settings::set(*guard, "b", "2").ok());
            // dropped: only "b" goes
        }
        ASSERT_TRUE(outer->commit().ok());
        EXPECT_TRUE(settings::get(*guard, "a").value().has_value());
        EXPECT_FALSE(settings::get(*guard, "b").value().has_value());
    }
    // Declared outside the block so that it outlives the guard.
    std::optional<Transaction> leaked;
    {
        // A transaction that outlives its guard is rolled back when the guard goes.
        auto guard = store.conn();
        auto tx = Transaction::begin(*guard);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(settings::set(*guard, "c", "3").ok());
        // tx is now moved from and is destroyed before the guard, so its destructor must not roll
        // anything back; the guard's destructor does that.
        leaked.emplace(std::move(*tx));
    }
    auto guard = store.conn();
    EXPECT_FALSE(settings::get(*guard, "c").value().has_value());
    // The destructor runs after its transaction has already been ended, and must leave the
    // connection able to begin a new one.
    leaked.reset();
    auto tx = Transaction::begin(*guard);
    ASSERT_TRUE(tx.ok()) << tx.error().display();
}

}  // namespace
}  // namespace tolm::store
