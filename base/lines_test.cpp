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
    EXPECT_EQ(lines_of("a\n\nb\r"), (V{"a", "", "b"}));
    EXPECT_EQ(lines_of("a\rb"), (V{"a\rb"}));
}

}  // namespace
}  // namespace tolm::base
