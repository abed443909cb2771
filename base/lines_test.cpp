/*
 * Checks splitting and joining on empty text, doubled and final line feeds, and stray carriage
 * returns.
 */
#include "base/lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm::base {
namespace {

TEST(Lines, LineFeedsCarriageReturnsAndTheEnd) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(lines_of(""), V{});
    EXPECT_EQ(lines_of("\n"), V{""});
    EXPECT_EQ(lines_of("a\r\nb\n"), (V{"a", "b"}));
    // lines_of drops the carriage return of an unfinished last line; lines_at_feeds, given the
    // same text below, keeps it.
    EXPECT_EQ(lines_of("a\n\nb\r"), (V{"a", "", "b"}));
    EXPECT_EQ(lines_of("a\rb"), (V{"a\rb"}));
    // Only a carriage return before a line feed goes with it.
    EXPECT_EQ(lines_at_feeds("a\n\nb\r"), (V{"a", "", "b\r"}));
    // One carriage return goes with the line feed, the other stays.
    EXPECT_EQ(lines_at_feeds("a\r\r\n"), V{"a\r"});
    EXPECT_EQ(lines_at_feeds(""), V{});
    EXPECT_EQ(join_lines(std::vector<std::string>{"a", "", "b"}), "a\n\nb");
    EXPECT_EQ(join_lines(std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace tolm::base
