/*
 * Checks the two limits of the guard's log: the length of a line and the size of the file. Files
 * are filled with numbered lines of fixed length, so a cut in the wrong place shows at once in the
 * first bytes of what remains.
 */
#include "src/bin/tolm-proxy-guard/file_logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxy_guard {
namespace {

// Numbered lines of 100 bytes each up to at least `bytes`.
void fill(const fs::path& p, std::size_t bytes) {
    std::ofstream out(p);
    for (std::size_t n = 0, written = 0; written < bytes; ++n) {
        std::string line = "line " + std::to_string(n) + " ";
        // 99 characters plus the newline make 100 bytes, so the size ends up as `bytes` rounded up
        // to the next hundred.
        line.resize(99, 'x');
        out << line << '\n';
        written += 100;
    }
}

TEST(GuardLog, LongLinesAreCutWithTheCountOfDroppedBytes) {
    EXPECT_EQ(format_line(base::log::Level::Warn, "short"), "[WARN] short\n");
    const std::string message(10000, 'a');
    const std::string line = format_line(base::log::Level::Info, message);
    EXPECT_LE(line.size(), kLineCap);
    // 7 + 10000 + 1 = 10008 bytes; the cut keeps 8128, which is the cap less 64, so the note must
    // say 1880.
    const std::size_t full = std::string("[INFO] ").size() + message.size() + 1;
    EXPECT_EQ(line, std::string("[INFO] ") + std::string(8128 - 7, 'a') + "…[truncated " +
                        std::to_string(full - 8128) + " bytes]\n");
    // A cut never splits a character.
    std::string wide;
    while (wide.size() < 9000)
        wide += "代";
    const std::string cut = format_line(base::log::Level::Error, wide);
    EXPECT_LE(cut.size(), kLineCap);
    // Each character takes three bytes. After the 8 bytes of the prefix, the limit of 8128 leaves
    // 8120, which is rounded down to 8118, or 2706 whole characters.
    EXPECT_EQ((cut.find("…[truncated") - std::string("[ERROR] ").size()) % 3, 0u);
}

TEST(GuardLog, OversizedFileIsCutToItsTailAtALineStartWhenOpened) {
    testing::TempDir dir;
    const auto path = dir.path() / "logs" / "proxy-guard.log";
    fs::create_directories(path.parent_path());
    fill(path, 2 * 1024 * 1024);
    {
        // The inner block destroys the logger, and so closes the file, before the text is read
        // back.
        FileLogger logger(path);
        logger.log({base::log::Level::Info, "t", "after the cut"});
    }
    const std::string text = base::read_file(path).value();
    EXPECT_LE(text.size(), kLogTail + 100);
    EXPECT_TRUE(text.starts_with("line ")) << text.substr(0, 40);
    // The last filled line must be intact right before the new one: the cut takes from the front
    // only.
    EXPECT_TRUE(text.ends_with("xx\n[INFO] after the cut\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GuardLog, ALineThatWouldPassTheCapCutsTheFileFirst) {
    testing::TempDir dir;
    const auto path = dir.path() / "proxy-guard.log";
    // Rounds up to 1048500 bytes, still below the cap of 1048576, so opening cuts nothing. The
    // line of 308 bytes would reach 1048808, which makes the logger cut.
    fill(path, kLogCap - 150);
    FileLogger logger(path);
    std::string long_line(300, 'b');
    logger.log({base::log::Level::Info, "t", long_line});
    // The tail of 256 KiB plus the new line; 400 leaves room for its 308 bytes.
    EXPECT_LE(fs::file_size(path), kLogTail + 400);
    long_line.push_back('\n');
    EXPECT_TRUE(base::read_file(path).value().ends_with(long_line));
}

}  // namespace
}  // namespace tolm::proxy_guard
