#include "engine/tools/apply_patch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/fs_test_support.hpp"
#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/apply_patch_unified.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/file_tools_test_support.hpp"
#include "engine/tools/patch_history_test_support.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/shell_state.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string_view>;

TEST(UnifiedDiffTest, ParsesHeadersAndRangesWithLineNumberedErrors) {
    auto parsed = apply_patch::parse_unified_diff(
        "diff --git a/x.txt b/x.txt\nindex 1..2 100644\n--- a/x.txt\t2024-01-01 00:00\n+++ "
        "b/x.txt\t2024-01-02\n"
        "@@ -1,2 +1,2 @@\n-a\n+b\n\n\\ No newline at end of file\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 "
        "@@\n+n1\n");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].old_path, "x.txt");
    EXPECT_EQ((*parsed)[0].new_path, "x.txt");
    EXPECT_EQ((*parsed)[0].hunks[0].start, 0u);
    EXPECT_FALSE((*parsed)[1].old_path);
    EXPECT_EQ((*parsed)[0].hunks[0].lines.size(), 3u);  // the empty line is an empty context line
    EXPECT_EQ((*parsed)[0].hunks[0].lines[2].tag, ' ');

    struct Bad {
        const char* diff;
        const char* error;
    };
    const Bad bad[] = {
        {"+++ b/x\n", "line 1: '+++' header without a '---' header before it"},
        {"@@ -1 +1 @@\n", "line 1: hunk header before any ---/+++ file header"},
        {"--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n",
         "the patch ended inside a hunk that still expects 1 old and 1 new line(s)"},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n a\n-b\n", "line 5: '-b' is outside any hunk"},
        {"--- a/x\n+++ b/x\n@@ -1,2 +1 @@\n a\n a\n",
         "line 5: the hunk has more lines than its @@ header declares"},
        {"--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n@@ -3 +3 @@\n",
         "line 5: '@@ -3 +3 @@' is inside a hunk that still expects 1 old and 1 new line(s)"},
        {"--- a/x\n+++ b/x\n@@ 1 +1 @@\n", "Malformed hunk header: @@ 1 +1 @@"},
        {"--- a/x\n+++ b/x\n@@ -x +1 @@\n", "Malformed hunk header: @@ -x +1 @@"},
    };
    for (const auto& b : bad) {
        auto r = apply_patch::parse_unified_diff(b.diff);
        ASSERT_FALSE(r) << b.diff;
        EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
    }
    auto zero = apply_patch::parse_unified_diff("--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+a\n+b\n");
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)[0].hunks[0].start, 0u);
}

TEST(UnifiedDiffTest, HunksAreSearchedOutwardFromTheirStatedPosition) {
    const std::vector<std::string> names = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"};
    const Lines ten(names.begin(), names.end());
    // The order of tries is 4, 5, 3, 6, 2, 7, 1, 0: a match at both 2 and 6 is found at 6.
    Lines twice = ten;
    twice[2] = twice[6] = "x";
    twice[3] = twice[7] = "y";
    EXPECT_EQ(apply_patch::find_context_position(twice, {"x", "y"}, 4), 6u);
    EXPECT_EQ(apply_patch::find_context_position(ten, {"l0", "l1", "l2"}, 50), 0u);
    EXPECT_EQ(apply_patch::find_context_position(ten, {"l9 "}, 0), std::nullopt);

    auto apply = [](const std::string& text, const std::string& diff) {
        auto parsed = apply_patch::parse_unified_diff(diff);
        EXPECT_TRUE(parsed) << parsed.error();
        return apply_patch::apply_unified("f", text, (*parsed)[0].hunks);
    };
    EXPECT_EQ(apply("a\nb\nc", "--- a/f\n+++ b/f\n@@ -3 +3 @@\n-c\n+C\n")->text, "a\nb\nC");
    EXPECT_EQ(apply("a\r\nb\r\n", "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n a\n+n\n")->text, "a\r\nn\r\nb\r\n");
    EXPECT_EQ(apply("", "--- /dev/null\n+++ b/f\n@@ -0,0 +1 @@\n+x\n")->text, "x\n");
    EXPECT_FALSE(apply("q\nq\nq\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-b\n+B\n q\n"));  // no match
    EXPECT_EQ(
        apply("1\n2\n3\n4\n", "--- a/f\n+++ b/f\n@@ -2 +2,2 @@\n 2\n+2b\n@@ -4 +5 @@\n-4\n+four\n")->text,
        "1\n2\n2b\n3\nfour\n");
    auto missing = apply_patch::parse_unified_diff("--- a/f\n+++ b/f\n@@ -7,2 +7,2 @@\n-x\n-y\n+z\n+w\n");
    EXPECT_EQ(apply_patch::apply_unified("f", "a\n", (*missing)[0].hunks).error(),
              "Failed to apply hunk 1 in f: Context not found near line 7 (looking for 2 lines of "
              "context/removes)");
}

class ApplyPatchTest : public test::FileToolFixture {
  protected:
    ToolResult apply(const std::string& patch, bool dry = false) {
        return ApplyPatchTool().execute({{"patch", patch}, {"dry_run", dry}}, file_context());
    }
};

TEST_F(ApplyPatchTest, EnvelopeChangesFilesInOrderAndReportsThem) {
    test::put_file(ws("m.txt"), "one\ntwo\n");
    test::put_file(ws("d.txt"), "bye\nbye\n");
    test::put_file(ws("mv.txt"), "move me\n");
    test::put_file(ws("over.txt"), "replaced\n");
    const std::string patch =
        "*** Begin Patch\n"
        "*** Delete File: d.txt\n"
        "*** Update File: m.txt\n@@\n one\n-two\n+2\n"
        "*** Add File: over.txt\n+fresh\n"
        "*** Update File: mv.txt\n*** Move to: sub/moved.txt\n-move me\n+moved\n"
        "*** Add File: new/a.txt\n+a\n+b\n"
        "*** End Patch";
    const std::string before = test::tree_digest(workspace());
    auto dry = apply(patch, true);
    ASSERT_FALSE(dry.is_error) << dry.content;
    EXPECT_EQ(dry.content, "Dry run: patch would modify 5 file(s) (+5 -4 lines).");
    EXPECT_EQ((*dry.metadata)["dry_run"], true);
    EXPECT_EQ(test::tree_digest(workspace()), before);
    EXPECT_TRUE(handler().requests().empty());  // a dry run asks nothing

    auto r = apply(patch);
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content,
              "Success. Updated the following files:\nA over.txt\nA new/a.txt\nM m.txt\nM sub/moved.txt\nD "
              "d.txt\n");
    EXPECT_EQ((*r.metadata)["files"][3],
              (json{{"path", "mv.txt"}, {"action", "move"}, {"lines_added", 1}, {"lines_removed", 1}}));
    EXPECT_EQ((*r.metadata)["total_lines_added"], 5);
    EXPECT_EQ(test::file_text(ws("m.txt")), "one\n2\n");
    EXPECT_EQ(test::file_text(ws("over.txt")), "fresh\n");
    EXPECT_EQ(test::file_text(ws("sub/moved.txt")), "moved\n");
    EXPECT_FALSE(fs::exists(ws("mv.txt")));
    EXPECT_FALSE(fs::exists(ws("d.txt")));
    EXPECT_EQ(history().size(), 6u);  // a move records both paths
}

TEST_F(ApplyPatchTest, NothingIsWrittenUnlessEveryChangeApplies) {
    test::put_file(ws("a.txt"), "a\n");
    test::put_file(ws("b.txt"), "b\n");
    test::put_file(ws("c.txt"), "c\n");
    const std::string before = test::tree_digest(workspace());
    struct Case {
        std::string patch;
        std::string error;
    };
    const Case cases[] = {
        {" \n", "patch must not be empty"},
        {"*** Begin Patch\n*** End Patch", "No files were modified."},
        {"just text", "No file diffs found in patch (expected --- / +++ headers)"},
        {"*** Begin Patch\n*** Update File: a.txt\n-a\n+A\n*** Update File: b.txt\n-zzz\n+B\n*** Update "
         "File: "
         "c.txt\n-c\n+C\n*** End Patch",
         "Failed to find expected lines in b.txt:\nzzz"},
        {"*** Begin Patch\n*** Update File: a.txt\n-a\n+A\n*** Add File: ./a.txt\n+x\n*** End Patch",
         "invalid patch: multiple operations target " + ws("./a.txt").string()},
        {"*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n-a\n+A\n*** Delete File: b.txt\n*** "
         "End Patch",
         "invalid patch: multiple operations target " + ws("b.txt").string()},
        {"--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n+x\n",
         "Cannot create " + ws("a.txt").string() + ": the file already exists"},
        {"--- a/b.txt\n+++ /dev/null\n@@ -1 +1 @@\n-b\n+kept\n",
         "Cannot delete b.txt: the patch removes it (+++ /dev/null) but its hunks leave 1 line(s) in place"},
        {"--- /dev/null\n+++ /dev/null\n",
         "Failed to parse patch: both the --- and +++ headers are /dev/null"},
        {"*** Begin Patch\n*** Update File: none.txt\n-a\n+b\n*** End Patch",
         "Failed to read file to update none.txt: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = apply(c.patch);
        EXPECT_TRUE(r.is_error) << c.patch;
        EXPECT_TRUE(r.content.starts_with(c.error)) << r.content;
    }
    fs::create_symlink(ws("a.txt"), ws("alias.txt"));
    const std::string linked = test::tree_digest(workspace());
    EXPECT_TRUE(
        apply("*** Begin Patch\n*** Delete File: a.txt\n*** Delete File: alias.txt\n*** End Patch")
            .content.starts_with("invalid patch: multiple operations target " + ws("alias.txt").string()));
    EXPECT_EQ(test::tree_digest(workspace()), linked);
    fs::remove(ws("alias.txt"));
    EXPECT_EQ(test::tree_digest(workspace()), before);
}

TEST_F(ApplyPatchTest, AFailedWriteReportsWhatWasAppliedBeforeIt) {
    for (const char* f : {"1.txt", "2.txt", "3.txt"})
        test::put_file(ws(f), "x\n");
    tolm::base::FailingFileCalls failing(tolm::base::FailingFileCalls::Call::renameat,
                                         std::make_error_code(std::errc::no_space_on_device), 2);
    tolm::base::ScopedFileCalls scoped(failing);
    auto r = apply(
        "--- a/1.txt\n+++ b/1.txt\n@@ -1 +1 @@\n-x\n+1\n--- a/2.txt\n+++ b/2.txt\n@@ -1 +1 @@\n-x\n+2\n"
        "--- a/3.txt\n+++ b/3.txt\n@@ -1 +1 @@\n-x\n+3\n");
    EXPECT_EQ(r.content,
              "Failed to write file 2.txt: No space left on device\nThese changes were applied before the "
              "failure:\nM 1.txt");
    EXPECT_EQ(test::file_text(ws("1.txt")), "1\n");
    EXPECT_EQ(test::file_text(ws("2.txt")), "x\n");
    EXPECT_EQ(test::file_text(ws("3.txt")), "x\n");

    // A directory moved out of the workspace after a first file was written into it, a link to its new
    // place left at its old path: the next file in it is placed afresh, and the question asked about where
    // it would really land is refused (by a user who reads the path as it is shown).
    tolm::testing::TempDir outside;
    fs::create_directories(ws("drop"));
    tolm::base::FailingFileCalls moving;
    moving.after_renameat = [&] {
        if (fs::is_symlink(ws("drop")))
            return;
        fs::rename(ws("drop"), outside.path() / "drop");
        fs::create_directory_symlink(outside.path() / "drop", ws("drop"));
    };
    tolm::base::ScopedFileCalls moved(moving);
    auto ctx = file_context();
    ctx.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace(), nullptr, true);
    auto second = ApplyPatchTool().execute(
        {{"patch",
          "*** Begin Patch\n*** Add File: drop/a.txt\n+a\n*** Add File: drop/b.txt\n+b\n*** End Patch"}},
        ctx);
    EXPECT_TRUE(second.content.starts_with("Failed to write file drop/b.txt: Permission denied"))
        << second.content;
    EXPECT_TRUE(second.content.ends_with("These changes were applied before the failure:\nA drop/a.txt"));
    EXPECT_EQ(test::file_text(outside.path() / "drop" / "a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(outside.path() / "drop" / "b.txt"));
}

TEST_F(ApplyPatchTest, BashHandsHeredocPatchesOver) {
    fs::create_directories(ws("sub"));
    test::put_file(ws("sub/h.txt"), "old\n");
    ToolList tools = all_tools();  // the registry installs the hand-over
    const Tool& bash = *tools.front();
    ASSERT_EQ(bash.name(), "Bash");
    auto ctx = file_context();
    auto r = bash.execute({{"command",
                            "cd sub && apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: h.txt\n-old\n"
                            "+new\n*** End Patch\nEOF\n"}},
                          ctx);
    EXPECT_EQ(r.content, "Success. Updated the following files:\nM h.txt\n");
    EXPECT_EQ(test::file_text(ws("sub/h.txt")), "new\n");
    EXPECT_EQ(history().at(0).tool_name, "ApplyPatch");
}

TEST_F(ApplyPatchTest, HostilePatchesAreRefusedAndWriteNothing) {
    tolm::testing::TempDir outside;
    test::put_file(outside.path() / "victim.txt", "safe\n");
    test::put_file(ws("inside.txt"), "in\n");
    fs::create_directory_symlink(outside.path(), ws("dirlink"));
    fs::create_symlink(outside.path() / "victim.txt", ws("filelink.txt"));
    test::put_file(engine_home() / "settings.json", "{}\n");
    fs::create_directory_symlink(engine_home(), ws("home_link"));
    fs::create_symlink(engine_home() / "settings.json", ws("link_settings.json"));
    const std::string outside_victim = (outside.path() / "victim.txt").string();
    const std::vector<std::string> patches = {
        "*** Begin Patch\n*** Add File: ../escape.txt\n+x\n*** End Patch",
        "*** Begin Patch\n*** Add File: " + (outside.path() / "abs.txt").string() + "\n+x\n*** End Patch",
        "*** Begin Patch\n*** Update File: " + outside_victim + "\n-safe\n+owned\n*** End Patch",
        "*** Begin Patch\n*** Add File: dirlink/new.txt\n+x\n*** End Patch",
        "*** Begin Patch\n*** Update File: dirlink/victim.txt\n-safe\n+owned\n*** End Patch",
        "*** Begin Patch\n*** Update File: filelink.txt\n-safe\n+owned\n*** End Patch",
        "*** Begin Patch\n*** Delete File: filelink.txt\n*** End Patch",
        "*** Begin Patch\n*** Update File: inside.txt\n*** Move to: ../moved.txt\n-in\n+out\n*** End Patch",
        "--- a/../victim.txt\n+++ b/../victim.txt\n@@ -1 +1 @@\n-safe\n+owned\n",
        "*** Begin Patch\n*** Update File: " + (engine_home() / "settings.json").string() +
            "\n-{}\n+[]\n*** End Patch",
        "*** Begin Patch\n*** Add File: home_link/settings.json\n+[]\n*** End Patch",
        "--- a/home_link/settings.json\n+++ b/home_link/settings.json\n@@ -1 +1 @@\n-{}\n+[]\n",
        "*** Begin Patch\n*** Add File: link_settings.json\n+[]\n*** End Patch",
        "*** Begin Patch\n*** Update File: link_settings.json\n-{}\n+[]\n*** End Patch",
        "diff --git a/filelink.txt b/filelink.txt\nold mode 100644\nnew mode 100755\n",
        "diff --git a/dirlink/run.sh b/dirlink/run.sh\nnew file mode 100755\n--- /dev/null\n+++ "
        "b/dirlink/run.sh\n@@ -0,0 +1 @@\n+x\n",
        "diff --git a/link_settings.json b/link_settings.json\nold mode 100644\nnew mode 100755\n",
    };
    for (const auto& patch : patches) {
        const std::string in_before = test::tree_digest(workspace());
        const std::string out_before = test::tree_digest(outside.path());
        const std::string home_before = test::tree_digest(engine_home());
        auto ctx = file_context();
        ctx.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace());
        if (patch.find("settings.json") != std::string::npos)
            ctx.permission_handler =
                std::make_shared<test::ScriptedHandler>(core::PermissionDecision::allow());
        auto r = ApplyPatchTool().execute({{"patch", patch}}, ctx);
        EXPECT_TRUE(r.is_error) << patch;
        EXPECT_TRUE(r.content.starts_with("Permission denied")) << r.content;
        EXPECT_EQ(test::tree_digest(workspace()), in_before) << patch;
        EXPECT_EQ(test::tree_digest(outside.path()), out_before) << patch;
        EXPECT_EQ(test::tree_digest(engine_home()), home_before) << patch;
    }

    // A link swapped in after the question: the opened file is not where the question said, and the
    // question asked again for where it really is is refused.
    const std::string in_before = test::tree_digest(workspace());
    auto ctx = file_context();
    ctx.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace(), [&] {
        fs::remove(ws("inside.txt"));
        fs::create_symlink(outside.path() / "victim.txt", ws("inside.txt"));
    });
    auto swapped = ApplyPatchTool().execute(
        {{"patch", "*** Begin Patch\n*** Update File: inside.txt\n-safe\n+owned\n*** End Patch"}}, ctx);
    EXPECT_TRUE(swapped.content.starts_with("Permission denied")) << swapped.content;
    EXPECT_EQ(test::file_text(outside.path() / "victim.txt"), "safe\n");

    // The same with a directory swapped for a link before a file is added in it.
    fs::create_directories(ws("drop"));
    auto ctx2 = file_context();
    ctx2.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace(), [&] {
        fs::remove(ws("drop"));
        fs::create_directory_symlink(outside.path(), ws("drop"));
    });
    auto added = ApplyPatchTool().execute(
        {{"patch", "*** Begin Patch\n*** Add File: drop/x.txt\n+x\n*** End Patch"}}, ctx2);
    EXPECT_TRUE(added.is_error);
    EXPECT_NE(added.content.find("Permission denied"), std::string::npos) << added.content;
    EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));

    // And before the directories a file is added in are made below it: none is made where the link leads.
    fs::remove(ws("drop"));
    fs::create_directories(ws("drop"));
    auto ctx3 = file_context();
    ctx3.permission_handler = std::make_shared<test::WorkspaceOnly>(workspace(), [&] {
        fs::remove(ws("drop"));
        fs::create_directory_symlink(outside.path(), ws("drop"));
    });
    auto made = ApplyPatchTool().execute(
        {{"patch", "*** Begin Patch\n*** Add File: drop/made/deeper/y.txt\n+y\n*** End Patch"}}, ctx3);
    EXPECT_NE(made.content.find("Permission denied"), std::string::npos) << made.content;
    EXPECT_FALSE(fs::exists(outside.path() / "made"));
    EXPECT_TRUE(history().empty());
}

// Diffs that change, keep or contradict a file's final line break, as git writes them ("\\ No newline at
// end of file" after the line it concerns), applied by ApplyPatch and by `git apply` to the same file: both
// give the same bytes or both refuse.
TEST_F(ApplyPatchTest, FinalLineBreaksFollowTheDiffAsGitApplyHasThem) {
    const fs::path repo = ws("nl");
    fs::create_directories(repo);
    std::string error;
    auto git = [&](const std::vector<std::string>& args, const std::optional<std::string>& input = {}) {
        return test::run_program_in(repo, "git", args, input, &error);
    };
    ASSERT_TRUE(git({"init", "-q"})) << error;
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        std::optional<std::string> applied_to;  // another text the diff is applied to
    };
    const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10";
    const Case cases[] = {
        {"drops the break", "a\nb\n", "a\nb", {}},
        {"adds the break", "a\nb", "a\nb\n", {}},
        {"keeps none", "a\nb", "a\nB", {}},
        {"keeps one", "a\nb\n", "a\nB\n", {}},
        {"drops it, last line changed", "a\nb\n", "a\nB", {}},
        {"adds it, last line changed", "a\nb", "a\nB\n", {}},
        {"drops it after CRLF", "a\r\nb\r\n", "a\r\nb", {}},
        {"far from the end", ten, "one\n" + ten.substr(2), {}},
        {"mixed endings kept", "a\r\nb\nc\n", "a\r\nb\nC\n", {}},
        {"a CRLF line added to an LF file", "a\nb\n", "a\nx\r\nb\n", {}},
        {"appends to a file without one", "a", "a\nb\n", {}},
        {"file made empty", "a", "", {}},
        {"says none, the file has one", "a\nb", "a\nB", std::string("a\nb\n")},
        {"says one, the file has none", "a\nb\n", "a\nb", std::string("a\nb")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::put_file(repo / "f.txt", c.before);
        ASSERT_TRUE(git({"add", "f.txt"})) << error;
        test::put_file(repo / "f.txt", c.after);
        const auto diff = git({"diff", "--no-color", "f.txt"});
        ASSERT_TRUE(diff && !diff->empty()) << error;
        const std::string start = c.applied_to.value_or(c.before);

        test::put_file(repo / "f.txt", start);
        auto ctx = file_context();
        ctx.working_dir = repo;
        auto ours = ApplyPatchTool().execute({{"patch", *diff}}, ctx);
        const std::string ours_text = test::file_text(repo / "f.txt");

        test::put_file(repo / "f.txt", start);
        const bool git_applied =
            test::run_program_in(repo, "git", {"apply", "--whitespace=nowarn", "-"}, *diff).has_value();
        const std::string git_text = test::file_text(repo / "f.txt");

        EXPECT_EQ(!ours.is_error, git_applied) << ours.content << "\n" << *diff;
        EXPECT_EQ(ours_text, git_text) << *diff;
        EXPECT_EQ(ours_text, git_applied ? c.after : start);
    }
}

// Diffs some of whose lines end in CRLF and some in LF, applied to LF and to CRLF files beside `git apply`:
// where the hunk's old lines match the file with their endings as they are, a line keeps its own ending (a
// change of line ending, which git makes too); where they match only with the CRs dropped (git refuses
// those), the added lines end as the file's lines do: no CR goes into an LF file, no bare LF into a CRLF
// file.
TEST_F(ApplyPatchTest, MixedEndingsInADiffLeaveTheFilesEndingsWhereTheyDoNotMatch) {
    const fs::path repo = ws("endings");
    fs::create_directories(repo);
    std::string error;
    ASSERT_TRUE(test::run_program_in(repo, "git", {"init", "-q"}, std::nullopt, &error)) << error;
    struct Case {
        const char* name;
        std::string before;
        std::string hunk;  // after "@@ -1,3 +1,4 @@\n"
        std::string after;
        bool git_applies;
    };
    const Case cases[] = {
        {"LF file, every other diff line CRLF", "a\nb\nc\n", " a\r\n-b\n+B\r\n+B2\n c\r\n", "a\nB\nB2\nc\n",
         false},
        {"LF file, the added lines CRLF", "a\nb\nc\n", " a\r\n-b\r\n+B\r\n+B2\r\n c\r\n", "a\nB\nB2\nc\n",
         false},
        {"CRLF file, every other diff line LF", "a\r\nb\r\nc\r\n", " a\n-b\r\n+B\n+B2\r\n c\n",
         "a\r\nB\r\nB2\r\nc\r\n", false},
        {"CRLF file, the context LF", "a\r\nb\r\nc\r\n", " a\n-b\n+B\n+B2\r\n c\n", "a\r\nB\r\nB2\r\nc\r\n",
         false},
        {"LF file, CRLF lines added to matching context", "a\nb\nc\n", " a\n-b\n+B\r\n+B2\n c\n",
         "a\nB\r\nB2\nc\n", true},
        {"CRLF file, a line made LF", "a\r\nb\r\nc\r\n", " a\r\n-b\r\n+b\n+x\r\n c\r\n", "a\r\nb\nx\r\nc\r\n",
         true},
        {"mixed file, matched as it is", "a\r\nb\nc\r\n", " a\r\n-b\n+B\n+B2\r\n c\r\n",
         "a\r\nB\nB2\r\nc\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string diff = "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n" + c.hunk;
        test::put_file(repo / "f.txt", c.before);
        auto ctx = file_context();
        ctx.working_dir = repo;
        auto ours = ApplyPatchTool().execute({{"patch", diff}}, ctx);
        EXPECT_FALSE(ours.is_error) << ours.content;
        EXPECT_EQ(test::file_text(repo / "f.txt"), c.after);

        test::put_file(repo / "f.txt", c.before);
        const bool git_applied =
            test::run_program_in(repo, "git", {"apply", "--whitespace=nowarn", "-"}, diff).has_value();
        EXPECT_EQ(git_applied, c.git_applies);
        if (git_applied)
            EXPECT_EQ(test::file_text(repo / "f.txt"), c.after);
    }
}

// A diff that takes away a folder's last files takes the folder away, with each parent it empties, as
// `git apply` does; a folder that still holds something and the workspace itself stay. The envelope format
// keeps its folders.
TEST_F(ApplyPatchTest, ADiffThatEmptiesAFolderTakesItAwayAsGitApplyDoes) {
    const std::string diff =
        "--- a/a/b/c/only.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-only\n"
        "--- a/a/b/x.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
        "--- a/top.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-top\n";
    std::string error;
    std::vector<std::string> digests;
    for (const char* who : {"ours", "git"}) {
        const fs::path dir = ws(who);
        test::put_file(dir / "a/b/c/only.txt", "only\n");
        test::put_file(dir / "a/b/x.txt", "x\n");
        test::put_file(dir / "a/keep/kept.txt", "kept\n");
        test::put_file(dir / "top.txt", "top\n");
        if (std::string(who) == "ours") {
            auto ctx = file_context();
            ctx.working_dir = dir;
            auto r = ApplyPatchTool().execute({{"patch", diff}}, ctx);
            ASSERT_FALSE(r.is_error) << r.content;
        } else {
            ASSERT_TRUE(test::run_program_in(dir, "git", {"apply", "-"}, diff, &error)) << error;
        }
        EXPECT_FALSE(fs::exists(dir / "a/b")) << who;
        EXPECT_TRUE(fs::exists(dir / "a/keep/kept.txt")) << who;
        EXPECT_TRUE(fs::is_directory(dir)) << who;
        digests.push_back(test::tree_digest(dir, false));
    }
    EXPECT_EQ(digests[0], digests[1]);

    // A workspace whose last file goes stays, empty.
    const fs::path solo = ws("solo");
    test::put_file(solo / "x/only.txt", "only\n");
    auto solo_ctx = file_context();
    solo_ctx.working_dir = solo;
    auto gone = ApplyPatchTool().execute(
        {{"patch", "--- a/x/only.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-only\n"}}, solo_ctx);
    ASSERT_FALSE(gone.is_error) << gone.content;
    EXPECT_TRUE(fs::is_directory(solo));
    EXPECT_TRUE(fs::is_empty(solo));

    // The envelope's deletions leave the folders as they are.
    auto ctx = file_context();
    ctx.working_dir = ws("ours");
    auto r = ApplyPatchTool().execute(
        {{"patch", "*** Begin Patch\n*** Delete File: a/keep/kept.txt\n*** End Patch"}}, ctx);
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_FALSE(fs::exists(ws("ours/a/keep/kept.txt")));
    EXPECT_TRUE(fs::is_directory(ws("ours/a/keep")));
}

// ---- a real history replayed ----

// A repository of 50 commits (edits, new and deleted files, CRLF and byte-order-mark files) replayed commit
// by commit as `git diff` through ApplyPatch, `git apply` and `patch -p1`: the three trees stay equal to
// each commit's own tree.
TEST_F(ApplyPatchTest, FiftyCommitsReplayLikeGitApplyAndPatch) {
    constexpr int kCommits = 50;
    const fs::path repo = ws("repo");
    fs::create_directories(repo);
    std::string error;
    ASSERT_TRUE(test::make_patch_history(repo, kCommits, &error)) << error;

    const fs::path ours = ws("ours");
    const fs::path with_git = ws("with_git");
    const fs::path with_patch = ws("with_patch");
    for (const auto& dir : {ours, with_git, with_patch}) {
        fs::create_directories(dir);
        ASSERT_TRUE(test::extract_commit(repo, "HEAD~" + std::to_string(kCommits), dir));
    }
    auto ctx = file_context();
    ctx.working_dir = ours;
    for (int c = 1; c <= kCommits; ++c) {
        const auto diff = test::history_diff(repo, kCommits, c);
        ASSERT_TRUE(diff);
        auto r = ApplyPatchTool().execute({{"patch", *diff}}, ctx);
        ASSERT_FALSE(r.is_error) << "commit " << c << ": " << r.content;
        ASSERT_TRUE(
            test::run_program_in(with_git, "git", {"apply", "--whitespace=nowarn", "-"}, *diff, &error))
            << error;
        ASSERT_TRUE(test::run_program_in(with_patch, "patch", {"-p1", "-s", "-E"}, *diff, &error)) << error;

        const fs::path truth = ws("truth");
        fs::remove_all(truth);
        fs::create_directories(truth);
        ASSERT_TRUE(test::extract_commit(
            repo, c == kCommits ? "HEAD" : "HEAD~" + std::to_string(kCommits - c), truth));
        const std::string expected = test::tree_digest(truth, false);
        ASSERT_EQ(test::tree_digest(ours, false), expected) << c;
        ASSERT_EQ(test::tree_digest(with_git, false), expected) << c;
        ASSERT_EQ(test::tree_digest(with_patch, false), expected) << c;
    }
}

// This project's own history as one `git diff` of a few megabytes (hundreds of files, creations and
// deletions, files without a final line break, new programs and empty files) applied by ApplyPatch and by
// `git apply` to the same tree gives the same tree, the same files executable.
TEST_F(ApplyPatchTest, ThisProjectsHistoryAppliesAsGitApplyAppliesIt) {
    std::string error;
    const auto project = test::project_history_diff(TOLM_SOURCE_DIR, ws("clone"), 2u << 20, 25, &error);
    ASSERT_TRUE(project) << error;
    ASSERT_GT(project->files, 100u);
    const fs::path ours = ws("ours");
    const fs::path theirs = ws("theirs");
    for (const auto& dir : {ours, theirs}) {
        fs::create_directories(dir);
        ASSERT_TRUE(test::extract_commit(ws("clone"), project->from, dir));
    }
    auto ctx = file_context();
    ctx.working_dir = ours;
    auto r = ApplyPatchTool().execute({{"patch", project->diff}}, ctx);
    ASSERT_FALSE(r.is_error) << r.content.substr(0, 2000);
    EXPECT_EQ(r.content.substr(0, r.content.find(" file(s)")),
              fmt::format("Applied patch to {}", project->files));
    ASSERT_TRUE(
        test::run_program_in(theirs, "git", {"apply", "--whitespace=nowarn", "-"}, project->diff, &error))
        << error;
    // Which files differ, should any.
    std::vector<std::string> differ;
    for (const auto& e : fs::recursive_directory_iterator(theirs)) {
        const fs::path rel = fs::relative(e.path(), theirs);
        if (e.is_regular_file() && test::file_text(e.path()) != test::file_text(ours / rel))
            differ.push_back(rel.string());
    }
    EXPECT_TRUE(differ.empty()) << differ.size() << " differ, first "
                                << (differ.empty() ? "" : differ.front());
    EXPECT_EQ(test::tree_digest(ours, false), test::tree_digest(theirs, false));
    EXPECT_EQ(test::executable_files(ours), test::executable_files(theirs));
}

// ---- what git and GNU diff write, beside git apply and patch ----

// A small repository the tests commit to, and trees to apply patches in.
class PatchFormsTest : public ApplyPatchTest {
  protected:
    void SetUp() override {
        fs::create_directories(repo());
        ASSERT_TRUE(git({"init", "-q"}));
        ASSERT_TRUE(git({"config", "core.autocrlf", "false"}));
    }
    fs::path repo() const { return ws("repo"); }
    std::optional<std::string> git(const std::vector<std::string>& args) {
        std::string error;
        auto out = test::run_program_in(repo(), "git", args, std::nullopt, &error);
        EXPECT_TRUE(out) << error;
        return out;
    }
    void commit(const std::string& message) {
        ASSERT_TRUE(git({"add", "-A"}));
        ASSERT_TRUE(git({"commit", "-q", "-m", message}));
    }
    // A fresh tree of `commit` at `dir`.
    fs::path tree_of(const std::string& commit, const std::string& dir) {
        const fs::path at = ws(dir);
        fs::remove_all(at);
        fs::create_directories(at);
        EXPECT_TRUE(test::extract_commit(repo(), commit, at));
        return at;
    }
    ToolResult ours(const fs::path& dir, const std::string& patch) {
        auto ctx = file_context();
        ctx.working_dir = dir;
        return ApplyPatchTool().execute({{"patch", patch}}, ctx);
    }
    bool git_apply(const fs::path& dir, const std::string& patch, std::string* error = nullptr) {
        return test::run_program_in(dir, "git", {"apply", "--whitespace=nowarn", "-"}, patch, error)
            .has_value();
    }
};

// What git writes around its diffs: `git format-patch` mails, which end with a "-- " signature and git's
// version, as plain text or with the diff as a MIME part (--attach, --inline: the part ends with its
// boundary line); an mbox of several mails with headers (a long subject folded onto a second line), messages
// whose lines start with "-", "+" or a space, and diffstats; `git log -p` and `git show`, whose commits
// begin with "commit <id>" and whose messages are indented. The diffs in them apply as `git apply` applies
// them, one commit at a time and as a series.
TEST_F(PatchFormsTest, MailsAndLogsApplyAsGitApplyReadsThem) {
    test::put_file(repo() / "a.txt", "one\ntwo\nthree\nfour\n");
    test::put_file(repo() / "src/b.txt", "alpha\nbeta\n");
    test::put_file(repo() / "d.txt", "delta\n");
    commit("base");
    test::put_file(repo() / "a.txt", "one\n2\nthree\nfour\n");
    commit(
        "Change the second line of a.txt to a digit, which is what the reader of this file expects to see "
        "there\n\n- a bullet in the message\n+ a plus line\n  an indented line\n---- dashes\n");
    test::put_file(repo() / "src/b.txt", "alpha\nbeta\ngamma\n");
    test::put_file(repo() / "c.txt", "new file\n");
    commit("Add gamma and c.txt");
    fs::remove(repo() / "d.txt");
    commit("Remove d.txt");
    fs::remove(repo() / "a.txt");
    commit("Remove a.txt");

    using Args = std::vector<std::string>;
    std::string error;
    const auto apply_both = [&](const std::string& text, const std::string& from, const std::string& to,
                                const std::string& label) {
        const fs::path mine = tree_of(from, "mine");
        const fs::path theirs = tree_of(from, "theirs");
        auto r = ours(mine, text);
        EXPECT_FALSE(r.is_error) << label << ": " << r.content;
        EXPECT_TRUE(git_apply(theirs, text, &error)) << label << ": " << error;
        EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(theirs, false)) << label;
        EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(tree_of(to, "truth"), false)) << label;
        return r.content;
    };
    // One commit at a time, each on the tree of its parent.
    const std::vector<Args> one_commit = {{"format-patch", "-1", "--stdout"},
                                          {"format-patch", "-1", "--stdout", "--attach"},
                                          {"format-patch", "-1", "--stdout", "--inline"},
                                          {"log", "-p", "-1"},
                                          {"show"}};
    for (const char* n : {"3", "2", "1", "0"}) {
        const std::string at = std::string("HEAD~") + n;
        for (Args args : one_commit) {
            args.push_back(at);
            const auto text = git(args);
            ASSERT_TRUE(text);
            apply_both(*text, at + "~1", at, fmt::format("{}", fmt::join(args, " ")));
        }
    }

    // Three commits in one text: an mbox with and without signatures, of plain, attached and inline diffs,
    // and the log from the oldest commit on, with and without the names of the branches beside the ids.
    const std::vector<Args> series = {
        {"format-patch", "--stdout", "--signature=2.39.5"},
        {"format-patch", "--stdout", "--no-signature"},
        {"format-patch", "--stdout", "--attach"},
        {"format-patch", "--stdout", "--inline", "--no-signature"},
        {"log", "-p", "--reverse"},
        {"log", "-p", "--reverse", "--decorate=full"},
    };
    for (Args args : series) {
        const std::string label = fmt::format("{}", fmt::join(args, " "));
        args.push_back("HEAD~4..HEAD~1");
        const auto text = git(args);
        ASSERT_TRUE(text);
        if (args[0] == "format-patch") {
            const std::size_t subject = text->find("Subject: [PATCH 1/3]");
            ASSERT_NE(subject, std::string::npos) << label;
            ASSERT_EQ(text->at(text->find('\n', subject) + 1), ' ') << "the subject is folded";
        }
        EXPECT_EQ(apply_both(*text, "HEAD~4", "HEAD~1", label), "Applied patch to 4 file(s) (+3 -2 lines).")
            << label;

        // With a.txt, which the first commit changes, gone in a fourth: one deletion. (`git apply` takes
        // files away before it writes any, so a.txt would come back there.)
        args.back() = "HEAD~4..HEAD";
        const auto four = git(args);
        ASSERT_TRUE(four);
        const fs::path mine = tree_of("HEAD~4", "mine");
        auto r = ours(mine, *four);
        EXPECT_EQ(r.content, "Applied patch to 4 file(s) (+2 -5 lines).") << label;
        EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(tree_of("HEAD", "truth"), false))
            << label;
    }
}

// `git format-patch` mails saved with CRLF line ends, every line of them, as a mail program or an editor on
// Windows saves one: their CRs are the patch file's, so the files come out as the commits have them, and as
// GNU patch makes them. In the first an LF file gains LF lines and a new script is LF and executable; in the
// second a CRLF file, whose lines the diff shows with their own CR, gains a CRLF line.
TEST_F(PatchFormsTest, FormatPatchesSavedWithCrlfGiveTheCommitsTrees) {
    test::put_file(repo() / "notes.txt", "one\ntwo\nthree\n");
    test::put_file(repo() / "dos.txt", "alpha\r\nbeta\r\n");
    commit("base");
    test::put_file(repo() / "notes.txt", "one\ntwo\nbetween\nthree\nfour\n");
    test::put_file(repo() / "bin/run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(repo() / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
    commit("Add lines and a script");
    test::put_file(repo() / "dos.txt", "alpha\r\nbeta\r\ngamma\r\n");
    commit("Add a line to the CRLF file");

    struct Case {
        const char* commit;
        const char* applied;
        std::vector<std::string> files;  // those it changes
    };
    for (const Case& c :
         {Case{"HEAD~1", "Applied patch to 2 file(s) (+4 -0 lines).", {"notes.txt", "bin/run.sh"}},
          Case{"HEAD", "Applied patch to 1 file(s) (+1 -0 lines).", {"dos.txt"}}}) {
        SCOPED_TRACE(c.commit);
        const auto mail = git({"format-patch", "-1", "--stdout", c.commit});
        ASSERT_TRUE(mail);
        std::string saved;
        for (const char ch : *mail)
            saved += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        const std::string parent = std::string(c.commit) + "~1";
        const fs::path truth = tree_of(c.commit, "truth");
        const fs::path mine = tree_of(parent, "mine");
        EXPECT_EQ(ours(mine, saved).content, c.applied);
        for (const auto& file : c.files)
            EXPECT_EQ(test::file_text(mine / file), test::file_text(truth / file)) << file;
        EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(truth, false));
        EXPECT_EQ(test::executable_files(mine), test::executable_files(truth));
        const fs::path with_patch = tree_of(parent, "with_patch");
        std::string error;
        ASSERT_TRUE(test::run_program_in(with_patch, "patch", {"-p1", "-s"}, saved, &error)) << error;
        EXPECT_EQ(test::tree_digest(with_patch, false), test::tree_digest(truth, false));
    }
}

// A part that would change nothing is refused whole, as `git apply` refuses it, before anything is written:
// file headers without a hunk (alone, or beside a diff that would apply), a git section of index lines
// only, and a combined diff of a merge (`git show` of it, with or without its "diff --cc" line), which shows
// the merge against both parents at once.
TEST_F(PatchFormsTest, PartsThatChangeNothingAndCombinedDiffsAreRefused) {
    test::put_file(repo() / "a.txt", "one\ntwo\nthree\n");
    commit("base");
    ASSERT_TRUE(git({"checkout", "-q", "-b", "side"}));
    test::put_file(repo() / "a.txt", "one\ntwo\nTHREE\n");
    commit("side");
    ASSERT_TRUE(git({"checkout", "-q", "-"}));
    test::put_file(repo() / "a.txt", "one\n2\nthree\n");
    commit("main");
    // Both change the last lines: the merge is resolved by hand, so that its diff is a combined one.
    test::run_program_in(repo(), "git", {"merge", "-q", "side"});
    test::put_file(repo() / "a.txt", "one\n2\nTHREE\nfour\n");
    commit("merge");
    const auto merge = git({"show", "HEAD"});
    ASSERT_TRUE(merge);
    ASSERT_NE(merge->find("\ndiff --cc a.txt\n"), std::string::npos) << *merge;
    std::string bare_combined = merge->substr(merge->find("--- a/a.txt"));

    const std::string update = "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\n-2\n+two\n THREE\n";
    const std::string nothing_part =
        "line 2: the part for a.txt has no hunk, and no rename, mode, new file or deleted file line: it "
        "would "
        "change nothing";
    const std::string combined =
        "Cannot apply the patch: ApplyPatch does not apply combined diffs, which show a merge against all of "
        "its parents at once (a.txt); a diff against one parent applies";
    struct Case {
        std::string patch;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"--- a/a.txt\n+++ b/a.txt\n", "Failed to parse patch: " + nothing_part},
        {"--- a/a.txt\n+++ b/a.txt\n" + update, "Failed to parse patch: " + nothing_part},
        {"diff --git a/c.txt b/c.txt\nindex 1111111..2222222 100644\ndiff --git a/a.txt b/a.txt\n" + update,
         "Failed to parse patch: line 1: the part for c.txt has no hunk, and no rename, mode, new file or "
         "deleted file line: it would change nothing"},
        {*merge, combined},
        {bare_combined, combined},
        {update + *merge, combined},
    };
    const fs::path mine = tree_of("HEAD^1", "mine");
    const std::string before = test::tree_digest(mine);
    for (const auto& c : cases) {
        auto r = ours(mine, c.patch);
        ASSERT_TRUE(r.is_error) << c.patch;
        EXPECT_EQ(r.content, c.error) << c.patch;
        EXPECT_EQ(test::tree_digest(mine), before) << c.patch;
        EXPECT_FALSE(git_apply(tree_of("HEAD^1", "theirs"), c.patch)) << c.patch;
    }
}

// `git diff -M` renames (with and without changes, of an executable, of names git quotes) are done as git
// applies them; empty files come and go. What ApplyPatch does not do (binary changes, symbolic links,
// submodules, copies) refuses the whole patch before anything is written, naming the part.
TEST_F(PatchFormsTest, GitRenamesApplyAndWhatCannotBeDoneRefusesThePatch) {
    std::string body;
    for (int i = 0; i < 20; ++i)
        body += fmt::format("line {} of a file long enough for git to see a rename\n", i);
    test::put_file(repo() / "pure.txt", body);
    test::put_file(repo() / "edit.txt", "edit " + body);
    test::put_file(repo() / "tool.sh", "#!/bin/sh\n" + body);
    fs::permissions(repo() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    test::put_file(repo() / "中文.txt", "名 " + body);
    test::put_file(repo() / "gone-empty.txt", "");
    commit("base");
    fs::create_directories(repo() / "moved");
    fs::create_directories(repo() / "bin");
    ASSERT_TRUE(git({"mv", "pure.txt", "moved/pure.txt"}));
    ASSERT_TRUE(git({"mv", "edit.txt", "edited.txt"}));
    test::put_file(repo() / "edited.txt", "edit " + body + "one more line\n");
    ASSERT_TRUE(git({"mv", "tool.sh", "bin/tool.sh"}));
    ASSERT_TRUE(git({"mv", "中文.txt", "名字 copy.txt"}));
    fs::remove(repo() / "gone-empty.txt");
    test::put_file(repo() / "new-empty.txt", "");
    commit("renames");

    const auto renames = git({"diff", "-M", "HEAD~1", "HEAD"});
    ASSERT_TRUE(renames);
    ASSERT_NE(renames->find("rename from edit.txt"), std::string::npos);
    ASSERT_NE(renames->find("similarity index 100%"), std::string::npos);
    ASSERT_NE(renames->find("\"\\344\\270\\255\\346\\226\\207.txt\""), std::string::npos) << *renames;
    const fs::path mine = tree_of("HEAD~1", "mine");
    const fs::path theirs = tree_of("HEAD~1", "theirs");
    auto r = ours(mine, *renames);
    ASSERT_FALSE(r.is_error) << r.content;
    std::string error;
    ASSERT_TRUE(git_apply(theirs, *renames, &error)) << error;
    EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(theirs, false));
    EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(tree_of("HEAD", "truth"), false));
    // The renamed program is still one, as git leaves it.
    EXPECT_NE(test::mode_of(mine / "bin/tool.sh") & 0100u, 0u);
    EXPECT_NE(test::mode_of(theirs / "bin/tool.sh") & 0100u, 0u);
    EXPECT_FALSE(fs::exists(mine / "pure.txt"));

    // A rename onto a file that is there is refused, as git refuses it.
    const fs::path taken = tree_of("HEAD~1", "taken");
    test::put_file(taken / "edited.txt", "in the way\n");
    const std::string before_taken = test::tree_digest(taken);
    auto onto = ours(taken, *renames);
    ASSERT_TRUE(onto.is_error);
    EXPECT_EQ(onto.content,
              "Cannot create " + display_path(taken / "edited.txt") + ": the file already exists");
    EXPECT_FALSE(git_apply(taken, *renames));
    EXPECT_EQ(test::tree_digest(taken), before_taken);

    // Parts it cannot do, each beside a text change that alone would apply; a mode change beside it is done
    // as git does it.
    test::put_file(repo() / "text.txt", "text\n");
    test::put_file(repo() / "old.bin", std::string("\0\1\2binary\0", 10));
    test::put_file(repo() / "script.sh", "echo\n");
    commit("more");
    const std::string base = *git({"rev-parse", "HEAD"});
    struct Refused {
        std::string name;
        std::function<void()> change;
        std::vector<std::string> diff_args;
        std::optional<std::string> message;  // none: applied
        bool git_applies;
    };
    const std::vector<Refused> refused = {
        {"binary without data",
         [&] { test::put_file(repo() / "old.bin", std::string("\0\3binary\0", 9)); },
         {"diff"},
         "Cannot apply the patch: \"Binary files a/old.bin and b/old.bin differ\" carries no contents to "
         "apply",
         false},
        {"binary with data",
         [&] { test::put_file(repo() / "new.bin", std::string("\0\0\7", 3)); },
         {"diff", "--binary"},
         "Cannot apply the patch: ApplyPatch does not apply binary changes (new.bin)",
         true},
        {"mode change",
         [&] { fs::permissions(repo() / "script.sh", fs::perms::owner_exec, fs::perm_options::add); },
         {"diff"},
         std::nullopt,
         true},
        {"symbolic link",
         [&] { fs::create_symlink("text.txt", repo() / "link"); },
         {"diff"},
         "Cannot apply the patch: ApplyPatch does not write symbolic links or submodules (link: mode 120000)",
         true},
        {"copy",
         [&] {
             std::string big;
             for (int i = 0; i < 20; ++i)
                 big += fmt::format("copied line {}\n", i);
             test::put_file(repo() / "text.txt", big);
             ASSERT_TRUE(git({"add", "-A"}));
             ASSERT_TRUE(git({"commit", "-q", "-m", "big"}));
             test::put_file(repo() / "copy.txt", big);
         },
         {"diff", "-C", "--find-copies-harder"},
         "Cannot apply the patch: ApplyPatch does not copy files (text.txt to copy.txt)",
         true},
        // Last: the nested repository stays behind the resets as a folder git does not track.
        {"submodule",
         [&] {
             fs::create_directories(repo() / "sub");
             std::string error;
             ASSERT_TRUE(test::run_program_in(repo() / "sub", "git", {"init", "-q"}, std::nullopt, &error))
                 << error;
             ASSERT_TRUE(test::run_program_in(
                 repo() / "sub", "git", {"commit", "-q", "--allow-empty", "-m", "s"}, std::nullopt, &error))
                 << error;
         },
         {"diff"},
         "Cannot apply the patch: ApplyPatch does not write symbolic links or submodules (sub: mode 160000)",
         true},
    };
    for (const auto& c : refused) {
        ASSERT_TRUE(git({"reset", "-q", "--hard", base.substr(0, base.size() - 1)}));
        c.change();
        test::put_file(repo() / "text.txt", test::file_text(repo() / "text.txt") + "edited\n");
        ASSERT_TRUE(git({"add", "-A"}));
        std::vector<std::string> args = c.diff_args;
        args.insert(args.end(), {"--cached", "HEAD"});
        const auto diff = git(args);
        ASSERT_TRUE(diff);
        const fs::path dir = tree_of("HEAD", "refused");
        const std::string before = test::tree_digest(dir);
        auto r = ours(dir, *diff);
        const fs::path theirs = tree_of("HEAD", "theirs");
        EXPECT_EQ(git_apply(theirs, *diff), c.git_applies) << c.name;
        if (!c.message) {
            ASSERT_FALSE(r.is_error) << c.name << ": " << r.content;
            EXPECT_EQ(test::tree_digest(dir, false), test::tree_digest(theirs, false)) << c.name;
            EXPECT_EQ(test::executable_files(dir), test::executable_files(theirs)) << c.name;
            EXPECT_EQ(test::executable_files(dir), (std::set<std::string>{"bin/tool.sh", "script.sh"}))
                << c.name;
            continue;
        }
        ASSERT_TRUE(r.is_error) << c.name << ": " << r.content;
        EXPECT_EQ(r.content, *c.message) << c.name << "\n" << *diff;
        EXPECT_EQ(test::tree_digest(dir), before) << c.name;
        EXPECT_TRUE(handler().requests().empty()) << c.name;  // refused before any question
    }
}

// git's mode lines as `git diff -M` writes them: files made programs and a program made plain (with and
// without a text change), a program moved and made plain, new programs (one empty), a program deleted.
// ApplyPatch leaves the same texts and the same programs as `git apply`; a new program gets what the umask
// allows, as git's does, and a changed file keeps its other permission bits.
TEST_F(PatchFormsTest, ModeLinesMakeProgramsAndPlainFilesAsGitApplyDoes) {
    std::string body;
    for (int i = 0; i < 20; ++i)
        body += fmt::format("echo line {} of a script long enough for git to see a rename\n", i);
    const auto programs = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    auto set_exec = [&](const std::string& name, bool on) {
        fs::permissions(repo() / name, programs, on ? fs::perm_options::add : fs::perm_options::remove);
    };
    test::put_file(repo() / "run.sh", "echo run\n");
    test::put_file(repo() / "edit.sh", "echo edit\n");
    for (const char* name : {"tool.sh", "was.sh", "gone.sh"}) {
        test::put_file(repo() / name, std::string("echo ") + name + "\n" + body);
        set_exec(name, true);
    }
    commit("base");
    set_exec("run.sh", true);
    set_exec("edit.sh", true);
    test::put_file(repo() / "edit.sh", "echo edited\n");
    set_exec("tool.sh", false);
    fs::create_directories(repo() / "bin");
    ASSERT_TRUE(git({"mv", "was.sh", "bin/is.sh"}));
    set_exec("bin/is.sh", false);
    fs::remove(repo() / "gone.sh");
    test::put_file(repo() / "new/new.sh", "echo new\n");
    test::put_file(repo() / "new/empty.sh", "");
    set_exec("new/new.sh", true);
    set_exec("new/empty.sh", true);
    commit("modes");
    const auto diff = git({"diff", "-M", "HEAD~1", "HEAD"});
    ASSERT_TRUE(diff);
    for (const char* part : {"diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n",
                             "diff --git a/new/empty.sh b/new/empty.sh\nnew file mode 100755\n",
                             "old mode 100755\nnew mode 100644\nsimilarity index 100%\nrename from was.sh",
                             "deleted file mode 100755"})
        ASSERT_NE(diff->find(part), std::string::npos) << part << "\n" << *diff;

    const fs::path mine = tree_of("HEAD~1", "mine");
    const fs::path theirs = tree_of("HEAD~1", "theirs");
    // The bits a change keeps, and ones a moved file loses.
    fs::permissions(mine / "run.sh", fs::perms(0640));
    fs::permissions(mine / "edit.sh", fs::perms(0664));
    fs::permissions(mine / "tool.sh", fs::perms(0755));
    fs::permissions(mine / "was.sh", fs::perms(06755));
    struct stat run_before {};
    ASSERT_EQ(::stat((mine / "run.sh").c_str(), &run_before), 0);
    const mode_t umask_before = ::umask(027);
    auto r = ours(mine, *diff);
    std::string error;
    const bool git_applied = git_apply(theirs, *diff, &error);
    ::umask(umask_before);
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content, "Applied patch to 7 file(s) (+2 -22 lines).");
    ASSERT_TRUE(git_applied) << error;
    const fs::path truth = tree_of("HEAD", "truth");
    EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(theirs, false));
    EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(truth, false));
    const std::set<std::string> executable = {"edit.sh", "new/empty.sh", "new/new.sh", "run.sh"};
    EXPECT_EQ(test::executable_files(mine), executable);
    EXPECT_EQ(test::executable_files(theirs), executable);
    EXPECT_EQ(test::executable_files(truth), executable);
    for (const char* made : {"new/new.sh", "new/empty.sh"}) {
        EXPECT_EQ(test::mode_of(mine / made), 0750u) << made;
        EXPECT_EQ(test::mode_of(mine / made), test::mode_of(theirs / made)) << made;
    }
    EXPECT_EQ(test::mode_of(mine / "run.sh"), 0750u);
    EXPECT_EQ(test::mode_of(mine / "edit.sh"), 0775u);
    EXPECT_EQ(test::mode_of(mine / "tool.sh"), 0644u);
    EXPECT_EQ(test::mode_of(mine / "bin/is.sh"), 0644u);
    // Only the mode changed: the file itself got it, not a new copy.
    struct stat run_after {};
    ASSERT_EQ(::stat((mine / "run.sh").c_str(), &run_after), 0);
    EXPECT_EQ(run_after.st_ino, run_before.st_ino);

    // A mode change whose file is swapped for a link after it was read changes neither the file it read
    // nor the one the link leads to.
    tolm::testing::TempDir outside;
    test::put_file(outside.path() / "victim.sh", "echo victim\n");
    fs::permissions(outside.path() / "victim.sh", fs::perms(0644));
    const fs::path swapped = tree_of("HEAD~1", "swapped");
    fs::permissions(swapped / "run.sh", fs::perms(0644));
    bool swap_done = false;
    tolm::base::FailingFileCalls swapping;
    swapping.after_read = [&](std::size_t) {
        if (std::exchange(swap_done, true))
            return;
        fs::rename(swapped / "run.sh", swapped / "read.sh");
        fs::create_symlink(outside.path() / "victim.sh", swapped / "run.sh");
    };
    ToolResult refused;
    {
        tolm::base::ScopedFileCalls scoped(swapping);
        refused = ours(swapped, "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n");
    }
    ASSERT_TRUE(swap_done);
    ASSERT_TRUE(refused.is_error) << refused.content;
    EXPECT_TRUE(refused.content.starts_with("Failed to write file run.sh: ")) << refused.content;
    EXPECT_EQ(test::mode_of(outside.path() / "victim.sh"), 0644u);
    EXPECT_EQ(test::mode_of(swapped / "read.sh"), 0644u);
}

// GNU `diff -ruN` writes a file that one side lacks with the epoch as its date and an empty range: a
// creation or a deletion, as `patch` reads it, in any time zone diff ran in.
TEST_F(PatchFormsTest, DiffRuNAddsAndDeletesAsPatchDoes) {
    test::put_file(ws("a/kept.txt"), "kept\nold\n");
    test::put_file(ws("a/gone.txt"), "gone\n");
    test::put_file(ws("a/sub/deep.txt"), "deep\n");
    test::put_file(ws("b/kept.txt"), "kept\nnew\n");
    test::put_file(ws("b/added.txt"), "added\nlines\n");
    test::put_file(ws("b/sub/deep.txt"), "deep\n");
    test::put_file(ws("b/sub/new/more.txt"), "more\n");
    for (const std::string tz : {"UTC0", "CST-8", "EST5"}) {
        const auto diff =
            test::run_program_in(workspace(), "sh", {"-c", "TZ=" + tz + " diff -ruN a b; [ $? -eq 1 ]"});
        ASSERT_TRUE(diff) << tz;
        ASSERT_NE(diff->find("+0,0 @@"), std::string::npos) << *diff;
        const fs::path mine = ws("mine");
        const fs::path theirs = ws("theirs");
        for (const auto& dir : {mine, theirs}) {
            fs::remove_all(dir);
            fs::copy(ws("a"), dir, fs::copy_options::recursive);
        }
        auto r = ours(mine, *diff);
        ASSERT_FALSE(r.is_error) << tz << ": " << r.content;
        EXPECT_EQ(r.content, "Applied patch to 4 file(s) (+4 -2 lines).") << tz;
        std::string error;
        ASSERT_TRUE(test::run_program_in(theirs, "patch", {"-p1", "-s", "-E"}, *diff, &error)) << error;
        EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(theirs, false)) << tz;
        EXPECT_EQ(test::tree_digest(mine, false), test::tree_digest(ws("b"), false)) << tz;
    }
}

// A name git quoted may hold any byte; one with a line break would add a line of its own to the question
// and the summary.
TEST_F(ApplyPatchTest, QuotedNamesWithControlCharactersAreRefused) {
    auto r = apply(
        "diff --git \"a/x\\ny\" \"b/x\\ny\"\nnew file mode 100644\n--- /dev/null\n+++ \"b/x\\ny\"\n"
        "@@ -0,0 +1 @@\n+a\n");
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(
        r.content,
        "Cannot apply the patch: ApplyPatch does not write file names with control characters (\"x\\ny\")");
    EXPECT_TRUE(fs::is_empty(workspace()));
}

// The readings behind the three tests above, on texts small enough to show each rule.
TEST(UnifiedDiffTest, MailTextEpochSidesAndQuotedNames) {
    struct Case {
        std::string diff;
        std::optional<std::string> old_path;  // of the first file record
        std::optional<std::string> new_path;
        std::size_t files = 1;
    };
    const std::string hunk = "@@ -1 +1 @@\n-a\n+b\n";
    const std::vector<Case> cases = {
        {"--- a/x\t1970-01-01 00:00:00.000000000 +0000\n+++ b/x\t2024-05-01 10:00:00.1 +0200\n@@ -0,0 +1 "
         "@@\n+n\n",
         std::nullopt, "x"},
        {"--- a/x\t2024-05-01 10:00:00 +0200\n+++ b/x\t1969-12-31 19:00:00.000000000 -0500\n@@ -1 +0,0 "
         "@@\n-o\n",
         "x", std::nullopt},
        // Not the epoch, or not an empty range: an update.
        {"--- a/x\t1970-01-01 00:00:01.000000000 +0000\n+++ b/x\t2024-05-01 10:00:00 +0200\n@@ -0,0 +1 "
         "@@\n+n\n",
         "x", "x"},
        {"--- a/x\t1970-01-01 08:00:00.000000000 +0800\n+++ b/x\t2024-05-01 10:00:00 +0200\n" + hunk, "x",
         "x"},
        // A signature after the last hunk, then more mail text; a mail's "From " line starts the next one.
        {"--- a/x\n+++ b/x\n" + hunk +
             "-- \n2.39.5\n\n- not a hunk\n+ nor this\nFrom 0123 Mon Sep 17 2001\n"
             "Subject: [PATCH] two\n folded\n---\n y | 2 +-\n\n--- a/y\n+++ b/y\n" +
             hunk,
         "x", "x", 2},
        // git quotes names with bytes outside ASCII; the sides of "diff --git" name an empty new file.
        {"--- \"a/\\344\\270\\255 t.txt\"\t2024-01-01\n+++ \"b/\\344\\270\\255 t.txt\"\n" + hunk, "中 t.txt",
         "中 t.txt"},
        {"diff --git a/e m.txt b/e m.txt\nnew file mode 100644\nindex 0000000..e69de29\n", std::nullopt,
         "e m.txt"},
        // A MIME boundary named by a Content-Type header folded onto its next line ends the part; so does
        // the next commit of a log, its id in full.
        {"Content-Type: multipart/mixed;\n\tboundary=\"=_b 1\"\n\n--=_b 1\n--- a/x\n+++ b/x\n" + hunk +
             "--=_b 1\n- not a hunk\n--=_b 1--\n",
         "x", "x"},
        {"--- a/x\n+++ b/x\n" + hunk + "\ncommit " + std::string(40, 'a') +
             " (HEAD -> main)\nAuthor: t\n\n    - msg\n",
         "x", "x"},
    };
    for (const auto& c : cases) {
        auto parsed = apply_patch::parse_unified_diff(c.diff);
        ASSERT_TRUE(parsed) << c.diff << ": " << parsed.error();
        ASSERT_EQ(parsed->size(), c.files) << c.diff;
        EXPECT_EQ((*parsed)[0].old_path, c.old_path) << c.diff;
        EXPECT_EQ((*parsed)[0].new_path, c.new_path) << c.diff;
    }
    // A "-- " line followed by more hunk lines is a hunk that undercounts, as before; so is a line that only
    // looks like a boundary no header named, or a commit line without a full id.
    const std::vector<std::pair<std::string, std::string>> undercounts = {
        {"-- \n+c\n", "line 6: '-- '"},
        {"--=_b 1--\n", "line 6: '--=_b 1--'"},
        {"commit abc123\n    - msg\n", "line 7: '    - msg'"},
    };
    for (const auto& [after, error] : undercounts) {
        auto undercounted = apply_patch::parse_unified_diff("--- a/x\n+++ b/x\n" + hunk + after);
        ASSERT_FALSE(undercounted) << after;
        EXPECT_TRUE(undercounted.error().starts_with(error + " is outside any hunk")) << undercounted.error();
    }
}

}  // namespace
}  // namespace ostrel::tools
