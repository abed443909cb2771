#include "engine/tools/file_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "base/fs_test_support.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/apply_patch.hpp"
#include "engine/tools/file_tools_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools {
namespace {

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

// Through a directory link the file lands where the link leads, and that place is what is asked about: to a
// judge of the path as written, the link's path looks inside the workspace, the real one outside is refused
// (no file and no directory made there); a link that stays inside the workspace is followed. A directory
// swapped for a link after the question is caught before the write.
TEST_F(FileWriteTest, ThroughADirectoryLinkTheRealLocationIsAsked) {
    tolm::testing::TempDir outside;
    const fs::path out = fs::canonical(outside.path());
    test::put_file(out / "victim.txt", "safe");
    fs::create_directory_symlink(out, ws("out"));
    fs::create_directories(ws("real"));
    fs::create_directory_symlink(ws("real"), ws("in"));

    const struct {
        std::string file_path;
        fs::path lands;  // empty: refused
    } cases[] = {
        {"out/new.txt", {}},
        {"out/victim.txt", {}},
        {"out/deeper/new.txt", {}},
        {"in/../out/new.txt", {}},
        {"in/new.txt", fs::canonical(ws("real")) / "new.txt"},
        {"in/made/new.txt", fs::canonical(ws("real")) / "made/new.txt"},
        {"plain/new.txt", ws("plain/new.txt")},
    };
    for (const auto& c : cases) {
        const std::string out_before = test::tree_digest(out);
        auto ctx = file_context();
        ctx.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace(), nullptr, true);
        const auto r = FileWriteTool().execute({{"file_path", c.file_path}, {"content", "w"}}, ctx);
        EXPECT_EQ(test::tree_digest(out), out_before) << c.file_path;
        if (c.lands.empty()) {
            EXPECT_TRUE(r.content.starts_with("Permission denied")) << c.file_path << ": " << r.content;
            continue;
        }
        EXPECT_FALSE(r.is_error) << c.file_path << ": " << r.content;
        EXPECT_EQ(test::file_text(c.lands), "w") << c.file_path;
    }
    EXPECT_EQ(test::file_text(out / "victim.txt"), "safe");

    // What the question asked again names: the real path.
    auto ctx = file_context();
    const auto r = FileWriteTool().execute({{"file_path", "out/asked.txt"}, {"content", "a"}}, ctx);
    ASSERT_FALSE(r.is_error) << r.content;
    const auto asked = handler().requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, ws("out/asked.txt").string());
    EXPECT_EQ(asked[1].path, (out / "asked.txt").string());
    EXPECT_EQ(asked[1].description, "Write " + (out / "asked.txt").string());
    EXPECT_EQ(test::file_text(out / "asked.txt"), "a");

    // A directory swapped for a link once the real location was allowed.
    fs::create_directories(ws("drop"));
    auto swapped = file_context();
    swapped.permission_handler = std::make_shared<test::WorkspaceOnly>(
        workspace(),
        [&] {
            fs::remove(ws("drop"));
            fs::create_directory_symlink(out, ws("drop"));
        },
        true);
    const auto late = FileWriteTool().execute({{"file_path", "drop/late.txt"}, {"content", "x"}}, swapped);
    EXPECT_TRUE(late.content.starts_with("Permission denied")) << late.content;
    EXPECT_FALSE(fs::exists(out / "late.txt"));
}

// A workspace folder swapped for a link to a folder outside, and back, again and again while Write and
// ApplyPatch make new folders in it: whatever each call finds, no folder (and no file) appears outside.
TEST_F(FileWriteTest, NoDirectoryAppearsOutsideUnderARacingSwap) {
    tolm::testing::TempDir outside;
    const fs::path out = fs::canonical(outside.path());
    fs::create_directories(ws("d"));
    fs::create_directory_symlink(out, ws("parked"));
    std::atomic<std::uint64_t> swaps = 0;
    // Stopped once the writes are done, or as it goes should the test end before them.
    std::jthread swapper([&](const std::stop_token& stop) {
        // One step each time: the real folder and the link trade names, so the real one never leaves.
        while (!stop.stop_requested())
            if (::renameat2(AT_FDCWD, ws("d").c_str(), AT_FDCWD, ws("parked").c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
    });
    auto ctx = file_context();
    ctx.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace());
    for (int i = 0; i < 400; ++i) {
        (void)FileWriteTool().execute(
            {{"file_path", "d/w" + std::to_string(i) + "/x/f.txt"}, {"content", "w"}}, ctx);
        (void)ApplyPatchTool().execute({{"patch", "*** Begin Patch\n*** Add File: d/p" + std::to_string(i) +
                                                      "/x/f.txt\n+p\n*** End Patch"}},
                                       ctx);
    }
    swapper.request_stop();
    swapper.join();
    EXPECT_GT(swaps.load(), 0u);
    std::vector<std::string> appeared;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        appeared.push_back(fs::relative(entry.path(), out).string());
    EXPECT_TRUE(appeared.empty()) << appeared.size() << " entries outside, the first " << appeared.front();
}

}  // namespace
}  // namespace ostrel::tools
