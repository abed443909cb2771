/*
 * Checks the name helpers against one table of paths, and the directory lookups under environment
 * variables set for a scope. Each directory test sets the variables its results depend on, so the
 * settings of whoever runs it do not matter.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

namespace fs = std::filesystem;

TEST(PathNames, ByComponent) {
    struct Case {
        const char* path;
        std::optional<std::string> name, stem, ext;
    };
    // No value at all, as distinct from the empty extension expected for "a.".
    const std::optional<std::string> none;
    const Case cases[] = {
        {"/a/b.txt", "b.txt", "b", "txt"},
        {"/a/.", "a", "a", none},
        {"a/", "a", "a", none},
        {"a/./", "a", "a", none},
        {"..", none, none, none},
        {"a/..", none, none, none},
        {"/", none, none, none},
        {"", none, none, none},
        {".", none, none, none},
        {".bashrc", ".bashrc", ".bashrc", none},
        {"/home/u/.config.d", ".config.d", ".config", "d"},
        {"a.tar.gz", "a.tar.gz", "a.tar", "gz"},
        {"a.", "a.", "a", ""},
        {"noext", "noext", "noext", none},
        {"x/../y.log", "y.log", "y", "log"},
    };
    for (const auto& c : cases) {
        // The path is printed on failure, since all rows share these three checks.
        EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    }
}

using testing::ScopedEnv;

TEST(Dirs, XdgVariablesThenHome) {
    ScopedEnv home("HOME", "/h/user");
    {
        // Three ways for a variable to be passed over: unset, empty and relative. Each must lead
        // to the directory under HOME.
        ScopedEnv a("XDG_CONFIG_HOME", nullptr), b("XDG_CACHE_HOME", ""),
            c("XDG_DATA_HOME", "relative/share");
        EXPECT_EQ(home_dir(), fs::path("/h/user"));
        EXPECT_EQ(config_dir(), fs::path("/h/user/.config"));
        EXPECT_EQ(cache_dir(), fs::path("/h/user/.cache"));
        EXPECT_EQ(data_dir(), fs::path("/h/user/.local/share"));
    }
    // HOME is still "/h/user" here, so these results show that an absolute variable wins over it.
    ScopedEnv a("XDG_CONFIG_HOME", "/x/conf"), b("XDG_CACHE_HOME", "/x/cache"), c("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(config_dir(), fs::path("/x/conf"));
    EXPECT_EQ(cache_dir(), fs::path("/x/cache"));
    EXPECT_EQ(data_dir(), fs::path("/x/data"));
}

// Needs a password database entry with an absolute home directory for the user running the test.
TEST(Dirs, HomeFallsBackToPasswordDatabase) {
    ScopedEnv home("HOME", nullptr);
    const auto h = home_dir();
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->is_absolute());
    // An empty HOME must count as unset and give the same directory as before.
    ScopedEnv empty("HOME", "");
    EXPECT_EQ(home_dir(), h);
}

}  // namespace
}  // namespace tolm::base
