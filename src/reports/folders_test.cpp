// Report folders on a temporary home: where the root is, the "~" form of paths, atomic writes, the commit
// under minute names, the lookup by marker (as after a restart), revealing through the `open` stand-in, and
// the fixed frame of a report text.
#include "src/reports/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "testing/platform_tools.hpp"
#include "testing/temp_home.hpp"

namespace tolm::reports {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a test can name a nested file directly; an existing file is
// overwritten.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

// A committed report folder as generation leaves one.
fs::path report_folder(const fs::path& root, const std::string& name, const std::string& marker) {
    write(root / name / ".report-id", marker);
    return root / name;
}

TEST(ReportRoot, TheDesktopWhenThereIsOneElseTheDataDirectory) {
    testing::TempHome home;
    // A value from the surrounding environment would otherwise decide the first expectations.
    testing::ScopedEnv xdg{"XDG_DESKTOP_DIR", nullptr};
    const fs::path data = home.path() / ".tolm";
    EXPECT_EQ(reports_root(data), data / "reports");
    // A plain file called "Desktop" must not be chosen, since no report folder could be created
    // below it.
    write(home.path() / "Desktop", "a file of that name");
    EXPECT_EQ(reports_root(data), data / "reports");
    fs::remove(home.path() / "Desktop");
    fs::create_directory(home.path() / "Desktop");
    EXPECT_EQ(reports_root(data), home.path() / "Desktop" / "Tolm 问题报告");
    fs::create_directory(home.path() / "桌面");
    xdg.set((home.path() / "桌面").c_str());
    EXPECT_EQ(reports_root(data), home.path() / "桌面" / "Tolm 问题报告");
    // A stale XDG_DESKTOP_DIR falls back to the Desktop under HOME, not straight to the data
    // directory.
    xdg.set((home.path() / "gone").c_str());
    EXPECT_EQ(reports_root(data), home.path() / "Desktop" / "Tolm 问题报告");
}

TEST(ReportPaths, HomeFoldingAndTheShownName) {
    EXPECT_EQ(fold_home_with("/Users/kim/Desktop/x", "/Users/kim"), "~/Desktop/x");
    EXPECT_EQ(fold_home_with("/Users/kim/Desktop/x", "/users/KIM"), "~/Desktop/x");
    // The home is a textual prefix here, but the rest starts with "m" and not with a separator.
    EXPECT_EQ(fold_home_with("/Users/kim/Desktop/x", "/Users/ki"), std::nullopt);
    EXPECT_EQ(fold_home_with("/Users/kim", "/Users/kim"), "~");
    EXPECT_EQ(fold_home_with("/Users/kim", ""), std::nullopt);
    EXPECT_EQ(fold_home_with("/Users", "/Users/kim"), std::nullopt);
    // The home ends after the first byte of a three-byte character, so the cut is no character
    // boundary and nothing is folded.
    EXPECT_EQ(fold_home_with("/Users/\xE4\xB8\xAD", "/Users/\xE4"), std::nullopt);

    // public_dir reads HOME through fold_home, so the variable is pinned for the expectations
    // below.
    testing::ScopedEnv home{"HOME", "/home/kim"};
    EXPECT_EQ(public_dir("/home/kim/.tolm/reports/2025-03-07-0905"), "~/.tolm/reports/2025-03-07-0905");
    EXPECT_EQ(public_dir("/Volumes/USB/2025-03-07-0905"), "2025-03-07-0905");
    // The root folder has no file name of its own, which leads to the fixed text.
    EXPECT_EQ(public_dir("/"), "报告目录");
}

TEST(ReportFiles, AtomicWritesLeaveTheSecondContentAndNoTemporaryFile) {
    testing::TempDir dir;
    // The target folder has to exist already: the write fails and does not create it.
    EXPECT_FALSE(write_atomic(dir.path() / "missing", "报告.md", "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    ASSERT_TRUE(write_atomic(dir.path(), "报告.md", "first"));
    ASSERT_TRUE(write_atomic(dir.path(), "报告.md", "second"));
    EXPECT_EQ(base::read_file(dir.path() / "报告.md").value(), "second");
    // Exactly one entry means that neither write left its temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "报告.md").c_str(), &st), 0);
    // The report is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReportCommit, MinuteNamesThenNumbersThenSeconds) {
    testing::TempDir root;
    const LocalTime at = LocalTime::at(1'741'338'312'000, 0);  // 2025-03-07 09:05:12
    const auto names = report_dir_candidates(root.path(), at);
    // One bare minute, eight numbered names from "-2" to "-9" and one with the seconds make ten.
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names[0].filename(), "2025-03-07-0905");
    EXPECT_EQ(names[1].filename(), "2025-03-07-0905-2");
    EXPECT_EQ(names[9].filename(), "2025-03-07-0905-090512");

    // The same staging name can be used again each time, because a successful commit has renamed
    // the previous folder away.
    const auto staged = [&] {
        const fs::path p = root.path() / ".tmp-0000000000000001";
        fs::create_directory(p);
        return p;
    };
    EXPECT_EQ(commit_staging(staged(), root.path(), at).value(), names[0]);
    // A plain file takes a name as a folder does.
    write(names[1], "x");
    // names[0] is taken by the first commit and names[1] by the file, so the third name, ending in
    // "-3", is next.
    EXPECT_EQ(commit_staging(staged(), root.path(), at).value(), names[2]);
    // Indexes 3 to 8 are the names "-4" to "-9"; after this loop only the one with the seconds is
    // free.
    for (std::size_t i = 3; i < 9; ++i)
        fs::create_directory(names[i]);
    EXPECT_EQ(commit_staging(staged(), root.path(), at).value(), names[9]);
    {
        const fs::path staging = staged();
        StagingGuard guard(staging);
        // All ten names are taken now. The failed commit leaves the staging folder in place, and
        // it is the guard that removes it at the end of this block.
        auto full = commit_staging(staging, root.path(), at);
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error(), "同一分钟的报告目录已经用满");
        EXPECT_TRUE(fs::exists(staging));
    }
    EXPECT_FALSE(fs::exists(root.path() / ".tmp-0000000000000001"));
}

TEST(ReportLookup, FindsFoldersByTheirMarkerAsAfterARestart) {
    testing::TempDir root;
    // Blank ids and ids with a separator are turned away before the registry or the disk is
    // consulted.
    for (const char* bad : {"", "   ", "a/b", "a\\b"})
        EXPECT_EQ(lookup(bad, root.path()), std::nullopt) << bad;

    // None of these three may match: a marker that merely contains the id, a staging folder, and a
    // link to a folder whose marker is right. The link's target lies one level deeper, where the
    // scan does not go. The registry lives as long as the process, so the ids are peculiar to this
    // test.
    report_folder(root.path(), "2025-03-07-0905", "rpt-lookup-around rpt-lookup-1");
    report_folder(root.path(), ".tmp-00000000000000aa", "rpt-lookup-1");
    fs::create_directory_symlink(report_folder(root.path() / "elsewhere", "x", "rpt-lookup-1"),
                                 root.path() / "2025-03-07-0906");
    EXPECT_EQ(lookup("rpt-lookup-1", root.path()), std::nullopt);

    // The line break after the id is trimmed before the comparison.
    const auto found = report_folder(root.path(), "2025-03-07-0907", "rpt-lookup-1\n");
    EXPECT_EQ(lookup("rpt-lookup-1", root.path()), found);

    // The registered folder is gone: a copy with the same marker is found instead, then nothing.
    fs::remove_all(found);
    // The id is still registered, but its folder no longer exists, so the lookup scans the root
    // again and finds nothing.
    EXPECT_EQ(lookup("rpt-lookup-1", root.path()), std::nullopt);
    const auto copy = report_folder(root.path(), "2025-03-07-0908", "rpt-lookup-1");
    EXPECT_EQ(lookup("rpt-lookup-1", root.path()), copy);
}

TEST(ReportReveal, OpensTheFolderAndSaysWhetherItWorked) {
    testing::TempHome home;
    testing::PlatformTools tools;
    auto missing = reveal("rpt-reveal-none", home.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ReportError{"找不到这份报告，请重新生成", "NOT_FOUND", "report_not_found"}));

    const auto folder = report_folder(home.path() / "reports", "2025-03-07-0905", "rpt-reveal-1");
    auto shown = reveal("rpt-reveal-1", home.path() / "reports");
    ASSERT_TRUE(shown);
    // The answer shows the path in its "~" form, while the open command below receives the full
    // path as its single argument.
    EXPECT_EQ(*shown, (nlohmann::json{{"body_chars", 0},
                                      {"method", "reveal"},
                                      {"opened", true},
                                      {"report_dir", "~/reports/2025-03-07-0905"}}));
    EXPECT_EQ(tools.open_calls(), (std::vector<std::vector<std::string>>{{folder.string()}}));

    tools.fail_open();
    // The reveal itself still succeeds when the command fails; only "opened" changes.
    EXPECT_EQ(reveal("rpt-reveal-1", home.path() / "reports").value()["opened"], false);
}

TEST(ReportText, TheFrameIsCompletedAroundWhatTheServiceWrote) {
    const std::string frame =
        "# 问题报告\n\n"
        "> 本报告由 Tolm 与用户配置的模型生成，可能不准确。\n"
        "> 报告中的 `***` 表示已打码（域名子域、节点地址、公网 IP 等）。\n"
        "> 报告文件只保存在本机；是否发送由你决定。";
    const std::string sections =
        "\n\n## 现象\n（本次未采集到）\n\n## 环境\n（本次未采集到）\n\n## 时间线\n（本次未采集到）\n\n## "
        "可疑点\n（本次未采集到）\n\n## 下一步建议\n（暂无）";
    // With no input the two line breaks after the added title end up behind the notice, and the
    // sections bring two of their own.
    EXPECT_EQ(ensure_report_structure(""), frame + "\n\n" + sections);
    EXPECT_EQ(ensure_report_structure("  断网了\n细节  "),
              "# 问题报告\n\n> 本报告由 Tolm 与用户配置的模型生成，可能不准确。\n> 报告中的 `***` "
              "表示已打码（域名子域、节点地址、公网 IP 等）。\n> "
              "报告文件只保存在本机；是否发送由你决定。\n\n断网了\n"
              "细节" +
                  sections);
    // Nothing is added to this text: the title stands on the second line between spaces, the third
    // line holds a phrase that counts as the notice, and "### 现象" contains "## 现象".
    const std::string whole =
        "前言\n  # 问题报告  \n报告只保存在你的电脑上\n### 现象\n## 环境\n## 时间线\n## 可疑点\n## "
        "下一步建议";
    EXPECT_EQ(ensure_report_structure("\n" + whole + "\n"), whole);
}

}  // namespace
}  // namespace tolm::reports
