/*
 * Checks the default path under different values of HOME, the modes that preparing a directory
 * sets, and the digests of small files, all on the real file system.
 */
#include "src/runtime/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "testing/temp_home.hpp"

namespace tolm::runtime {
namespace {

namespace fs = std::filesystem;

// Follows links, and keeps the set-id and sticky bits in the comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(DataDir, FollowsHome) {
    testing::TempHome home;
    EXPECT_EQ(default_app_data_dir(), home.path() / ".tolm");
    ::setenv("HOME", "", 1);
    // Set but empty is not the same as unset: the result is relative to the working directory.
    EXPECT_EQ(default_app_data_dir(), fs::path(".tolm"));
    ::setenv("HOME", "/home/\xFF", 1);
    EXPECT_EQ(default_app_data_dir(), fs::temp_directory_path() / "tolm");
    ::unsetenv("HOME");
    EXPECT_EQ(default_app_data_dir(), fs::temp_directory_path() / "tolm");
}

TEST(DataDir, PrepareResetsModesEveryTime) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "a" / ".tolm";
    // A std::error_code is true when it holds an error, so ASSERT_FALSE means success.
    ASSERT_FALSE(prepare_app_data_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "helper-logs"), 0755u);
    // Leaves 0755 here and 0700 on the logs, the two modes swapped, so the second call has to
    // tighten one and widen the other.
    fs::permissions(dir, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(dir / "helper-logs", fs::perms::owner_all);
    ASSERT_FALSE(prepare_app_data_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "helper-logs"), 0755u);

    // A file where the directory should be: the system error of the first step, nothing else touched.
    std::ofstream(tmp.path() / "plain") << "x";
    EXPECT_TRUE(prepare_app_data_dir(tmp.path() / "plain" / "sub"));
}

TEST(DataDir, HashFile) {
    testing::TempDir tmp;
    std::ofstream(tmp.path() / "empty").close();
    // An empty file is readable and has a digest; a missing file and a directory give nothing.
    EXPECT_EQ(hash_file(tmp.path() / "empty"),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::ofstream(tmp.path() / "abc") << "abc";
    EXPECT_EQ(hash_file(tmp.path() / "abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash_file(tmp.path() / "missing"), std::nullopt);
    EXPECT_EQ(hash_file(tmp.path()), std::nullopt);
}

}  // namespace
}  // namespace tolm::runtime
