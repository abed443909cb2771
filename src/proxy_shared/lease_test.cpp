/*
 * Exercises the lease, report and lock functions on real files in temporary directories. The file
 * texts are compared literally, because their key order and layout are part of what the two
 * programs share. Lock tests use a second descriptor in this process as well as a separate flock
 * process, since both must find the lock held.
 */
#include "src/proxy_shared/lease.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxy_shared::lease {
namespace {

using namespace std::chrono_literals;

// Keeps only the permission bits, so results compare with plain octal modes. A failed stat fails
// the test and yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

void write_text(const fs::path& p, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the next line reads it.
    std::ofstream(p) << text;
}

std::string read_text(const fs::path& p) {
    return base::read_file(p).value();
}

// `flock -x FILE sleep 30` from util-linux: another process holding the lock.
base::Child hold_lock(const fs::path& file) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    auto child = base::Child::spawn("flock", {"-x", file.string(), "sleep", "30"}, o);
    EXPECT_TRUE(child) << child.error().message();
    // The lock is taken once flock has run sleep: wait until a try fails.
    for (int i = 0; i < 200; ++i) {
        // A probe that wins keeps the lock through the sleep below and drops it at the end of the
        // round; flock waits for it meanwhile. The loop gives up after 200 rounds of 10 ms, about
        // two seconds.
        auto probe = FileLock::try_exclusive(file);
        // Success without a lock is the sign awaited: the child holds it now.
        if (probe && !*probe)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return std::move(*child);
}

TEST(Lease, WrittenPrettyInFieldOrderAndReadBack) {
    testing::TempDir dir;
    // The folder "deep" does not exist yet, so the write must create it, and its mode is checked
    // below.
    const auto path = dir.path() / "deep" / kLeaseFile;
    auto lease = ProxyLease::create("linux", "127.0.0.1:7890",
                                    nlohmann::json::parse(R"({"services":[{"service":"Wi-Fi","http":1}]})"));
    ASSERT_TRUE(write_lease(path, lease));
    const std::string text = read_text(path);
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"lease_id\": \"")) << text;
    // Pins that the text ends with the closing brace and no line feed.
    EXPECT_NE(text.back(), '\n');
    EXPECT_LT(text.find("\"platform\""), text.find("\"owner\""));
    EXPECT_LT(text.find("\"http\""), text.find("\"service\""));  // payload keys sorted
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);

    auto back = read_lease(path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->lease_id, lease.lease_id);
    EXPECT_EQ((*back)->payload, lease.payload);
    EXPECT_EQ((*back)->owner.pid, static_cast<std::uint32_t>(::getpid()));
    // Both times come from a single clock reading, so they can be compared exactly.
    EXPECT_EQ((*back)->owner.started_at, lease.created_at);
    EXPECT_EQ((*back)->owner.exe, fs::read_symlink("/proc/self/exe").string());
}

TEST(Lease, ReaderToleratesUnknownKeysAndRefusesMissingOnes) {
    testing::TempDir dir;
    const auto path = dir.path() / kLeaseFile;
    EXPECT_EQ(read_lease(path).value(), std::nullopt);
    // Holds the edge cases that must still read: an unknown key "later", a null payload and an
    // empty exe.
    const std::string good = R"({"schema":1,"lease_id":"a","platform":"linux","endpoint":"127.0.0.1:1",
        "payload":null,"owner":{"pid":1,"started_at":2,"exe":""},"created_at":2,"later":true})";
    write_text(path, good);
    EXPECT_TRUE(read_lease(path).value());

    // Everything but the owner is there, so the error must name that field.
    write_text(
        path, R"({"schema":1,"lease_id":"a","platform":"linux","endpoint":"e","payload":{},"created_at":2})");
    auto missing = read_lease(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::InvalidData);
    EXPECT_NE(missing.error().display().find("missing field `owner`"), std::string::npos);
    // A lease that does not read stays on disk, unlike a report, which take_report deletes.
    EXPECT_TRUE(fs::exists(path));

    // Text after the closing brace makes the whole file invalid, even though the object before it
    // is good.
    write_text(path, good + " x");
    EXPECT_FALSE(read_lease(path));
}

TEST(Lease, IdsAre32LowerHexDigits) {
    const std::regex hex("[0-9a-f]{32}");
    // About one id in sixteen starts with a zero digit, so 200 rounds would very likely show a
    // missing zero padding as a short id.
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(std::regex_match(new_lease_id(), hex));
    EXPECT_NE(new_lease_id(), new_lease_id());
}

TEST(RecoveryReportFile, TakeReadsOnceAndDeletes) {
    testing::TempDir dir;
    const auto path = dir.path() / kReportFile;
    EXPECT_EQ(take_report(path).value(), std::nullopt);

    auto report = RecoveryReport::create(RecoveryStatus::LeftAlone, "127.0.0.1:7890", "10.0.0.2:3128",
                                         std::nullopt, RecoverySource::Watchdog);
    ASSERT_TRUE(write_report(path, report));
    // Compares the whole text, so a change in key order, indent or the written null shows up here.
    // Only the time is taken from the report.
    EXPECT_EQ(read_text(path),
              "{\n  \"status\": \"left_alone\",\n  \"endpoint\": \"127.0.0.1:7890\",\n"
              "  \"current\": \"10.0.0.2:3128\",\n  \"error\": null,\n  \"at\": " +
                  std::to_string(report.at) + ",\n  \"source\": \"watchdog\"\n}");
    // The defaulted comparison covers every field, the time included.
    EXPECT_EQ(take_report(path).value(), report);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(take_report(path).value(), std::nullopt);

    // Neither "current" nor "error" is present, which must read like two nulls.
    write_text(path, R"({"status":"restored","endpoint":"e","at":5,"source":"signal"})");
    auto minimal = take_report(path).value();
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->current);
    EXPECT_FALSE(minimal->error);
    EXPECT_EQ(minimal->source, RecoverySource::Signal);

    // An unknown status word must fail the record, and the file has to go all the same so that it
    // does not fail again at the next call.
    write_text(path, R"({"status":"vanished","endpoint":"e","at":5,"source":"signal"})");
    auto unknown = take_report(path);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().display().find("unknown variant `vanished`"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
}

TEST(RecoveryReportFile, FrontEndObjectHasSortedKeysAndNulls) {
    RecoveryReport r{RecoveryStatus::Failed, "e", std::nullopt, "why", 7, RecoverySource::Startup};
    // The front end's object is in sorted key order, unlike the file text, which follows the
    // record.
    EXPECT_EQ(r.to_json().dump(),
              R"({"at":7,"current":null,"endpoint":"e","error":"why","source":"startup","status":"failed"})");
}

TEST(AtomicPrivateWrite, ReplacesWithMode0600AndRefusesPathsWithoutParent) {
    testing::TempDir dir;
    const auto path = dir.path() / "state.json";
    // The old file is made readable for others first, so the check below proves that the new mode
    // does not come from the file being replaced.
    write_text(path, "old");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_atomic_private(path, "new"));
    EXPECT_EQ(read_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    // Both have no file name to write to and must be refused with the message, not with a system
    // error.
    for (const char* bad : {"/", ""}) {
        auto r = write_atomic_private(bad, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "path has no parent");
    }
    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(remove_if_exists(dir.path() / "missing"));
}

TEST(LeaseLock, CreatesAPrivateFileAndIsHeldAgainstEveryoneElse) {
    testing::TempDir dir;
    const auto path = dir.path() / "a" / "b" / kLeaseLockFile;
    auto first = FileLock::try_exclusive(path);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(mode_of(path), 0600u);
    // The lock lives in the kernel and not in the content, so the file stays empty.
    EXPECT_EQ(fs::file_size(path), 0u);
    // Even in this process a second open file description does not get it.
    auto second = FileLock::try_exclusive(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // Empties the optional inside the result, which destroys the FileLock and closes its
    // descriptor; the next try must then succeed.
    first->reset();
    EXPECT_TRUE(FileLock::try_exclusive(path).value());
}

TEST(LeaseLock, WaitsForAnotherProcessUntilItsTimeOut) {
    testing::TempDir dir;
    const auto path = dir.path() / kLeaseLockFile;
    base::Child holder = hold_lock(path);

    // Started before the single try as well, so the measured time is at least the 300 ms the
    // waiting call must last.
    auto start = std::chrono::steady_clock::now();
    auto none = FileLock::try_exclusive(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto waited = FileLock::exclusive_with_timeout(path, 300ms);
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // The lock comes as soon as the holder ends.
    std::jthread ender([&] {
        std::this_thread::sleep_for(200ms);
        // The whole group has to end: sleep inherits flock's open descriptor, and the lock stays
        // until the last copy is closed.
        holder.kill_group();
    });
    auto got = FileLock::exclusive_with_timeout(path, 30s);
    // Joined before the assertions, so the thread has finished with the holder when the test can
    // return.
    ender.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace tolm::proxy_shared::lease
