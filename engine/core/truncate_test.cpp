#include "engine/core/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::core::truncate {
namespace {

std::string lines(std::size_t n, std::string_view each = "x") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.append(each);
        out.push_back('\n');
    }
    return out;
}

TEST(Truncate, ToolOutputHalves) {
    EXPECT_EQ(truncate_tool_output("abcdefghij", 4),
              "ab\n\n[... 6 bytes omitted from the middle of this output ...]\n\nij");
    EXPECT_EQ(truncate_tool_output("abcdefghij", 10), "abcdefghij");
    EXPECT_EQ(truncate_tool_output("abcdefghij", 0),
              "\n\n[... 10 bytes omitted from the middle of this output ...]\n\n");
    // "é" (two bytes) straddles the half point: the head loses a byte, the omission gains it.
    EXPECT_EQ(truncate_tool_output("ab\xC3\xA9"
                                   "cdefgh",
                                   6),
              "ab\n\n[... 5 bytes omitted from the middle of this output ...]\n\nfgh");
    // The tail starts after a character that straddles its start.
    EXPECT_EQ(truncate_tool_output("abcdef\xC3\xA9yz", 6),
              "abc\n\n[... 5 bytes omitted from the middle of this output ...]\n\nyz");
    EXPECT_EQ(truncate_middle("short", 100), "short");
    EXPECT_EQ(truncate_middle("abcdefghij", 4), truncate_tool_output("abcdefghij", 4));
}

TEST(Truncate, Windows) {
    EXPECT_EQ(head_window("a\nb\nc\n", 2, 100), "a\nb");
    EXPECT_EQ(head_window("abc", 1, 2), "ab");
    EXPECT_EQ(head_window("abc", 0, 2), "");
    EXPECT_EQ(head_window("a\nb", 5, 100), "a\nb");
    EXPECT_EQ(head_window("\xC3\xA9\xC3\xA9", 1, 3), "\xC3\xA9");  // the byte limit backs off to a boundary
    EXPECT_EQ(tail_window("a\nb\nc\n", 2, 100), "b\nc\n");
    EXPECT_EQ(tail_window("abc", 1, 2), "bc");
    EXPECT_EQ(tail_window("abc", 0, 2), "");
    EXPECT_EQ(tail_window("a\nb", 1, 100), "b");
    EXPECT_EQ(tail_window("\xC3\xA9\xC3\xA9", 1, 3), "\xC3\xA9");  // starts on the next boundary
    EXPECT_EQ(tail_window("\n", 1, 100), "\n");
    EXPECT_EQ(join_head_tail("h", "3 bytes", "t"), "h\n\n... (3 bytes omitted) ...\n\nt");
}

TEST(Truncate, BoundHeadTailLimits) {
    // 102400 bytes with 3999 line feeds passes; one more byte or line feed does not.
    std::string text = lines(3999, "y");
    text.append(std::string(102400 - text.size(), 'z'));
    ASSERT_EQ(text.size(), 102400u);
    EXPECT_FALSE(bound_head_tail(text));
    EXPECT_TRUE(bound_head_tail(text + "z"));
    std::string more_lines = lines(4000, "y");
    EXPECT_TRUE(bound_head_tail(more_lines));

    // 4000 lines each ending in a line feed: only the line feed after line 2000 is left out.
    const auto bounded = bound_head_tail(more_lines);
    ASSERT_TRUE(bounded);
    const std::string head = lines(2000, "y");
    EXPECT_EQ(*bounded,
              head.substr(0, head.size() - 1) + "\n\n... (1 bytes omitted) ...\n\n" + lines(2000, "y"));
}

TEST(Truncate, BoundHeadTailOneLongLine) {
    std::string text(200000, 'a');
    text[51199] = '\xC3';  // a two-byte character across the head's byte limit
    text[51200] = '\xA9';
    const auto bounded = bound_head_tail(text);
    ASSERT_TRUE(bounded);
    const std::string_view head = head_window(text, kWindowLines, kWindowBytes);
    EXPECT_EQ(head.size(), 51199u);
    const std::string_view tail = tail_window(std::string_view(text).substr(head.size()), 2000, 51200);
    EXPECT_EQ(tail.size(), 51200u);
    EXPECT_EQ(*bounded, join_head_tail(head, std::to_string(200000 - 51199 - 51200) + " bytes", tail));
}

}  // namespace
}  // namespace ostrel::core::truncate
