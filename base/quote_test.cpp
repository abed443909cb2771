#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolm::base {
namespace {

// What keeps a text on its line is escaped, in both forms; quotes and backslashes only inside the quotes,
// where they would end the value early.
TEST(Quote, EscapesWhatWouldBreakTheLine) {
    struct Case {
        std::string text;
        std::string escaped;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain 文字", "plain 文字", R"("plain 文字")"},
        {"a\r\nb\tc", R"(a\r\nb\tc)", R"("a\r\nb\tc")"},
        {std::string("\0\x1b\x7f", 3), R"(\0\u{1b}\u{7f})", R"("\0\u{1b}\u{7f}")"},
        {"\u0085\u2028\u2029", R"(\u{85}\u{2028}\u{2029})", R"("\u{85}\u{2028}\u{2029}")"},
        {R"(say "hi" \ bye)", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"bad \xff byte", "bad \uFFFD byte", "\"bad \uFFFD byte\""},
        {"", "", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
        EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
    }
}

}  // namespace
}  // namespace tolm::base
