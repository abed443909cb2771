/*
 * Checks the edit matcher, its closest-region hint and the Edit tool, from pure string cases up to
 * edits of real files. The first tests call resolve_edit and closest_region directly, and one
 * compares the hint with a slow scan written out here, so a change to the scoring has to be made
 * in both places. The later tests run tools through execute, then read back the reply, the file's
 * bytes and the change history. SwapBeforeBind sits between the tool and the file calls to alter
 * the disk in mid-edit, and the last test also calls the formatter functions on their own.
 */
#include "engine/tools/file_edit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <dtl/dtl.hpp>
#include <future>
#include <random>
#include <thread>

#include "base/fs_test_support.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/batch_edit.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/file_tools_test_support.hpp"
#include "engine/tools/formatter.hpp"
#include "engine/tools/notebook_edit.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

// Runs the matcher on plain strings, first the edits that succeed, then the refusals with their
// messages. The texts are compared whole because the model reads them to decide its next call.
TEST(ResolveEditTest, ExactAndLinePassesKeepEverythingElse) {
    struct Case {
        const char* name;
        std::string file;
        std::string old_s;
        std::string new_s;
        bool all;
        std::string expected;
        std::uint64_t replacements;
        const char* kind;
    };
    // Breaks inside the replacement follow the file, not the request: in the mixed case "x\ny"
    // goes in as "x\r\ny" although the replaced region held a bare "\n", while the "\n" after d
    // stays. Matches do not overlap: in "aaa" the first "aa" is taken and one "a" remains, giving
    // "ba". In the line pass the region takes in its last line break only when old_string ends
    // with one, so "a  " leaves the "\r\n" in place.
    const Case cases[] = {
        {"crlf file, lf strings", "a\r\nb\r\nc\r\n", "b\nc", "B\nC", false, "a\r\nB\r\nC\r\n", 1, "exact"},
        {"mixed keeps the rest", "a\r\nb\nc\r\nd\n", "b\nc", "x\ny", false, "a\r\nx\r\ny\r\nd\n", 1, "exact"},
        {"bom kept, bom in old", "\xEF\xBB\xBFhello", "\xEF\xBB\xBFhello", "bye", false,
         "\xEF\xBB\xBF"
         "bye",
         1, "exact"},
        {"replace all", "x x x", "x", "y", true, "y y y", 3, "exact"},
        {"overlapping counted once", "aaa", "aa", "b", true, "ba", 1, "exact"},
        {"trailing blanks in old", "def f():\n    return 1\n", "def f():   \n    return 1",
         "def g():\n    return 2", false, "def g():\n    return 2\n", 1, "trailing_whitespace_normalized"},
        {"line pass with final break", "a  \nb\nc\n", "a\nb\n", "z\n", false, "z\nc\n", 1,
         "trailing_whitespace_normalized"},
        {"line pass crlf region end", "a \r\nb\r\n", "a  ", "q", false, "q\r\nb\r\n", 1,
         "trailing_whitespace_normalized"},
    };
    for (const auto& c : cases) {
        auto r = resolve_edit(c.file, c.old_s, c.new_s, c.all);
        // Has to be an ASSERT, since the lines below read through r and an error result holds no
        // resolution.
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->new_text, c.expected) << c.name;
        EXPECT_EQ(r->replacements, c.replacements) << c.name;
        EXPECT_EQ(r->match_kind, c.kind) << c.name;
    }
    EXPECT_EQ(resolve_edit("x", "", "y", false).error(), "old_string must not be empty");
    // The byte-order mark is dropped from old_string before the two strings are compared, so these
    // count as equal.
    EXPECT_EQ(resolve_edit("x", "\xEF\xBB\xBFx", "x", false).error(),
              "old_string and new_string must be different");
    EXPECT_EQ(
        resolve_edit("x x", "x", "y", false).error(),
        "old_string appears 2 times. Either provide a larger string with more surrounding context to make it "
        "unique, or set replace_all to true to replace every occurrence.");
    // replace_all is true here and still does not help: it covers exact matches only. "a \nb" and
    // "a\t\nb" both equal "a\nb" once trailing blanks are ignored, and two such places are
    // refused.
    EXPECT_EQ(resolve_edit("a \nb\na\t\nb\n", "a\nb", "c", true).error(),
              "old_string has no exact match, and ignoring trailing whitespace it matches 2 places. Copy "
              "old_string "
              "exactly from the file, with enough surrounding lines to make it unique.");
    // The blank after "a" in the request keeps the exact pass from finding it inside "  a". The
    // line pass then drops that blank but keeps leading ones, so "a" and "  a" differ.
    EXPECT_TRUE(resolve_edit("  a\n", "a \n", "b", false)
                    .error()
                    .starts_with("old_string not found"));  // indentation
    EXPECT_TRUE(resolve_edit("a\n", " \n\n", "b", false)
                    .error()
                    .ends_with("No similar region was found; re-read the file."));
    EXPECT_TRUE(resolve_edit("", "a", "b", false)
                    .error()
                    .ends_with("No similar region was found; re-read the file."));
}

TEST(ClosestRegionTest, ShowsTheMostSimilarWindowWithNumbers) {
    const std::string file = "def f():\n    total = 1;\n    print(total)\n}\n";
    EXPECT_EQ(closest_region(file, "total = 2;\nprint(total)"),
              "Closest match is lines 2-3 (95% similar):\n1\tdef f():\n2\t    total = 1;\n3\t    "
              "print(total)\n4\t}\n"
              "Copy old_string from the file exactly and retry.");
    EXPECT_EQ(closest_region("", "a"), std::nullopt);
    // The two texts have no character in common, so no window reaches the 0.5 needed for a hint.
    EXPECT_EQ(closest_region("alpha\nbeta\n", "zzzzzzzzzzzzzz"), std::nullopt);

    std::string lines;
    for (int i = 1; i <= 150; ++i)
        lines += fmt::format("line number {}\n", i);
    std::string want;
    for (int i = 101; i <= 140; ++i)
        want += fmt::format("line number {}\n", i);
    // The window is 40 lines long, but the listing stops after 30: it starts two lines before the
    // match, at 99, and ends at 128, directly followed by the closing sentence. Numbers are padded
    // to the widest one, hence the blank before 99.
    const auto hint = closest_region(lines, want);
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->starts_with("Closest match is lines 101-140 (100% similar):\n 99\tline number 99\n"));
    EXPECT_NE(hint->find("128\tline number 128\nCopy"), std::string::npos);

    // A blank request matches the first blank line; a very long line is cut in the listing.
    EXPECT_TRUE(
        closest_region("a\n\nb\n", "   \n\n")->starts_with("Closest match is lines 2-2 (100% similar):"));
    const std::string long_line = std::string(5000, 'k');
    const auto cut = closest_region("k\n" + long_line + "\n", "k");
    ASSERT_TRUE(cut);
    EXPECT_NE(cut->find("... [line truncated: 5000 bytes]"), std::string::npos);

    // More than 100000 lines: no hint at all.
    std::string huge;
    // Each line equals the request and would score 100%, so only the line limit can explain the
    // missing hint.
    for (int i = 0; i < 100001; ++i)
        huge += "x\n";
    EXPECT_EQ(closest_region(huge, "x"), std::nullopt);
}

// The hint's window and score against a plain scan of every window with dtl's common subsequences, on random
// files and requests (ASCII and not, lines of all lengths, requests copied from the file with changes):
// the scan's shortcuts never change the answer.
TEST(ClosestRegionTest, FindsTheWindowAPlainScanFinds) {
    // The fixed seed makes a failing round repeat on the next run. All random data below comes
    // from this one generator, so an added or removed draw changes everything after it.
    std::mt19937 rng(11);
    // The last letter takes two bytes in UTF-8, so a score counted in bytes instead of characters
    // would differ from the scan's.
    const std::u32string alphabet = U"abcde fgé";
    // Gives a line of 1 to `most` characters. The fixed ends matter because a blank there would be
    // trimmed by closest_region but not by the scan below. A line of one character ends up as "y".
    auto random_line = [&](std::size_t most) {
        std::u32string line;
        const std::size_t length = 1 + rng() % most;
        for (std::size_t i = 0; i < length; ++i)
            line.push_back(alphabet[rng() % alphabet.size()]);
        line.front() = U'x';  // nothing to trim
        line.back() = U'y';
        return line;
    };
    auto encoded = [](const std::u32string& text) {
        std::string out;
        for (const char32_t c : text)
            tolm::base::utf8::append(out, c);
        return out;
    };
    // The reference score of one line pair: twice the common subsequence over the summed lengths,
    // 1 for equal lines. When one line is more than three times as long as the other, the highest
    // possible value is used instead of the real one: lengths 2 and 10 give 4/12 = 0.33, whatever
    // the text. closest_region has to use the same rule, or the percentages checked below would
    // part.
    auto score = [](const std::u32string& piece, const std::u32string& line) {
        if (piece == line)
            return 1.0f;
        // The sum cannot be zero here, as two empty lines are equal and have already returned.
        const std::size_t lo = std::min(piece.size(), line.size());
        const std::size_t total = piece.size() + line.size();
        if (std::max(piece.size(), line.size()) > 3 * lo)
            return 2.0f * static_cast<float>(lo) / static_cast<float>(total);
        dtl::Diff<char32_t, std::u32string> diff(piece, line);
        diff.compose();
        return 2.0f * static_cast<float>(diff.getLcsVec().size()) / static_cast<float>(total);
    };
    // A later window better by a single character of 800 still wins.
    {
        std::string a(400, 'a');
        std::string b(400, 'b');
        // Every third character is drawn from 'c' to 'v', so the lines are not one repeated
        // letter.
        for (std::size_t i = 0; i < 400; i += 3) {
            a[i] = static_cast<char>('c' + rng() % 20);
            b[i] = static_cast<char>('c' + rng() % 20);
        }
        // Overwrites `count` characters with '#', which occurs in neither line, so each one takes
        // exactly one character off the common subsequence. The positions 100, 150 and 200 used
        // here lie well inside the 400.
        auto changed = [](std::string text, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i)
                text[100 + 50 * i] = '#';
            return text;
        };
        const std::string file =
            changed(a, 2) + "\n" + changed(b, 1) + "\n" + changed(a, 1) + "\n" + changed(b, 1) + "\n";
        const auto hint = closest_region(file, a + "\n" + b + "\n");
        ASSERT_TRUE(hint);
        EXPECT_TRUE(hint->starts_with("Closest match is lines 3-4 (100% similar):")) << hint->substr(0, 60);
        // The same with one line: 397, 398 and 399 of 400 characters are kept, so the best
        // improves at each step and the last line has to win.
        const auto single =
            closest_region(changed(a, 3) + "\n" + changed(a, 2) + "\n" + changed(a, 1) + "\n", a);
        ASSERT_TRUE(single);
        EXPECT_TRUE(single->starts_with("Closest match is lines 3-3 (100% similar):"))
            << single->substr(0, 60);
    }
    // Every third round uses lines of up to 80 characters and a request copied from the file; the
    // others use short lines and an unrelated request.
    for (int round = 0; round < 150; ++round) {
        std::vector<std::u32string> file(20 + rng() % 60);
        for (auto& line : file)
            line = random_line(round % 3 == 0 ? 80 : 12);
        std::vector<std::u32string> pieces(1 + rng() % 4);
        const std::size_t from = rng() % file.size();
        for (std::size_t j = 0; j < pieces.size(); ++j) {
            // Most requests resemble no region: many windows then score alike, and the best moves in small
            // steps.
            pieces[j] = round % 3 != 0 ? random_line(12) : file[(from + j) % file.size()];
            // 'z' is in no file line, so about half the pieces carry a character that cannot
            // match.
            if (rng() % 2 == 0)
                pieces[j][rng() % pieces[j].size()] = U'z';
        }
        std::string file_text;
        for (const auto& line : file)
            file_text += encoded(line) + "\n";
        std::string request;
        for (const auto& piece : pieces)
            request += encoded(piece) + "\n";

        // A window is as long as the request but never longer than the file. Here that is at most
        // 4 lines against at least 20.
        const std::size_t k = std::min(pieces.size(), file.size());
        float best = 0.0f;
        std::size_t best_at = 0;
        for (std::size_t p = 0; p + k <= file.size(); ++p) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < k; ++j)
                sum += score(pieces[j], file[p + j]);
            // The strict comparison keeps the first of several windows with equal scores, and the
            // hint is expected to choose the same one.
            if (sum / static_cast<float>(k) > best) {
                best = sum / static_cast<float>(k);
                best_at = p;
            }
        }
        const auto hint = closest_region(file_text, request);
        // The limit belongs to the accepted side: a mean of exactly 0.5 still has to give a hint.
        if (best < 0.5f) {
            EXPECT_EQ(hint, std::nullopt) << round;
            continue;
        }
        ASSERT_TRUE(hint) << round;
        // Line numbers count from 1 while best_at counts from 0, so the last line of the window is
        // best_at + k. nearbyint rounds a half to the even number by default, so 62.5 is shown as
        // 62.
        EXPECT_TRUE(
            hint->starts_with(fmt::format("Closest match is lines {}-{} ({}% similar):\n", best_at + 1,
                                          best_at + k, static_cast<long>(std::nearbyint(best * 100.0f)))))
            << round << ": " << hint->substr(0, hint->find('\n'));
    }
}

class FileEditTest : public test::FileToolFixture {};

// A file one byte over the editing tools' limit (sparse: it takes no disk) is refused by each of them with a
// text that names the limit, before it is read; nothing is written or recorded.
TEST_F(FileEditTest, TheEditingToolsRefuseAFileOverTheirLimit) {
    const std::string big = ws("big.ipynb").string();
    { std::ofstream(big, std::ios::binary) << "{\"cells\": []}"; }
    // The stream above is a temporary, closed at the end of its statement, so its text is on disk
    // before the file grows. The added bytes read as zeros.
    fs::resize_file(big, kEditableFileBytes + 1);
    const std::string too_large = fmt::format(
        "the file is {} bytes, larger than the 64 MiB that Edit, BatchEdit and NotebookEdit change; change "
        "it "
        "with a shell command instead",
        kEditableFileBytes + 1);
    // The three tools share the sentence about the limit and differ in the words before it;
    // BatchEdit also names the failing edit, counted from 0.
    struct Case {
        std::unique_ptr<Tool> tool;
        json input;
        std::string error;
    };
    Case cases[] = {
        {std::make_unique<FileEditTool>(),
         {{"file_path", big}, {"old_string", "cells"}, {"new_string", "sells"}},
         "Failed to read file " + big + ": " + too_large},
        {std::make_unique<BatchEditTool>(),
         {{"edits", {{{"file_path", big}, {"old_string", "cells"}, {"new_string", "sells"}}}}},
         "BatchEdit aborted — 1 validation error(s):\nEdit 0: cannot read " + big + ": " + too_large},
        {std::make_unique<NotebookEditTool>(),
         {{"notebook_path", big}, {"edit_mode", "insert"}, {"new_source", "x"}},
         "Failed to read notebook: " + too_large},
    };
    for (const auto& c : cases) {
        auto r = c.tool->execute(c.input, file_context());
        EXPECT_TRUE(r.is_error) << c.tool->name();
        EXPECT_EQ(r.content, c.error);
    }
    // The edit strings do occur in the file, so a tool that ignored the limit could have changed
    // it.
    EXPECT_EQ(fs::file_size(big), kEditableFileBytes + 1);
    EXPECT_TRUE(history().empty());
}

// Follows one file through two successful edits and then through the refusals. The steps build on
// each other: the second edit works on the result of the first, and the count at the end covers
// all of them.
TEST_F(FileEditTest, EditsRecordsAndRefusesAsTheToolShould) {
    test::put_file(ws("a.txt"), "one\r\ntwo\r\n");
    ::chmod(ws("a.txt").c_str(), 0755);
    auto ctx = file_context();
    auto r = FileEditTool().execute(
        {{"file_path", "a.txt"}, {"old_string", "two\n"}, {"new_string", "2\n3\n"}}, ctx);
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content, "Successfully edited " + ws("a.txt").string() + " (1 replacement).");
    EXPECT_EQ(*r.metadata,
              (json{{"file_path", ws("a.txt").string()}, {"replacements", 1}, {"match", "exact"}}));
    // The request used "\n" throughout, yet both the old and the new lines end in "\r\n". The
    // execute bits set above must survive as well, because the write puts a replacement in the
    // file's place.
    EXPECT_EQ(test::file_text(ws("a.txt")), "one\r\n2\r\n3\r\n");
    EXPECT_EQ(test::mode_of(ws("a.txt")), 0755u);
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].tool_name, "Edit");
    // The record holds the bytes from before the edit with their "\r\n", not the normalised text
    // used for matching.
    EXPECT_EQ(h[0].before_content, "one\r\ntwo\r\n");

    // The file has "one" without the blanks, so only the line pass can match, and the reply says
    // so.
    auto ws_note =
        FileEditTool().execute({{"file_path", "a.txt"}, {"old_string", "one   "}, {"new_string", "1"}}, ctx);
    EXPECT_EQ(ws_note.content, "Successfully edited " + ws("a.txt").string() +
                                   " (1 replacement; matched after ignoring trailing whitespace).");

    EXPECT_EQ(FileEditTool()
                  .execute({{"file_path", "a.txt"}, {"old_string", "x"}, {"new_string", "x"}}, ctx)
                  .content,
              "old_string and new_string must be different");
    // A null replace_all is an input error; it is not read as false or as a missing field.
    EXPECT_TRUE(
        FileEditTool()
            .execute(
                {{"file_path", "a.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", nullptr}},
                ctx)
            .content.starts_with("Invalid input: "));
    // Nothing named "dir" exists yet. The directory is created only after this check, and the same
    // call then gives a different reason.
    EXPECT_EQ(
        FileEditTool().execute({{"file_path", "dir"}, {"old_string", "x"}, {"new_string", "y"}}, ctx).content,
        "Failed to read file " + ws("dir").string() + ": No such file or directory");
    fs::create_directory(ws("dir"));
    EXPECT_EQ(
        FileEditTool().execute({{"file_path", "dir"}, {"old_string", "x"}, {"new_string", "y"}}, ctx).content,
        "Failed to read file " + ws("dir").string() + ": not a regular file");
    // The byte 0xFF never occurs in UTF-8, so the read fails before any matching, although "x" is
    // in the file.
    test::put_file(ws("bin.txt"), "x\xFF");
    EXPECT_TRUE(FileEditTool()
                    .execute({{"file_path", "bin.txt"}, {"old_string", "x"}, {"new_string", "y"}}, ctx)
                    .content.starts_with("Failed to read file "));
    EXPECT_TRUE(
        FileEditTool()
            .execute({{"file_path", "a.txt"}, {"old_string", "nothing like it at all"}, {"new_string", "y"}},
                     ctx)
            .content.starts_with("Cannot edit " + ws("a.txt").string() + ": old_string not found"));

    // The engine's own settings are refused before anything is opened.
    test::put_file(engine_home() / "settings.json", "{}");
    auto protected_edit = FileEditTool().execute({{"file_path", (engine_home() / "settings.json").string()},
                                                  {"old_string", "{}"},
                                                  {"new_string", "[]"}},
                                                 ctx);
    EXPECT_EQ(protected_edit.content,
              "Permission denied: File tools cannot modify Ostrel settings, permission rules, or "
              "credentials. Use the "
              "settings or authentication commands.");
    EXPECT_EQ(test::file_text(engine_home() / "settings.json"), "{}");
    // Only the two successful edits are recorded; none of the refusals adds an entry.
    EXPECT_EQ(history().size(), 2u);
}

// A file renamed away and another put in its place between the read and the write: the write is refused and
// the newcomer untouched.
class SwapBeforeBind final : public tolm::base::FileCalls {
  public:
    // Hands every call on to the real file system, except that the first fstat runs `swap`
    // beforehand. An empty function makes it a plain pass-through.
    explicit SwapBeforeBind(std::function<void()> swap) : swap_(std::move(swap)) {}
    tolm::base::Result<int, std::error_code> open(const fs::path& p, int flags, unsigned mode) override {
        return real().open(p, flags, mode);
    }
    tolm::base::Result<std::size_t, std::error_code> read(int fd, char* buf, std::size_t len) override {
        return real().read(fd, buf, len);
    }
    tolm::base::Result<std::size_t, std::error_code> write(int fd, const char* buf,
                                                           std::size_t len) override {
        return real().write(fd, buf, len);
    }
    std::error_code fsync(int fd) override { return real().fsync(fd); }
    std::error_code fchmod(int fd, unsigned mode) override { return real().fchmod(fd, mode); }
    std::error_code close(int fd) override { return real().close(fd); }
    std::error_code rename(const fs::path& a, const fs::path& b) override { return real().rename(a, b); }
    std::error_code unlink(const fs::path& p) override { return real().unlink(p); }
    tolm::base::Result<int, std::error_code> openat(int d, const fs::path& n, int f, unsigned m) override {
        return real().openat(d, n, f, m);
    }
    std::error_code renameat(int a, const fs::path& b, int c, const fs::path& d) override {
        return real().renameat(a, b, c, d);
    }
    std::error_code unlinkat(int d, const fs::path& n) override { return real().unlinkat(d, n); }
    std::error_code mkdirat(int d, const fs::path& n, unsigned m) override { return real().mkdirat(d, n, m); }
    // A descriptor opened before the swap still refers to the file that was moved away, while its
    // old name now leads to the new one. The member is emptied before the function is called, so
    // the swap happens once, even if the function itself leads back here.
    tolm::base::Result<tolm::base::FileStat, std::error_code> fstat(int fd) override {
        if (swap_) {
            std::exchange(swap_, nullptr)();
        }
        return real().fstat(fd);
    }
    tolm::base::Result<tolm::base::FileStat, std::error_code> fstatat(int d, const fs::path& n,
                                                                      bool f) override {
        return real().fstatat(d, n, f);
    }

  private:
    // Asks for the real calls by name; going through whichever object is installed would lead back
    // into this one.
    static tolm::base::FileCalls& real() { return tolm::base::real_file_calls(); }
    std::function<void()> swap_;
};

TEST_F(FileEditTest, AFileMovedOrReplacedMeanwhileIsNotWritten) {
    test::put_file(ws("m.txt"), "old\n");
    // Runs in the middle of execute below, after the test has put "old" in place. The rename keeps
    // the original so that both files can be examined afterwards.
    SwapBeforeBind swap([&] {
        fs::rename(ws("m.txt"), ws("away.txt"));
        test::put_file(ws("m.txt"), "newcomer\n");
    });
    // Declared after `swap`, so it is destroyed first and the replaced calls never outlive the
    // object they point to.
    tolm::base::ScopedFileCalls scoped(swap);
    auto r = FileEditTool().execute({{"file_path", "m.txt"}, {"old_string", "old"}, {"new_string", "new"}},
                                    file_context());
    EXPECT_EQ(r.content, "Failed to write file " + ws("m.txt").string() +
                             ": the file was moved or replaced while being edited");
    // Both files keep their own text: the edit reached neither the new file under the old name nor
    // the original under its new one.
    EXPECT_EQ(test::file_text(ws("m.txt")), "newcomer\n");
    EXPECT_EQ(test::file_text(ws("away.txt")), "old\n");
    EXPECT_TRUE(history().empty());
}

// Each call changes its own line of the same file. If two calls read the same text, the later
// write would bring back the other's "empty" line, so the final text shows whether reading and
// writing happen under one lock.
TEST_F(FileEditTest, HundredConcurrentEditsOfOneFileLoseNothing) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += fmt::format("slot {:03} empty\n", i);
    test::put_file(ws("shared.txt"), text);
    const auto ctx = file_context();
    std::vector<std::future<ToolResult>> calls;
    // launch::async forces a thread for each call; the default policy could run them one after
    // another inside get(). `ctx` is shared by reference and was declared before the futures,
    // whose destructors wait for their threads, so it outlives them all.
    for (int i = 0; i < 100; ++i)
        calls.push_back(std::async(std::launch::async, [&ctx, i] {
            return FileEditTool().execute({{"file_path", "shared.txt"},
                                           {"old_string", fmt::format("slot {:03} empty", i)},
                                           {"new_string", fmt::format("slot {:03} done", i)}},
                                          ctx.for_call("tu_" + std::to_string(i)));
        }));
    for (auto& c : calls)
        EXPECT_FALSE(c.get().is_error);
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += fmt::format("slot {:03} done\n", i);
    EXPECT_EQ(test::file_text(ws("shared.txt")), expected);
    EXPECT_EQ(history().size(), 100u);
    // A path's entry in the lock table has to go once its last user is done, or the table would
    // grow with every file edited.
    EXPECT_EQ(file_lock_table_size(), 0u);
}

TEST_F(FileEditTest, TheFormatterRunsAfterTheWriteAndAHangingOneIsKilled) {
    test::put_file(ws("f.cc"), "int  x=1;\n");
    const auto clang_format = tolm::base::find_program("clang-format", tolm::base::search_path_from_env());
    ASSERT_TRUE(clang_format) << "clang-format is installed by scripts/setup";
    auto ctx = file_context();
    ctx.config.formatter["cpp"] = core::FormatterConfig{{*clang_format, "-i", "{file}"}, {".cc"}, false};
    auto r =
        FileEditTool().execute({{"file_path", "f.cc"}, {"old_string", "x=1"}, {"new_string", "y=2"}}, ctx);
    EXPECT_EQ(r.content, "Successfully edited " + ws("f.cc").string() + " (1 replacement).");
    // The edit alone leaves "int  y=2;". The single blank and the spaces around "=" come from the
    // formatter, which therefore ran after the write. The reply above does not mention it.
    EXPECT_EQ(test::file_text(ws("f.cc")), "int y = 2;\n");

    // Arguments: the path alone, in place of the placeholder, or appended; extensions compared exactly.
    core::Config config;
    config.formatter["a"] = core::FormatterConfig{{"fmt"}, {".py"}, false};
    EXPECT_EQ(formatter_command("/w/x.py", config), (std::vector<std::string>{"fmt", "/w/x.py"}));
    // Only an argument that is the placeholder and nothing else is replaced, so "x$FILE" stays as
    // written. Since one was replaced, the path is not appended as well.
    config.formatter["a"] = core::FormatterConfig{{"fmt", "-w", "$FILE", "-q", "x$FILE"}, {".py"}, false};
    EXPECT_EQ(formatter_command("/w/x.py", config),
              (std::vector<std::string>{"fmt", "-w", "/w/x.py", "-q", "x$FILE"}));
    config.formatter["a"] = core::FormatterConfig{{"fmt", "-w"}, {".PY"}, false};
    EXPECT_EQ(formatter_command("/w/x.py", config), std::nullopt);
    config.formatter["a"] = core::FormatterConfig{{"fmt", "-w"}, {""}, false};
    EXPECT_EQ(formatter_command("/w/Makefile", config),
              (std::vector<std::string>{"fmt", "-w", "/w/Makefile"}));
    // The entry matched this very path a moment ago, so the flag alone turns it off.
    config.formatter["a"].disabled = true;
    EXPECT_EQ(formatter_command("/w/Makefile", config), std::nullopt);

    // A formatter that does not end is killed with everything it started once the limit passes.
    const std::string marker = "ostrel-formatter-hang-" + tolm::base::random_hex(6);
    // The script and a child of its own (which keeps the marker in its command line) both hang.
    test::put_file(ws("hang.sh"), "#!/bin/sh\nsh -c 'sleep 300; :' \"$1-child\" &\nsleep 301\n");
    ::chmod(ws("hang.sh").c_str(), 0755);
    // The marker becomes the script's first argument and the path its second. The random part
    // keeps pgrep from finding processes of another run. The ":" after the child's sleep makes its
    // shell stay alive instead of turning into sleep, so the marker remains visible in the process
    // list.
    core::Config hanging;
    hanging.formatter["h"] = core::FormatterConfig{{ws("hang.sh").string(), marker}, {".txt"}, false};
    const auto started = std::chrono::steady_clock::now();
    // The token is one that is never cancelled, so only the 300 ms limit can end the script.
    try_format_file(ws("x.txt").string(), hanging, tolm::base::CancellationToken::none(),
                    std::chrono::milliseconds(300));
    // Far below the 300 seconds the processes would sleep, yet wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    std::string left;
    // A killed process can stay listed for a moment until it is reaped, so the search is repeated
    // up to 50 times with 20 ms between, about a second in all. Killing the script alone would
    // leave its child to be found here.
    for (int i = 0; i < 50; ++i) {
        left = tolm::base::run("pgrep", {"-f", marker}, o)->stdout_bytes;
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace ostrel::tools
