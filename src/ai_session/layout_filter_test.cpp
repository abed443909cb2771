/*
 * Checks that the layout filter shows the same text and records the same document however an
 * answer is cut into pieces. The stream helper pushes the pieces through a Filter and then
 * finishes it, and the result is compared with written expectations or with strip, which takes the
 * whole text at once. Further tests cover log lines and counters, the size limits, discarding a
 * turn and using one Filter for a second turn. The last two call the fence-line helpers and the
 * tag stripper directly.
 */
#include "src/ai_session/layout_filter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tolm::ai_session::layout {
namespace {

using Json = nlohmann::json;

const std::string kLayout = R"({"version":1,"blocks":[{"type":"empty_hint"}]})";
// Two blocks instead of one, so a test can tell which of the two documents was recorded.
const std::string kLayout2 = R"({"version":1,"blocks":[{"type":"update_hint"},{"type":"empty_hint"}]})";

// Pushes the pieces through a new Filter, then finishes it.
std::string stream(const std::vector<std::string>& pieces, std::optional<Json>* recorded = nullptr) {
    Filter f;
    std::string out;
    for (const auto& p : pieces)
        out += f.push(p);
    out += f.finish();
    // Read after finish, because a fence whose closing line has no line feed is only settled
    // there.
    if (recorded)
        *recorded = f.recorded();
    return out;
}

// Splits by byte, not by character: 前 reaches the filter as three pieces, so partial UTF-8
// sequences must pass through unharmed.
std::vector<std::string> bytes_of(std::string_view text) {
    std::vector<std::string> out;
    for (char c : text)
        out.emplace_back(1, c);
    return out;
}

TEST(LayoutFilter, FormsThatAreTakenOutAndFormsThatStay) {
    struct Case {
        const char* name;
        std::string answer;
        std::string shown;
        // Separate from removal: the fence with version 2 is taken out of the text, yet nothing is
        // recorded for it.
        bool records;
    };
    // A fence goes together with the line feed of its closing line, while a bare document goes
    // only from its first brace to its last. So the text after a bare document, here " 然后\n",
    // keeps its leading space and its line feed.
    std::vector<Case> cases = {
        {"layout fence", "```layout\n" + kLayout + "\n```\n", "", true},
        {"json fence", "前\n```json\n" + kLayout + "\n```\n后", "前\n后", true},
        {"empty info fence", "```\n" + kLayout + "\n```\n", "", true},
        {"json fence, no blocks", "```json\n{\"version\":1}\n```\n", "```json\n{\"version\":1}\n```\n",
         false},
        {"json fence, wrong version", "```json\n{\"version\":2,\"blocks\":[]}\n```\n", "", false},
        {"layout fence, not JSON", "```layout\nnot json\n```\nok", "ok", false},
        {"bare", "看这里\n" + kLayout + " 然后\n", "看这里\n 然后\n", true},
        {"bare with braces in strings", "{\"version\":1,\"blocks\":[],\"x\":\"}\\\"{\"}\nafter", "\nafter",
         false},  // layout-like but a third member: removed, not recorded
        {"bare, not layout-like", "  {\"a\": 1}\n", "  {\"a\": 1}\n", false},
        {"other language fence", "```python\n" + kLayout + "\n```\n", "```python\n" + kLayout + "\n```\n",
         false},
        {"four spaces indent", "    ```layout\nx\n", "    ```layout\nx\n", false},
        {"tab indent", "\t```layout\nx\n", "\t```layout\nx\n", false},
        {"tags around a fence", "<layout>\n```layout\n" + kLayout + "\n```\n</layout>", "", true},
        {"tags around words", "<layout>words</layout>", "<layout>words</layout>", false},
        {"layout on the tag's line", "<layout>" + kLayout + "</layout>", "<layout>" + kLayout + "</layout>",
         false},
        {"longer closing fence", "```layout\n" + kLayout + "\n`````\nz", "z", true},
        {"backticks with text do not close", "```layout\n" + kLayout + "\n``` x\n```\n", "", false},
        {"CRLF", "a\r\n```layout\r\n" + kLayout + "\r\n```\r\nb\r\n", "a\r\nb\r\n", true},
        {"unclosed bare dropped", "keep\n{\"a\": [1, 2\nlost text", "keep\n", false},
        {"partial tag shown at finish", "abc<lay", "abc<lay", false},
    };
    for (const auto& c : cases) {
        std::optional<Json> recorded;
        EXPECT_EQ(stream({c.answer}, &recorded), c.shown) << c.name;
        // Checked for the single-piece run only; the random test further down compares the
        // recorded document across splits.
        EXPECT_EQ(recorded.has_value(), c.records) << c.name;
        EXPECT_EQ(stream(bytes_of(c.answer)), c.shown) << c.name << " (byte by byte)";
        EXPECT_EQ(strip(c.answer).text, c.shown) << c.name << " (strip)";
    }
}

TEST(LayoutFilter, LastValidLayoutWinsAndIsNormalised) {
    // Three candidates in a row: a valid fence, a valid bare document and a fence with an unknown
    // block type. The last is removed from the text but does not displace the recorded one, so
    // kLayout2 stands.
    std::string answer = "```layout\n" + kLayout + "\n```\n" + kLayout2 + "\n```json\n" +
                         R"({"version":1,"blocks":[{"type":"nope"}]})" + "\n```\n";
    auto s = strip(answer);
    ASSERT_TRUE(s.layout.has_value());
    // The JSON library keeps object keys sorted, so blocks is printed before version although the
    // input had them the other way round.
    EXPECT_EQ(s.layout->dump(), R"({"blocks":[{"type":"update_hint"},{"type":"empty_hint"}],"version":1})");
    EXPECT_EQ(s.text, "\n");  // the line feed after the bare document stays
}

TEST(LayoutFilter, LogLinesNameWhatHappened) {
    // Must be in place before the first strip, since the checks read the lines logged during those
    // calls.
    base::log::ScopedCapture capture;
    (void)strip("```layout\nnope\n```\n");
    EXPECT_TRUE(capture.contains("layout.invalid reason=bad_json"));
    (void)strip("```json\n{\"version\":3,\"blocks\":[]}\n```\n");
    EXPECT_TRUE(capture.contains("layout.invalid reason=bad_version"));
    // The counters carry on from call to call, so only the difference is checked. The next strip
    // holds one valid bare document and one with the unknown type x, which moves each counter by
    // exactly one.
    auto ok_before = bare_ok_count();
    auto invalid_before = bare_invalid_count();
    (void)strip(kLayout + "\n{\"version\":1,\"blocks\":[{\"type\":\"x\"}]}\n");
    EXPECT_EQ(bare_ok_count(), ok_before + 1);
    EXPECT_EQ(bare_invalid_count(), invalid_before + 1);
    EXPECT_TRUE(capture.contains("layout.bare_ok blocks=1"));
    EXPECT_TRUE(capture.contains("layout.bare_invalid reason=unknown_block"));
    (void)strip("{\"never\": \"closed\"");
    EXPECT_TRUE(capture.contains("layout.bare_unclosed"));
}

TEST(LayoutFilter, BareLimitCountsFromTheBrace) {
    // A complete object whose closing brace is its 8193rd byte is still concluded.
    std::string head = R"({"version":1,"blocks":[],"pad":")";
    std::string tail = "\"}";
    // The filler takes what head and tail leave over: with 32 and 2 bytes of those and a total of
    // 8193, it is 8159 bytes.
    std::string exact = head + std::string(kMaxBareBytes + 1 - head.size() - tail.size(), 'x') + tail;
    // Guards the arithmetic above; one byte off and the test would sit on the wrong side of the
    // limit.
    ASSERT_EQ(exact.size(), kMaxBareBytes + 1);
    EXPECT_EQ(strip(exact + "\n").text, "\n");  // layout-like (third member: invalid), removed

    // One byte more and the text passes through.
    base::log::ScopedCapture capture;
    // Here the closing brace is the 8194th byte, so the object is given up before it is complete.
    std::string over = head + std::string(kMaxBareBytes + 2 - head.size() - tail.size(), 'x') + tail;
    EXPECT_EQ(strip(over + "\n").text, over + "\n");
    EXPECT_TRUE(capture.contains("layout.bare_too_large"));
}

TEST(LayoutFilter, HeldTextStaysWithinTheLimits) {
    // An unclosed brace followed by a megabyte: never more than the bare limit held, and the text shows.
    Filter bare;
    std::string shown = bare.push("{\"a\":");
    std::string chunk(1000, 'y');
    chunk += '\n';
    std::size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
        shown += bare.push(chunk);
        most = std::max(most, bare.held_bytes());
    }
    // The extra byte agrees with the previous test, where an object one byte over the limit is
    // still concluded.
    EXPECT_LE(most, kMaxBareBytes + 1);
    // 1,001,005 bytes went in and at most 8193 may be held, so at least 992,812 must have come
    // out. Finish is not called, so held text does not count as shown.
    EXPECT_GT(shown.size(), 990'000u);

    // An unclosed layout fence: at most the fence limit and one line.
    Filter fence;
    shown = fence.push("```layout\n");
    most = 0;
    for (int i = 0; i < 1000; ++i) {
        shown += fence.push(chunk);
        most = std::max(most, fence.held_bytes());
    }
    // The slack over the limit is 2018 bytes: two lines of 1001 bytes each, and 16.
    EXPECT_LE(most, kMaxFenceBodyBytes + 2 * chunk.size() + 16);
    // Proves that an oversized fence is shown and not swallowed; the bound leaves room for what is
    // still held out of 1,001,010 bytes.
    EXPECT_GT(shown.size(), 900'000u);
}

TEST(LayoutFilter, FinishDiscardingDropsOnlyHeldCandidates) {
    base::log::ScopedCapture capture;
    Filter open_fence;
    EXPECT_EQ(open_fence.push("hi\n```layout\n{\"version\":"), "hi\n");
    EXPECT_EQ(open_fence.finish_discarding(), "");
    // Nothing is logged when a turn is discarded, not even that the fence was left open.
    EXPECT_TRUE(capture.records().empty());

    Filter blanks;
    EXPECT_EQ(blanks.push("a\n  "), "a\n");
    // Spaces at the start of a line are held because they may be the indentation of a fence. They
    // are ordinary text, so discarding gives them back.
    EXPECT_EQ(blanks.finish_discarding(), "  ");
}

TEST(LayoutFilter, AFinishedFilterStartsAfresh) {
    // Whatever state a turn ends in (either way of ending), the next turn through the same Filter shows
    // what a new Filter shows, in one piece and byte by byte.
    const std::vector<std::string> endings = {
        "plain words", "line\n",     "  ",   "```pyth", "```python\nx = 1", "```layout\n{\"version\":",
        "{\"a\": [1",  "<layout>\n", "<lay",
    };
    // Holds a fence, a bare document and a tag pair, so state left over from the first turn has
    // several ways to show itself, such as a python fence still counted as open.
    const std::string next =
        "next\n```layout\n" + kLayout + "\n```\n" + kLayout + "\n<layout></layout>done\n";
    const std::string expected = strip(next).text;
    for (bool discarding : {false, true}) {
        for (const auto& ending : endings) {
            for (bool bytewise : {false, true}) {
                // A new Filter for each combination, so a failure belongs to the one ending named
                // in the message.
                Filter f;
                (void)f.push(ending);
                (void)(discarding ? f.finish_discarding() : f.finish());
                std::string shown;
                for (const auto& piece : bytewise ? bytes_of(next) : std::vector<std::string>{next})
                    shown += f.push(piece);
                shown += f.finish();
                EXPECT_EQ(shown, expected)
                    << ending << (discarding ? " (discarded)" : "") << (bytewise ? " (byte by byte)" : "");
            }
        }
    }
}

TEST(LayoutFilter, StripSeesTheLastLineOfAFenceAsComplete) {
    // The whole text closes the fence on its last line; the stream only sees that at finish, with the same
    // shown text but the unclosed log label.
    std::string answer = "```json\n" + kLayout + "\n```";
    EXPECT_EQ(strip(answer).text, "");
    EXPECT_TRUE(strip(answer).layout.has_value());
    EXPECT_EQ(stream({answer}), "");
}

// Answers built from the pieces the filter must tell apart, each ending with a line feed.
std::string generate(std::mt19937& rng) {
    // Pieces are joined without separators, so a fence may land in the middle of a line and become
    // plain text. That is fine: the test needs no expected text, only agreement between the two
    // passes.
    const std::vector<std::string> pieces = {
        "普通的文字，",
        "text ",
        "\n",
        "\r\n",
        "  ",
        "\t",
        "`",
        "``",
        "<layout>",
        "</layout>",
        "<lay",
        "<",
        "```layout\n" + kLayout + "\n```\n",
        "```json\n" + kLayout2 + "\n```\n",
        "```JSON \r\n{\"version\":1}\r\n```\r\n",
        "```\n{\"a\":\"}\"}\n```\n",
        "```python\nx = {1: 2}\n" + kLayout + "\n```\n",
        "    ```layout\n",
        kLayout + "\n",
        "{\"version\":1,\"blocks\":[],\"s\":\"\\\"}{\\\\\"}\n",
        "{\"a\": \"b\\\"}\" } tail\n",
        "{ never closed ",
        "```layout\nunclosed body\n",
        "<layout>\n```layout\n" + kLayout + "\n```\n</layout>\n",
        "😀 ",
        "\xE3\x80\x80",
        "🙂\n",
    };
    std::string answer;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i)
        answer += pieces[rng() % pieces.size()];
    // Completes the last line, which strip would otherwise treat as complete while the stream
    // waits for finish.
    answer += '\n';
    return answer;
}

TEST(LayoutFilter, AnySplitOfAnyAnswerMatchesStrip) {
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // answers on every platform, so a failure can be repeated.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 400; ++round) {
        std::string answer = generate(rng);
        auto whole = strip(answer);
        // A failed ASSERT returns from this lambda only, so the remaining splits of the same
        // answer are still tried.
        auto check = [&](const std::vector<std::string>& pieces, const char* how) {
            std::optional<Json> recorded;
            ASSERT_EQ(stream(pieces, &recorded), whole.text) << how << "\n" << answer;
            ASSERT_EQ(recorded, whole.layout) << how << "\n" << answer;
        };
        check({answer}, "one delta");
        check(bytes_of(answer), "byte by byte");
        // Tries each byte position as the cut, including those inside a multi-byte character or
        // between the backticks of a fence.
        for (std::size_t cut = 1; cut < answer.size(); ++cut)
            check({answer.substr(0, cut), answer.substr(cut)}, "two deltas");
        std::vector<std::string> random_split;
        for (std::size_t pos = 0; pos < answer.size();) {
            std::size_t len = 1 + rng() % 9;
            // The substring stops at the end of the answer, so the last piece may be shorter than
            // len.
            random_split.push_back(answer.substr(pos, len));
            pos += len;
        }
        check(random_split, "random deltas");
    }
}

TEST(LayoutFilter, OpeningInfoAndClassify) {
    EXPECT_EQ(opening_info("```layout\r\n"), std::optional<std::string_view>("layout"));
    // Up to three spaces of indentation and more than three backticks are accepted. An empty info
    // string is a result of its own, distinct from no fence at all.
    EXPECT_EQ(opening_info("   ````"), std::optional<std::string_view>(""));
    EXPECT_FALSE(opening_info("    ```").has_value());
    EXPECT_FALSE(opening_info("``x").has_value());
    EXPECT_FALSE(opening_info("\r\n").has_value());
    // Case and surrounding spaces are ignored, but the word must match whole: jsonc is not json.
    EXPECT_EQ(classify(" LaYoUt "), FenceKind::Layout);
    EXPECT_EQ(classify(""), FenceKind::Json);
    EXPECT_EQ(classify("Json"), FenceKind::Json);
    EXPECT_EQ(classify("jsonc"), FenceKind::Other);
}

TEST(TagStripper, PairsWithWhiteSpaceOnlyAreRemoved) {
    // One stripper serves all the pushes below, so each expectation relies on the previous one
    // having left nothing held.
    TagStripper t;
    // The ideographic space, three bytes in UTF-8, counts as white space, so everything from the
    // opening tag on is held until the next push completes the pair.
    EXPECT_EQ(t.push("a<layout>\n\xE3\x80\x80 </lay"), "a");
    EXPECT_EQ(t.push("out>b"), "b");
    // The x rules out a pair of white space only, so the held tag is released with it.
    EXPECT_EQ(t.push("<layout> x"), "<layout> x");
    // A tag straight after a stray < is not taken as an opening tag, so nothing is held back.
    EXPECT_EQ(t.push("<<layout>"), "<<layout>");
    EXPECT_EQ(t.push("<layo"), "");
    EXPECT_EQ(t.flush(), "<layo");
}

}  // namespace
}  // namespace tolm::ai_session::layout
