#include "engine/tools/file_write.hpp"

#include <gtest/gtest.h>

#include "base/fs_test_support.hpp"
#include "engine/tools/file_tools_test_support.hpp"

namespace ostrel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileWriteTest : public test::FileToolFixture {};

TEST_F(FileWriteTest, CreatesReplacesAndRecords) {
    auto ctx = file_context();
    auto created = FileWriteTool().execute({{"file_path", "deep/er/new.txt"}, {"content", "a\r\nb"}}, ctx);
    ASSERT_FALSE(created.is_error) << created.content;
    EXPECT_EQ(created.content, "Created " + ws("deep/er/new.txt").string() + " (2 lines, 4 bytes)");
    EXPECT_EQ(
        *created.metadata,
        (json{{"file_path", ws("deep/er/new.txt").string()}, {"is_new", true}, {"lines", 2}, {"bytes", 4}}));
    EXPECT_EQ(test::file_text(ws("deep/er/new.txt")), "a\r\nb");

    ::chmod(ws("deep/er/new.txt").c_str(), 0755);
    auto wrote = FileWriteTool().execute(json::array({ws("deep/er/new.txt").string(), "\n\n"}), ctx);
    EXPECT_EQ(wrote.content, "Wrote " + ws("deep/er/new.txt").string() + " (2 lines, 2 bytes)");
    EXPECT_EQ(test::mode_of(ws("deep/er/new.txt")), 0755u);
    EXPECT_EQ(FileWriteTool().execute({{"file_path", "e.txt"}, {"content", ""}}, ctx).content,
              "Created " + ws("e.txt").string() + " (0 lines, 0 bytes)");
    const auto h = history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].before_content, "a\r\nb");
    EXPECT_EQ(h[1].after_content, "\n\n");
    EXPECT_EQ(h[1].tool_name, "Write");

    // A link is replaced by a file; its target is left alone.
    test::put_file(ws("target.txt"), "t");
    fs::create_symlink("target.txt", ws("link.txt"));
    EXPECT_FALSE(FileWriteTool().execute({{"file_path", "link.txt"}, {"content", "l"}}, ctx).is_error);
    EXPECT_FALSE(fs::is_symlink(ws("link.txt")));
    EXPECT_EQ(test::file_text(ws("target.txt")), "t");

    EXPECT_TRUE(FileWriteTool()
                    .execute({{"file_path", "deep"}, {"content", "x"}}, ctx)
                    .content.starts_with("Failed to read existing file " + ws("deep").string() + ": "));
    EXPECT_EQ(FileWriteTool().execute({{"file_path", "x"}}, ctx).content,
              "Invalid input: missing field `content`");
    EXPECT_TRUE(
        FileWriteTool()
            .execute({{"file_path", (engine_home() / "accounts/a.json").string()}, {"content", "x"}}, ctx)
            .content.starts_with("Permission denied: File tools cannot modify"));
    EXPECT_FALSE(fs::exists(engine_home() / "accounts"));

    tolm::base::FailingFileCalls failing(tolm::base::FailingFileCalls::Call::renameat,
                                         std::make_error_code(std::errc::no_space_on_device));
    tolm::base::ScopedFileCalls scoped(failing);
    EXPECT_EQ(FileWriteTool().execute({{"file_path", "e.txt"}, {"content", "lost"}}, ctx).content,
              "Failed to write file " + ws("e.txt").string() + ": No space left on device");
    EXPECT_EQ(test::file_text(ws("e.txt")), "");
    EXPECT_EQ(history().size(), 4u);
}

}  // namespace
}  // namespace ostrel::tools
