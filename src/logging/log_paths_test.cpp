#include "src/logging/log_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include "testing/temp_home.hpp"

namespace tolm::logging {
namespace {

namespace fs = std::filesystem;

TEST(LogPaths, Names) {
    EXPECT_EQ(dated_log_path("/d", "app", {2026, 1, 10}), fs::path("/d/app-2026-01-10.log"));
    EXPECT_EQ(rotated_log_path("/d", "app", {2026, 1, 10}, 2), fs::path("/d/app-2026-01-10.2.log"));
}

TEST(LogPaths, RetentionKeepsTheLastSevenDays) {
    testing::TempDir dir;
    const char* kept[] = {"app-2026-01-04.log", "app-2026-01-10.log", "app-2026-01-10.1.log",
                          "app-notes.log",      "app-2026-01-03.txt", "other-2026-01-01.log",
                          "app-2026-02-30.log", "app-.log",           "app-2026-01-11.log"};
    const char* deleted[] = {"app-2026-01-03.log", "app-2026-01-03.2.log", "app-2025-12-31.1.log"};
    for (auto names : {std::span<const char* const>(kept), std::span<const char* const>(deleted)}) {
        for (const char* n : names)
            std::ofstream(dir.path() / n) << "x";
    }
    fs::create_directory(dir.path() / "app-2020-01-01.log");
    std::ofstream(dir.path() / "app-2020-01-01.log" / "inside") << "x";  // a full directory cannot go

    EXPECT_EQ(cleanup_prefixed(dir.path(), "app", 7, base::CivilDate{2026, 1, 10}), 3u);
    for (const char* n : kept)
        EXPECT_TRUE(fs::exists(dir.path() / n)) << n;
    for (const char* n : deleted)
        EXPECT_FALSE(fs::exists(dir.path() / n)) << n;

    // A days value below 2 keeps only today; an unreadable directory deletes nothing.
    EXPECT_EQ(cleanup_prefixed(dir.path(), "app", 0, base::CivilDate{2026, 1, 10}), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "app-2026-01-04.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "app-2026-01-10.1.log"));
    EXPECT_EQ(cleanup_prefixed(dir.path() / "missing", "app", 7, base::CivilDate{2026, 1, 10}), 0u);

    base::ManualClock clock(1768053807512, 0);  // 2026-01-10
    std::ofstream(dir.path() / "app-2026-01-03.log") << "x";
    EXPECT_EQ(cleanup_prefixed(dir.path(), "app", 7, clock), 1u);
}

TEST(ShortPath, LastTwoComponents) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/u/.tolm/logs/app-2026-01-10.log", "logs/app-2026-01-10.log"},
        {"file.txt", "file.txt"},
        {"a/b", "a/b"},
        {"/a", "/a"},
        {"/", "/"},
        {"x/y/", "x/y"},
        {"x/./y", "x/y"},
        {"./y", "./y"},
        {"a/../b", "../b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(short_path(in), out) << in;
    }
}

}  // namespace
}  // namespace tolm::logging
