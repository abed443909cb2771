/*
 * Pins down the limits of the file and log helpers with real files in a temporary directory and
 * captured log records. The log test passes the second in by hand, so it does not depend on the
 * clock. Its steps build on each other: the window and the capture live through the whole test,
 * and each expected record count includes the earlier lines. The last test covers the creation of
 * the sessions directory.
 */
#include "src/app_commands/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "src/app_commands/sessions_dir.hpp"
#include "testing/temp_home.hpp"

namespace tolm::app_commands::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The two large files differ by one byte, so together they fix the cap at exactly 1048576 bytes,
// with the cap itself allowed.
TEST(NodeFile, RefusesWhatIsNotASmallRegularFileAtOnce) {
    testing::TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_bytes(dir.path() / "exact", std::string(1'048'576, 'a'));
    write_bytes(dir.path() / "over", std::string(1'048'577, 'a'));
    const struct {
        std::string path;
        std::string reason;
    } refused[] = {
        {"", "invalid_path"},
        {"relative/nodes.txt", "invalid_path"},
        {(dir.path() / "missing").string(), "file_unreadable"},
        {dir.path().string(), "file_unreadable"},
        {fifo.string(), "file_unreadable"},  // no writer: a blocking open would wait for ever
        {"/dev/zero", "file_unreadable"},    // endless: never read
        {(dir.path() / "over").string(), "file_too_large"},
    };
    for (const auto& c : refused) {
        auto got = read_node_file(c.path);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error()["code"], "INVALID_ARGUMENT");
        EXPECT_EQ(got.error()["details"]["reason"], c.reason) << c.path;
    }
    EXPECT_EQ(read_node_file((dir.path() / "over").string()).error()["details"]["max_bytes"], 1048576);
    auto exact = read_node_file((dir.path() / "exact").string());
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 1'048'576u);

    // The byte 0xff never occurs in valid UTF-8. It comes back as ef bf bd, the encoding of
    // U+FFFD, with the bytes around it unchanged.
    write_bytes(dir.path() / "bad", "ss://a\xff\n");
    EXPECT_EQ(*read_node_file((dir.path() / "bad").string()), "ss://a\xef\xbf\xbd\n");
}

TEST(ExportFile, SavePathAndAPrivateWholeFile) {
    const struct {
        std::optional<json> value;
        std::optional<std::string> path;
        // Outer blanks and the line break go, the blank inside the name stays. Absent, non-string
        // and blank values all share the kind "missing".
        std::string kind;
    } cases[] = {
        {json("  /tmp/a b.txt \n"), "/tmp/a b.txt", ""},
        {json("out.txt"), std::nullopt, "relative"},
        {json(""), std::nullopt, "missing"},
        {json("   "), std::nullopt, "missing"},
        {json(5), std::nullopt, "missing"},
        {std::nullopt, std::nullopt, "missing"},
    };
    for (const auto& c : cases) {
        auto got = save_path_from(c.value);
        if (c.path) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.path);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error()["details"], json({{"kind", c.kind}, {"reason", "invalid_path"}}));
        EXPECT_EQ(got.error()["message"], "");
    }

    testing::TempDir dir;
    const fs::path target = dir.path() / "export.json";
    write_bytes(target, "older, longer content that must not survive");
    // Starting from 0644 shows that the final 0600 comes from the new file and is not inherited
    // from the old one. The old content is longer, so any rest of it would show up in the
    // comparison.
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(write_profile_file(target, "{\"ok\":1}"));
    EXPECT_EQ(*base::read_file(target), "{\"ok\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without the parent directory there is nowhere to put the temporary file, so the write
    // reports an error instead of creating the directory.
    EXPECT_FALSE(write_profile_file(dir.path() / "no-such-dir" / "x", "y"));
}

TEST(UiLog, FiftyMaskedLinesASecondOnOneLineEach) {
    base::log::ScopedCapture capture;
    UiLogWindow window;
    const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
    // Sixty attempts fall into second 1000, and the last ten are refused by the window.
    for (int i = 0; i < 60; ++i)
        ui_log_in(window, 1000, "warn", "panel", "key " + secret + "\tline\r\nnext");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 50u);
    for (const auto& r : records) {
        EXPECT_EQ(r.target, "ui::panel");
        EXPECT_EQ(r.level, base::log::Level::Warn);
        EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find_first_of("\t\r\n"), std::string::npos) << r.message;
    }
    // A new second opens a new count, so this becomes record 51. It also shows "debug" logged at
    // info and 1000 characters cut to 300.
    ui_log_in(window, 1001, "debug", "panel", std::string(1000, 'x'));
    records = capture.records();
    ASSERT_EQ(records.size(), 51u);
    EXPECT_EQ(records.back().level, base::log::Level::Info);
    EXPECT_EQ(records.back().message, std::string(300, 'x'));

    // A dot, a blank, 33 characters and an empty target each add no record. The two valid lines
    // that follow bring the total from 51 to 53.
    for (const std::string& target : std::vector<std::string>{"a.b", "a b", std::string(33, 'a'), ""})
        ui_log_in(window, 1001, "info", target, "m");
    ui_log_in(window, 1001, "info", std::string(32, 'a'), "m");
    ui_log_in(window, 1001, "other", "A-z_09", "m");
    records = capture.records();
    ASSERT_EQ(records.size(), 53u);
    EXPECT_EQ(records[51].target, "ui::" + std::string(32, 'a'));
    EXPECT_EQ(records[52].level, base::log::Level::Debug);
}

// The mode must be 0700 even where the parent has to be created as well. A link is refused
// although it leads to a real directory, and so is a plain file.
TEST(SessionsDir, PrivateAndNeverThroughALink) {
    testing::TempDir dir;
    const fs::path made = dir.path() / "data" / "sessions";
    ASSERT_TRUE(ensure_sessions_dir(made));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
    EXPECT_FALSE(ensure_sessions_dir(dir.path() / "linked"));
    write_bytes(dir.path() / "file", "x");
    EXPECT_FALSE(ensure_sessions_dir(dir.path() / "file"));
}

}  // namespace
}  // namespace tolm::app_commands::commands
