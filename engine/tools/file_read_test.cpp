/*
 * Exercises the Read tool end to end on real files: each case writes a small file into the
 * fixture's workspace, runs the tool on it and compares the exact text or error that comes back.
 * The cases go from paging and line numbers, through the size cap and long lines, to line endings,
 * binary and special files, and last the input rules and permission questions. `cut_line` is also
 * called directly, and its result serves as the expected text for a streamed line.
 */
#include "engine/tools/file_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/core/base_names.hpp"
#include "engine/tools/file_tools_test_support.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

// Each call builds a new tool and, through `read`, a new context that allows access, so no state
// of the tool carries over from one read to the next. Tests that need a particular context call
// `execute` themselves.
class FileReadTest : public test::FileToolFixture {
  protected:
    ToolResult read(const json& input) { return FileReadTool().execute(input, file_context()); }
    ToolResult read_path(const fs::path& p, const json& extra = json::object()) {
        // The copy leaves the caller's options untouched, and the path is set last, so it wins
        // over a `file_path` in `extra`.
        json in = extra;
        in["file_path"] = p.string();
        return read(in);
    }
};

// Line numbers are padded on the left to a common width: one column for three lines, four for the
// first page of the big file.
TEST_F(FileReadTest, PagesNumberLinesAndPointAtTheNextOffset) {
    test::put_file(ws("three.txt"), "a\nb\nc\n");
    auto r = read_path(ws("three.txt"));
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content, "1\ta\n2\tb\n3\tc\n");

    std::string big;
    // 5000 lines of 9 bytes make 45000 bytes of text, below the 50 KB cap, so only the line limit
    // can end a page here.
    for (int i = 1; i <= 5000; ++i)
        big += fmt::format("line{:05}\n", i).substr(0, 10);  // 9 bytes and a line feed
    test::put_file(ws("big.txt"), big);
    auto first = read_path(ws("big.txt"));
    EXPECT_TRUE(
        first.content.ends_with("\n[truncated: 3000 more lines; call Read with offset=2001 to continue]\n"));
    EXPECT_TRUE(first.content.starts_with("   1\tline00001\n"));
    // The pages join without gap or overlap: 1 to 2000, 2001 to 4000, then 4001 to 5000, which
    // reaches the end and so has no trailer.
    auto second = read_path(ws("big.txt"), {{"offset", 2001}});
    EXPECT_TRUE(second.content.starts_with("2001\tline02001\n"));
    EXPECT_NE(second.content.find("offset=4001"), std::string::npos);
    auto last = read_path(ws("big.txt"), {{"offset", 4001}});
    EXPECT_TRUE(last.content.ends_with("5000\tline05000\n"));
    EXPECT_EQ(last.content.find("truncated"), std::string::npos);
    auto all = read_path(ws("big.txt"), {{"limit", 5000}});
    // Exactly one line feed per line also proves that no trailer was added, since a trailer brings
    // line feeds of its own.
    EXPECT_EQ(std::count(all.content.begin(), all.content.end(), '\n'), 5000);

    // Offsets 0 and 1 both start at line 1; past the end is an error; a limit of 0 is refused first.
    EXPECT_EQ(read_path(ws("three.txt"), {{"offset", 0}}).content, r.content);
    auto past = read_path(ws("three.txt"), {{"offset", 6}});
    EXPECT_TRUE(past.is_error);
    EXPECT_EQ(past.content, "Offset 6 exceeds total line count 3 in " + ws("three.txt").string());
    test::put_file(ws("empty.txt"), "");
    // The file is empty too, yet the answer is about the limit, so the limit is judged before the
    // content.
    EXPECT_EQ(read_path(ws("empty.txt"), {{"limit", 0}}).content, "limit must be at least 1");
    auto empty = read_path(ws("empty.txt"));
    EXPECT_FALSE(empty.is_error);
    EXPECT_EQ(empty.content, "[File " + ws("empty.txt").string() + " exists but is empty]");
    // A lone line feed is one empty line, not an empty file.
    test::put_file(ws("lf.txt"), "\n");
    EXPECT_EQ(read_path(ws("lf.txt")).content, "1\t\n");
}

TEST_F(FileReadTest, CapsThePageAndCutsLongLinesOnCharacterBoundaries) {
    std::string sixty;
    for (int i = 0; i < 60; ++i)
        sixty += std::string(1000, 'x') + "\n";
    test::put_file(ws("sixty.txt"), sixty);
    auto capped = read_path(ws("sixty.txt"));
    EXPECT_NE(capped.content.find("\n51\t"), std::string::npos);
    EXPECT_EQ(capped.content.find("\n52\t"), std::string::npos);
    EXPECT_TRUE(
        capped.content.ends_with("[truncated: 9 more lines; call Read with offset=52 to continue]\n"));

    // This line has no line feed at its end, but the output still closes it with one.
    test::put_file(ws("long.txt"), std::string(100000, 'y'));
    EXPECT_EQ(read_path(ws("long.txt")).content,
              "1\t" + std::string(2000, 'y') + "... [line truncated: 100000 bytes]\n");

    // Byte 2000 inside a three-byte character: the cut goes before it. 2000 bytes exactly stay whole.
    const std::string cjk = std::string(1999, 'a') + "中" + std::string(10, 'b');
    // The full length counts bytes, not characters: 1999 + 3 + 10 = 2012.
    EXPECT_EQ(cut_line(cjk), std::string(1999, 'a') + "... [line truncated: 2012 bytes]");
    EXPECT_EQ(cut_line(std::string(2000, 'z')), std::string(2000, 'z'));

    // The stream keeps a cut line's head whatever the chunking: a 3 MB line with a "\r\n" ending, then more.
    const std::string huge = "中" + std::string(3 * 1024 * 1024, 'q');
    // The length in the marker must be 3 + 3145728 = 3145731: neither the "\r" nor the "\n" of the
    // ending counts as part of the line.
    test::put_file(ws("huge.txt"), huge + "\r\nnext\n");
    EXPECT_EQ(read_path(ws("huge.txt")).content, "1\t" + cut_line(huge) + "\n2\tnext\n");
}

TEST_F(FileReadTest, MarksEndingsBinaryContentAndSpecialFiles) {
    test::put_file(ws("bom.txt"), "\xEF\xBB\xBFone\r\ntwo\rthree\r\n\xEF\xBB\xBFkeep\n");
    EXPECT_EQ(read_path(ws("bom.txt")).content, "1\tone\n2\ttwo\rthree\n3\t\xEF\xBB\xBFkeep\n");
    EXPECT_EQ(read_path(ws("bom.txt"), {{"offset", 1}, {"limit", 1}}).content,
              "1\tone\n\n[truncated: 2 more lines; call Read with offset=2 to continue]\n");

    std::string nul;
    for (int i = 1; i <= 12; ++i)
        nul += i == 10 ? std::string("bad\0line\n", 9) : "ok\n";
    test::put_file(ws("nul.txt"), nul);
    auto binary = read_path(ws("nul.txt"));
    EXPECT_TRUE(binary.is_error);
    EXPECT_EQ(binary.content,
              "File appears to be binary and cannot be displayed as text: " + ws("nul.txt").string());
    EXPECT_FALSE(read_path(ws("nul.txt"), {{"offset", 11}}).is_error);
    // 0xE9 opens a three-byte sequence in UTF-8, but a line feed follows, so the page is invalid
    // even without a NUL.
    test::put_file(ws("latin1.txt"), "caf\xE9\n");
    EXPECT_TRUE(read_path(ws("latin1.txt")).is_error);

    // The extension is matched whatever its case, here and for the PDF below.
    test::put_file(ws("photo.PNG"), "\x89PNG");
    EXPECT_TRUE(read_path(ws("photo.PNG"))
                    .content.starts_with("[Image file: " + ws("photo.PNG").string() + ". Read"));
    test::put_file(ws("doc.Pdf"), "%PDF");
    EXPECT_TRUE(read_path(ws("doc.Pdf")).content.starts_with("[PDF file: "));
    // An image name alone is not enough: a missing file is reported as missing.
    auto missing = read_path(ws("x.png"));
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.content, "File not found: " + ws("x.png").string());
    EXPECT_EQ(
        read_path(workspace()).content,
        workspace().string() + " is a directory, not a file. Use Bash with `ls` to list directory contents.");
    // Opening a pipe to read normally waits for a writer, and none comes here, so a plain blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(ws("pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_path(ws("pipe")).content, "Failed to read file: not a regular file");
}

TEST_F(FileReadTest, InputRulesAndTheSecondQuestionForALink) {
    EXPECT_EQ(read({{"offset", 1}}).content, "Invalid input: missing field `file_path`");
    EXPECT_TRUE(
        read({{"file_path", "a"}, {"offset", 1.5}}).content.starts_with("Invalid input: invalid type"));
    EXPECT_TRUE(read({{"file_path", "a"}, {"offset", -1}}).content.starts_with("Invalid input: "));
    test::put_file(ws("rel.txt"), "r\n");
    // A null option counts as absent, and a relative path is found in the workspace.
    EXPECT_EQ(read({{"file_path", "rel.txt"}, {"offset", nullptr}, {"limit", nullptr}}).content, "1\tr\n");
    // The input may also be an array giving the fields by position: the path, then the offset,
    // with the limit left off.
    EXPECT_EQ(read(json::array({ws("rel.txt").string(), 1})).content, "1\tr\n");

    tolm::testing::TempDir outside;
    test::put_file(outside.path() / "target.txt", "secret\n");
    fs::create_symlink(outside.path() / "target.txt", ws("link.txt"));
    auto ctx = file_context();
    auto r = FileReadTool().execute({{"file_path", ws("link.txt").string()}}, ctx);
    EXPECT_EQ(r.content, "1\tsecret\n");
    const auto asked = handler().requests();
    // One question names the link as given, the next the file it leads to. The size is asserted
    // first because the lines below index the list.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].description, "Read " + ws("link.txt").string());
    // The directory is made canonical because the temporary directory's own path may contain
    // links.
    EXPECT_EQ(asked[1].description, "Read " + (fs::canonical(outside.path()) / "target.txt").string());
    // The context is the one used above, so the new answer must take effect without building
    // another.
    handler().answer(core::PermissionDecision::deny());
    EXPECT_TRUE(FileReadTool().execute({{"file_path", ws("link.txt").string()}}, ctx).is_error);
}

}  // namespace
}  // namespace ostrel::tools
