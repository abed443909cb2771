/*
 * Runs the lock on real files in a temporary directory, checking who can hold it, what the file
 * contains at each stage and which errors count as held elsewhere.
 */
#include "base/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

TEST(FileLock, ExclusiveAcrossHandlesOwnerOnlyAndEmptiedOnRelease) {
    testing::TempDir dir;
    const auto path = dir.path() / "a.lock";
    auto first = FileLock::acquire(path, FileLock::Wait::NoWait);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*read_file(path), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // A second handle in the same process cannot take it.
    auto second = FileLock::acquire(path, FileLock::Wait::NoWait);
    ASSERT_FALSE(second);
    EXPECT_TRUE(FileLock::is_held_elsewhere(second.error()));
    // The refused attempt ended at flock, before the truncation, so the holder's id is still
    // whole.
    EXPECT_EQ(*read_file(path), std::to_string(::getpid()) + "\n");

    first->release();
    EXPECT_FALSE(first->held());
    EXPECT_EQ(*read_file(path), "");
    // Block returns here because the release above unlocked the file.
    auto third = FileLock::acquire(path, FileLock::Wait::Block);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->held());
}

TEST(FileLock, MissingDirectoryIsTheSystemError) {
    testing::TempDir dir;
    // The open fails before any locking, so Block has nothing to wait for.
    auto r = FileLock::acquire(dir.path() / "no" / "a.lock", FileLock::Wait::Block);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(FileLock::is_held_elsewhere(r.error()));
}

}  // namespace
}  // namespace tolm::base
