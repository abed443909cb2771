/*
 * Exercises the file helpers on real temporary directories, mostly through the real system calls.
 * For failures that a healthy disk will not produce, a FailingFileCalls double is put in place by
 * ScopedFileCalls; it can fail a chosen call, cut writes short and count calls. After each atomic
 * write the tests look at the content, the error or the number of directory entries, since a
 * leftover temporary file shows up only there.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/fs_test_support.hpp"
#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

namespace fs = std::filesystem;
using Call = FailingFileCalls::Call;

TEST(Fsync, FilesAndDirectories) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "f.txt";
    std::ofstream(file) << "data";
    EXPECT_TRUE(fsync_file(file).ok());
    EXPECT_TRUE(fsync_dir(dir.path()).ok());
    EXPECT_TRUE(fsync_file_and_dir(file).ok());

    const auto missing = fsync_file(dir.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    const auto not_dir = fsync_dir(file);
    ASSERT_FALSE(not_dir.ok());
    EXPECT_EQ(not_dir.error(), std::errc::not_a_directory);
}

TEST(ReadFile, WholeContentOrTheSystemError) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "big.bin";
    // Larger than the 65536-byte buffer of read_file: three full buffers make 196608 bytes and
    // 3392 remain, so the result has to be joined from several reads.
    std::string content(200000, '\0');
    // 7 and 256 share no factor, so any 256 neighbouring bytes hold each byte value once, zero and
    // line feed included.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary) << content;
    auto read = read_file(file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, content);

    EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
    // Opening a directory read-only succeeds; it is the read that fails, so this covers the second
    // error path.
    EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

// directory_iterator also lists names that begin with a dot, so a leftover temporary file would be
// counted. A result of 1 means the target alone.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(WriteFileAtomic, ReplacesTheFileOwnerOnly) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "state.json";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    // This umask cuts the creation mode 0600 down to 0400, so only the later fchmod can produce
    // the 0600 expected below. The umask belongs to the whole process and is put back before the
    // first assertion that can leave the test.
    const mode_t old_umask = ::umask(0277);
    const auto written = write_file_atomic(file, "new content");
    ::umask(old_umask);
    ASSERT_TRUE(written.ok()) << written.error().code.message();
    EXPECT_EQ(read_file(file).value(), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomic, ShortWritesStillWriteEverything) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "f";
    FailingFileCalls calls;
    calls.short_writes();
    ScopedFileCalls scoped(calls);
    ASSERT_TRUE(write_file_atomic(file, "twelve bytes").ok());
    // Twelve calls for twelve bytes: each write took a single byte and write_all carried on with
    // the rest.
    EXPECT_EQ(calls.count(Call::write), 12);
    EXPECT_EQ(calls.count(Call::fsync), 2);  // the file, then its directory
    EXPECT_EQ(read_file(file).value(), "twelve bytes");
}

// Whichever call fails, the old file stays whole, no temporary file is left behind and the error names the
// system's code and the file the call was about.
TEST(WriteFileAtomic, EachFailureLeavesTheOldFileWhole) {
    // nth counts the calls of that one kind, starting at 1. names_target tells whether the error
    // must carry the target's path or that of the temporary file.
    struct Case {
        Call call;
        int nth;
        std::errc code;
        bool names_target;
    };
    // With one-byte writes, the failure of the third write comes when two bytes are already in the
    // temporary file, so a partly written file has to be removed as well. Only the first fsync is
    // listed: the second comes after the rename, when the old content is already gone.
    const Case cases[] = {
        {Call::open, 1, std::errc::permission_denied, false},
        {Call::write, 1, std::errc::no_space_on_device, false},
        {Call::write, 3, std::errc::io_error, false},
        {Call::fchmod, 1, std::errc::operation_not_permitted, false},
        {Call::fsync, 1, std::errc::io_error, false},
        {Call::close, 1, std::errc::io_error, false},
        {Call::rename, 1, std::errc::read_only_file_system, true},
    };
    for (const auto& c : cases) {
        // The call number times ten plus nth keeps the two write cases apart in a failure message:
        // their traces end in 1 and 3.
        SCOPED_TRACE(static_cast<int>(c.call) * 10 + c.nth);
        testing::TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        std::ofstream(file) << "the old content";
        FailingFileCalls calls(c.call, std::make_error_code(c.code), c.nth);
        calls.short_writes();
        {
            // The inner scope puts the real calls back before the checks below read the file.
            ScopedFileCalls scoped(calls);
            const auto written = write_file_atomic(file, "the new content");
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error().code, c.code);
            if (c.names_target) {
                EXPECT_EQ(written.error().path, file);
            } else {
                EXPECT_EQ(written.error().path.parent_path(), dir.path());
                EXPECT_NE(written.error().path.filename().string().find(".settings.json.tmp-"),
                          std::string::npos);
            }
        }
        EXPECT_EQ(read_file(file).value(), "the old content");
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

TEST(WriteFileAtomic, FailedDirectorySyncIsReportedAfterTheRename) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "f";
    // The second fsync is the one on the directory, after the rename.
    FailingFileCalls calls(Call::fsync, std::make_error_code(std::errc::io_error), 2);
    ScopedFileCalls scoped(calls);
    const auto written = write_file_atomic(file, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().path, dir.path());
    // The new content is in place although the write reported an error, so a caller must not take
    // every error to mean that the old file was kept.
    EXPECT_EQ(read_file(file).value(), "x");
}

TEST(WriteFileAtomic, MissingDirectoryIsAnError) {
    testing::TempDir dir;
    const auto written = write_file_atomic(dir.path() / "no" / "f", "x");
    // write_file_atomic creates no directories; opening the temporary file is what fails.
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
}

TEST(ReadFile, ReadErrorIsTheSystemsAndClosesTheFile) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "f";
    std::ofstream(file) << "data";
    FailingFileCalls calls(Call::read, std::make_error_code(std::errc::io_error));
    ScopedFileCalls scoped(calls);
    EXPECT_EQ(read_file(file).error(), std::errc::io_error);
    // The early return on a read error leaves the closing to the Descriptor's destructor, which
    // must do it exactly once.
    EXPECT_EQ(calls.count(Call::close), 1);
}

TEST(Dirs, PrivateDirectoryAndModes) {
    testing::TempDir dir;
    const fs::path nested = dir.path() / "a" / "b";
    // Neither a nor b exists yet, so this also covers the creation of missing ancestors.
    ASSERT_TRUE(ensure_private_dir(nested).ok());
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(ensure_dir(nested).ok());
    ASSERT_TRUE(set_mode(nested, 0755).ok());
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(set_mode(dir.path() / "missing", 0600).error(), std::errc::no_such_file_or_directory);

    std::ofstream(nested / "f") << "x";
    EXPECT_TRUE(remove_tree(dir.path() / "a").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    // The tree is already gone by now, and removing it again must still succeed.
    EXPECT_TRUE(remove_tree(dir.path() / "a").ok());
}

// A writer renaming files inside the tree while it is removed: success must mean the tree is gone.
TEST(Dirs, RemoveTreeSucceedsOnlyWhenTheTreeIsGone) {
    testing::TempDir dir;
    // Whether a rename falls into the middle of a walk depends on timing, so one round alone may
    // not meet the case.
    for (int round = 0; round < 300; ++round) {
        const fs::path tree = dir.path() / ("t" + std::to_string(round));
        ASSERT_TRUE(ensure_dir(tree).ok());
        std::ofstream(tree / "config.json") << "{}";
        std::atomic<bool> stop{false};
        std::atomic<bool> writing{false};
        // The thread uses tree, stop and writing by reference; all three are declared before it
        // and so outlive it.
        std::jthread writer([&] {
            // The limit of 2000 ends the writer even if stop is never set. Its write errors are
            // ignored because they are expected once the tree has gone.
            for (int i = 0; !stop && i < 2000; ++i) {
                (void)write_file_atomic(tree / "results.json", "[]");
                writing = true;
            }
        });
        // Waits until the writer has finished one attempt, so that the removal does not start
        // before the writer is running.
        while (!writing)
            std::this_thread::yield();
        const auto removed = remove_tree(tree);
        stop = true;
        // Joined before the check so that nothing changes meanwhile. The writer cannot bring a
        // removed tree back, because write_file_atomic does not create the directory.
        writer.join();
        if (removed.ok())
            EXPECT_FALSE(fs::exists(tree)) << "round " << round;
        else  // a tree that kept changing under every attempt is reported, never passed off as removed
            EXPECT_TRUE(removed.error() == std::errc::directory_not_empty ||
                        removed.error() == std::errc::no_such_file_or_directory)
                << removed.error().message();
    }
}

}  // namespace
}  // namespace tolm::base
