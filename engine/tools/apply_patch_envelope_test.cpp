/*
 * Exercises the envelope code purely on strings in memory, with no file read or written. One test
 * turns envelope text into hunks and checks the exact errors, one searches line lists directly,
 * one runs parsed chunks over file texts, and one extracts an envelope from a shell command. The
 * apply test gets its chunks from parse_patch instead of building them by hand, so a parsing
 * change can also fail there. Error texts are compared literally, so rewording a message means
 * changing these expectations.
 */
#include "engine/tools/apply_patch_envelope.hpp"

#include <gtest/gtest.h>

namespace ostrel::tools::apply_patch::envelope {
namespace {

using Lines = std::vector<std::string>;

TEST(EnvelopeParseTest, HunksAndTheirLineNumberedErrors) {
    // Blank lines around the envelope and spaces around its first marker are accepted, and an
    // envelope with no hunks parses as an empty list, not as an error.
    auto empty = parse_patch("\n  *** Begin Patch  \n*** End Patch\n\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The blank line before "*** End of File" has no prefix character and counts as empty context,
    // so "" ends both the expected and the replacement lines. The last update has no @@ line,
    // which leaves its chunk without an anchor.
    auto parsed = parse_patch(
        "*** Begin Patch\n"
        "*** Add File: new.txt\n+first\n+\n"
        "*** Delete File: old.txt\n"
        "*** Update File: src/a.rs\n*** Move to: src/b.rs\n@@ fn main\n ctx\n-gone\n+came\n\n*** End of "
        "File\n"
        "*** Update File: c.txt\n keep\n+more\n"
        "*** End Patch");
    ASSERT_TRUE(parsed) << parsed.error();
    // Must be fatal: the checks below index hunks 0 to 3.
    ASSERT_EQ(parsed->size(), 4u);
    EXPECT_EQ((*parsed)[0].contents, "first\n\n");
    EXPECT_EQ((*parsed)[1].kind, Hunk::Kind::Delete);
    const Hunk& update = (*parsed)[2];
    EXPECT_EQ(update.move_path, "src/b.rs");
    ASSERT_EQ(update.chunks.size(), 1u);
    EXPECT_EQ(update.chunks[0].anchor, "fn main");
    EXPECT_EQ(update.chunks[0].expected_lines, (Lines{"ctx", "gone", ""}));
    EXPECT_EQ(update.chunks[0].replacement_lines, (Lines{"ctx", "came", ""}));
    EXPECT_TRUE(update.chunks[0].at_end_of_file);
    EXPECT_FALSE((*parsed)[3].chunks[0].anchor);

    struct Bad {
        const char* patch;
        const char* error;
    };
    const Bad bad[] = {
        {"*** Begin Patch", "invalid patch: The last line of the patch must be '*** End Patch'"},
        {"x\n*** End Patch", "invalid patch: The first line of the patch must be '*** Begin Patch'"},
        {"*** Begin Patch\n\n*** Add File: a\n*** End Patch",
         "invalid hunk at line 2, '' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', "
         "'*** "
         "Delete File: {path}', '*** Update File: {path}'"},
        {"*** Begin Patch\n*** Add File: a\n\n*** End Patch",
         "invalid hunk at line 3, '' is not a valid hunk header"},
        {"*** Begin Patch\n*** Update File: a\n*** End Patch",
         "invalid hunk at line 2, Update file hunk for path 'a' is empty"},
        {"*** Begin Patch\n*** Update File: a\n@@ x\n*** End Patch",
         "invalid hunk at line 4, Update hunk does not contain any lines"},
        {"*** Begin Patch\n*** Update File: a\n@@ x\n*** Add File: b\n*** End Patch",
         "invalid hunk at line 4, Unexpected line found in update hunk: '*** Add File: b'"},
        {"*** Begin Patch\n*** Update File: a\n x\n*** Move to: b\n*** End Patch",
         "invalid hunk at line 4, Expected update hunk to start with a @@ context marker, got: '*** Move to: "
         "b'"},
        {"*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** Move to: c\n x\n*** End Patch",
         "invalid hunk at line 4, Unexpected line found in update hunk: '*** Move to: c'"},
        {"*** Begin Patch\n*** Update File: a\n x\n*** End of File\n\n y\n*** End Patch",
         "invalid hunk at line 6, Expected update hunk to start with a @@ context marker, got: ' y'"},
        {"<<'EOF'\n*** Begin Patch\n*** Bogus\n*** End Patch\nEOF",
         "invalid hunk at line 3, '*** Bogus' is not"},
    };
    for (const auto& b : bad) {
        auto r = parse_patch(b.patch);
        ASSERT_FALSE(r) << b.patch;
        EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
    }
    auto heredoc = parse_patch("<<\"EOF\"\n*** Begin Patch\n*** Delete File: a\n*** End Patch\nEOF\n");
    ASSERT_TRUE(heredoc);
    EXPECT_EQ(heredoc->size(), 1u);
    // Recognition needs no end marker, while parse_patch demands one.
    EXPECT_TRUE(is_envelope("<<EOF\n*** Begin Patch\n"));
    EXPECT_FALSE(is_envelope("--- a/x\n+++ b/x\n"));
}

TEST(EnvelopeSeekTest, ExactFirstThenGrowingToleranceAndUniqueness) {
    const Lines file{"a", "b  ", "c", "b", "‘q’ — x", "end"};
    EXPECT_EQ(seek_sequence(file, {"b"}, 0, false).index, 3u);  // exact beats the earlier tolerant one
    // Neither place matches exactly, but with trailing whitespace ignored the pair fits at 0 and
    // at 2, so no index is chosen.
    const Lines spaced{"x  ", "y", "x ", "y"};
    auto twice = seek_sequence(spaced, {"x", "y"}, 0, false);
    EXPECT_EQ(twice.kind, SeekResult::Kind::Ambiguous);
    EXPECT_EQ(twice.count, 2u);
    EXPECT_EQ(twice.tolerance, "trailing whitespace");
    auto unicode = seek_sequence(file, {"'q' - x"}, 0, false);
    EXPECT_EQ(unicode.kind, SeekResult::Kind::Found);
    EXPECT_EQ(unicode.index, 4u);
    // With end_of_file set, a one-line pattern in these six lines can only stand at index 5, so
    // "a" at index 0 is not found.
    EXPECT_EQ(seek_sequence(file, {"a"}, 0, true).kind, SeekResult::Kind::NotFound);  // only the last place
    EXPECT_EQ(seek_sequence(file, {"end"}, 0, true).index, 5u);
    EXPECT_EQ(seek_sequence(file, {}, 2, false).index, 2u);
    // The no-break space becomes a plain space beside the one already there, while the zero-width
    // space is left alone.
    EXPECT_EQ(normalise("“word” a — b it’s \u00A0\u200B"), "\"word\" a - b it's  \u200B");
}

TEST(EnvelopeApplyTest, KeepsMarksBreaksAndTheFilesOwnContext) {
    auto chunks = [](const std::string& body) {
        auto p = parse_patch("*** Begin Patch\n*** Update File: f\n" + body + "\n*** End Patch");
        EXPECT_TRUE(p) << p.error();
        return p ? (*p)[0].chunks : std::vector<UpdateFileChunk>{};
    };
    // The byte-order mark is a separate literal because a hex escape takes every hex digit after
    // it, and "a" is one.
    EXPECT_EQ(*apply_chunks("\xEF\xBB\xBF"
                            "a\r\nb\r\nc\r\n",
                            "f", chunks(" a\n-b\n+B\n+B2")),
              "\xEF\xBB\xBF"
              "a\r\nB\r\nB2\r\nc\r\n");
    // Untouched lines keep their own breaks, and the changed last line gains one the file lacked.
    EXPECT_EQ(*apply_chunks("a\nb\r\nc", "f", chunks("-c\n+C")), "a\nb\r\nC\n");
    // A chunk with only added lines goes to the end of the file, even though its anchor matched
    // the first line.
    EXPECT_EQ(*apply_chunks("top\nmid\nend\n", "f", chunks("@@ top\n+appended")),
              "top\nmid\nend\nappended\n");
    EXPECT_EQ(*apply_chunks("x\ny", "f", chunks(" y\n-\n+z")), "x\ny\nz\n");  // trailing empty expected line
    // The context line matches only by tolerance, and the file's own spacing is written back, not
    // the patch's.
    EXPECT_EQ(*apply_chunks("  keep  \nold\n", "f", chunks(" keep\n-old\n+new")), "  keep  \nnew\n");
    EXPECT_EQ(apply_chunks("a\n", "f", chunks("@@ nowhere\n x")).error(),
              "Failed to find context 'nowhere' in f");
    EXPECT_EQ(apply_chunks("a\n", "f", chunks("-b\n-c")).error(),
              "Failed to find expected lines in f:\nb\nc");
    EXPECT_EQ(
        apply_chunks("x \nx  \n", "f", chunks("-x\n+y")).error(),
        "The expected lines match 2 places in f only when ignoring trailing whitespace; copy them exactly or "
        "add context lines or an @@ anchor so they match once:\nx");
}

TEST(EnvelopeHeredocTest, RecognisesOnlyTheSafeForm) {
    const std::string env = "*** Begin Patch\n*** Delete File: a\n*** End Patch\n";
    auto with_cd = parse_heredoc_invocation("cd sub/dir && apply_patch <<'EOF'\n" + env + "EOF\n");
    ASSERT_TRUE(with_cd);
    EXPECT_EQ(with_cd->workdir, "sub/dir");
    EXPECT_EQ(with_cd->patch, env);
    // The other command spelling, a space before the delimiter, a CR after it and blank lines
    // after the terminator are all accepted.
    auto split = parse_heredoc_invocation("applypatch << EOF\r\n" + env + "EOF\n  \n");
    ASSERT_TRUE(split);
    EXPECT_FALSE(split->workdir);
    // Each entry breaks one rule, such as a directory that looks like an option, a missing
    // terminator or a command after it. The list needs a single element type, hence the explicit
    // std::string around the plain literal.
    for (const std::string& bad :
         {"cd -x && apply_patch <<EOF\n" + env + "EOF", "apply_patch <<-EOF\n" + env + "EOF",
          "apply_patch <<EOF\n" + env, "apply_patch <<EOF\n" + env + "EOF\nrm -rf /",
          std::string("apply_patch <<EOF\nhello\nEOF"), "cd a;b && apply_patch <<EOF\n" + env + "EOF",
          "apply_patch\n" + env})
        EXPECT_FALSE(parse_heredoc_invocation(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::tools::apply_patch::envelope
