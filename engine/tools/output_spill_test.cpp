#include "engine/tools/output_spill.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools {
namespace {

std::string slurp(const fs::path& p) {
    auto r = tolm::base::read_file(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : std::string();
}

TEST(OutputSpill, SmallOutputStaysInMemory) {
    tolm::testing::TempDir dir;
    // 8 + 16 = 24 bytes fit; anything past it is dropped from the middle.
    OutputAccumulator exact(8, 16, dir.path() / "exact.txt");
    exact.push(std::string(24, 'x'));
    auto c = exact.finish();
    EXPECT_FALSE(c.truncated);
    EXPECT_EQ(c.head, std::string(24, 'x'));
    EXPECT_FALSE(fs::exists(dir.path() / "exact.txt"));

    OutputAccumulator one_more(8, 16, dir.path() / "one.txt");
    one_more.push(std::string(8, 'h') + "e" + std::string(16, 't'));
    auto t = one_more.finish();
    ASSERT_TRUE(t.truncated);
    EXPECT_EQ(t.omitted, 1u);
    EXPECT_EQ(t.head, std::string(8, 'h'));
    EXPECT_EQ(t.tail, std::string(16, 't'));
    ASSERT_TRUE(t.spill);
    EXPECT_EQ(finish_spill(std::move(t.spill), t.tail), dir.path() / "one.txt");
    EXPECT_EQ(slurp(dir.path() / "one.txt"), std::string(8, 'h') + "e" + std::string(16, 't'));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "one.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutputSpill, SpillFileHoldsTheWholeOutputByteForByte) {
    tolm::testing::TempDir dir;
    std::string expected;
    OutputAccumulator acc(kShellHeadLimit, kShellTailLimit, dir.path() / "nested/dir/big.txt");
    for (int i = 0; i < 300000; ++i) {
        std::string chunk = "line " + std::to_string(i) + (i % 7 == 0 ? std::string(300, '.') : "") + "\n";
        expected += chunk;
        acc.push(chunk);
    }
    auto c = acc.finish();
    ASSERT_TRUE(c.truncated);
    EXPECT_EQ(c.head, expected.substr(0, kShellHeadLimit));
    EXPECT_EQ(c.tail, expected.substr(expected.size() - kShellTailLimit));
    EXPECT_EQ(c.omitted, expected.size() - kShellHeadLimit - kShellTailLimit);
    const auto path = finish_spill(std::move(c.spill), c.tail);
    ASSERT_TRUE(path);
    EXPECT_EQ(slurp(*path), expected);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "nested").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OutputSpill, FailuresOnlyCostTheFile) {
    tolm::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "in the way";
    tolm::base::log::ScopedCapture logs;
    OutputAccumulator acc(2, 2, dir.path() / "file/out.txt");  // the directory cannot be made
    acc.push("abcdef");
    acc.push("ghij");
    auto c = acc.finish();
    EXPECT_TRUE(c.truncated);
    EXPECT_FALSE(c.spill);
    EXPECT_EQ(c.omitted, 6u);
    std::size_t unavailable = 0;
    for (const auto& r : logs.records())
        unavailable += r.message.find("spill file unavailable") != std::string::npos;
    EXPECT_EQ(unavailable, 1u);

    OutputAccumulator no_path(2, 2, std::nullopt);
    no_path.push("abcdef");
    EXPECT_EQ(no_path.finish().omitted, 2u);

    // An existing file is never overwritten.
    EXPECT_FALSE(spill_bytes(dir.path() / "file", "new"));
    EXPECT_EQ(slurp(dir.path() / "file"), "in the way");
}

TEST(OutputSpill, WeekOldFilesAreSweptAtTheFirstSpill) {
    tolm::testing::TempDir dir;
    const auto now = std::chrono::system_clock::now();
    auto touch = [&](const std::string& name, std::chrono::seconds age) {
        std::ofstream(dir.path() / name) << name;
        const auto when =
            std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0);
    };
    // A week and a second is old; a little under a week is not (a margin keeps the clock out of it).
    touch("old.txt", std::chrono::seconds(604801 + 5));
    touch("week.txt", std::chrono::seconds(604800 - 5));
    fs::create_directory(dir.path() / "subdir");
    detail::reset_spill_sweep();
    EXPECT_TRUE(spill_bytes(dir.path() / "new.txt", "n"));
    EXPECT_FALSE(fs::exists(dir.path() / "old.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "week.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "subdir"));
}

TEST(OutputSpill, Trailer) {
    EXPECT_EQ(with_output_trailer("text", fs::path("/h/tool-output/x.txt"), "Full output"),
              "text\n\nFull output: /h/tool-output/x.txt");
    EXPECT_EQ(with_output_trailer("text", std::nullopt, "Full output"), "text");
}

}  // namespace
}  // namespace ostrel::tools
