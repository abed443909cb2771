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
        EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    }
}

// Sets or clears one variable for a scope.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(Dirs, XdgVariablesThenHome) {
    EnvVar home("HOME", "/h/user");
    {
        EnvVar a("XDG_CONFIG_HOME", nullptr), b("XDG_CACHE_HOME", ""), c("XDG_DATA_HOME", "relative/share");
        EXPECT_EQ(home_dir(), fs::path("/h/user"));
        EXPECT_EQ(config_dir(), fs::path("/h/user/.config"));
        EXPECT_EQ(cache_dir(), fs::path("/h/user/.cache"));
        EXPECT_EQ(data_dir(), fs::path("/h/user/.local/share"));
    }
    EnvVar a("XDG_CONFIG_HOME", "/x/conf"), b("XDG_CACHE_HOME", "/x/cache"), c("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(config_dir(), fs::path("/x/conf"));
    EXPECT_EQ(cache_dir(), fs::path("/x/cache"));
    EXPECT_EQ(data_dir(), fs::path("/x/data"));
}

TEST(Dirs, HomeFallsBackToPasswordDatabase) {
    EnvVar home("HOME", nullptr);
    const auto h = home_dir();
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->is_absolute());
    EnvVar empty("HOME", "");
    EXPECT_EQ(home_dir(), h);
}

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
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary) << content;
    auto read = read_file(file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, content);

    EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tolm::base
