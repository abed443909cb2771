/*
 * Runs the batch tool on real files in a test workspace and checks its answer, the files and the
 * recorded history together. One test covers a batch that succeeds, then one that is rejected and
 * must leave the files as the first left them. The other makes a rename fail midway and expects
 * the old texts back.
 */
#include "engine/tools/batch_edit.hpp"

#include <gtest/gtest.h>

#include "base/fs_test_support.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_tools_test_support.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

class BatchEditTest : public test::FileToolFixture {
  protected:
    static json edit(const std::string& path, const std::string& old_s, const std::string& new_s) {
        return {{"file_path", path}, {"old_string", old_s}, {"new_string", new_s}};
    }
};

TEST_F(BatchEditTest, ValidatesEverythingFirstThenWritesEachFileOnce) {
    test::put_file(ws("a.txt"), "alpha\r\nbeta\r\n");
    test::put_file(ws("b.txt"), "one\n");
    auto ctx = file_context();
    // The first two edits reach one file by a relative and an absolute path, and the second finds
    // its text only because the first has run: "ALPHA\nbeta" matches "ALPHA\r\nbeta", and the
    // replacement "x\ny" lands as "x\r\ny".
    auto r = BatchEditTool().execute(
        {{"edits",
          {edit("a.txt", "alpha", "ALPHA"), edit(ws("a.txt").string(), "ALPHA\nbeta", "x\ny"),
           edit("b.txt", "one", "two")}}},
        ctx);
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content, "BatchEdit applied 3 edits across 2 files.");
    EXPECT_EQ(*r.metadata, (json{{"edits_applied", 3},
                                 {"files_modified", 2},
                                 {"files", {ws("a.txt").string(), ws("b.txt").string()}}}));
    EXPECT_EQ(test::file_text(ws("a.txt")), "x\r\ny\r\n");
    // Three edits leave two history entries, since a file is recorded once per write.
    EXPECT_EQ(history().size(), 2u);
    const auto asked = handler().requests();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0].description, "BatchEdit: batch file edits (" + ws("a.txt").string() + ")");

    // Errors are collected in order and nothing is written.
    auto aborted = BatchEditTool().execute(
        {{"edits",
          {edit("b.txt", "missing text", "q"),
           edit("b.txt", "two", "three"),
           {{"file_path", "b.txt"}, {"old_string", ""}, {"new_string", "z"}, {"replace_all", true}},
           edit("nope.txt", "a", "b")}},
         {"description", "mine"}},
        ctx);
    // Edit 1 is valid, as the batch before left "two" in the file, so four edits give three errors
    // and the good one is dropped with the rest. The extra replace_all key in edit 2 is no input
    // error; that edit fails on its empty old_string.
    EXPECT_TRUE(aborted.is_error);
    EXPECT_TRUE(aborted.content.starts_with("BatchEdit aborted — 3 validation error(s):\nEdit 0 in " +
                                            ws("b.txt").string() + ": old_string not found"))
        << aborted.content;
    EXPECT_NE(aborted.content.find("\nEdit 2 in " + ws("b.txt").string() +
                                   ": old_string must not be empty\nEdit 3: cannot read " +
                                   ws("nope.txt").string() + ": No such file or directory"),
              std::string::npos)
        << aborted.content;
    EXPECT_EQ(test::file_text(ws("b.txt")), "two\n");
    EXPECT_EQ(BatchEditTool().execute({{"edits", json::array()}}, ctx).content,
              "edits array must not be empty");
    EXPECT_TRUE(BatchEditTool().execute({{"edits", "x"}}, ctx).content.starts_with("Invalid input: "));
}

TEST_F(BatchEditTest, AFailedWriteRollsTheWrittenFilesBack) {
    for (const char* f : {"1.txt", "2.txt", "3.txt"})
        test::put_file(ws(f), std::string("old ") + f + "\n");
    auto ctx = file_context();
    // The failure hits the second rename alone: 1.txt is already replaced by then, and the rename
    // that restores it succeeds. 3.txt is never reached, so the message counts one file rolled
    // back.
    tolm::base::FailingFileCalls failing(tolm::base::FailingFileCalls::Call::renameat,
                                         std::make_error_code(std::errc::read_only_file_system), 2);
    std::string result;
    {
        tolm::base::ScopedFileCalls scoped(failing);
        result = BatchEditTool()
                     .execute({{"edits",
                                {edit("1.txt", "old", "new"), edit("2.txt", "old", "new"),
                                 edit("3.txt", "old", "new")}}},
                              ctx)
                     .content;
    }
    EXPECT_EQ(result, "BatchEdit failed while writing " + ws("2.txt").string() +
                          " (Read-only file system). Rolled back 1 file(s).");
    for (const char* f : {"1.txt", "2.txt", "3.txt"})
        EXPECT_EQ(test::file_text(ws(f)), std::string("old ") + f + "\n");
    const auto h = history();
    ASSERT_EQ(h.size(), 2u);  // the first file's change and its reversal
    EXPECT_EQ(h[1].before_content, "new 1.txt\n");
    EXPECT_EQ(h[1].after_content, "old 1.txt\n");
}

}  // namespace
}  // namespace ostrel::tools
