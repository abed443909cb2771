// Tolerant tool-input reading: the repairs that go beyond the common cases, and which error a failed repair
// reports.
#include "engine/api/tool_input.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace ostrel::api {
namespace {

using nlohmann::json;

TEST(ToolInputTest, RepairsInsideStringsAndAroundCommas) {
    struct Case {
        std::string text;
        json want;
    };
    const Case cases[] = {
        {"{\"a\":\"x\\uZZ\"}", {{"a", "x\\uZZ"}}},  // \u without four hex digits keeps its backslash
        {"{\"a\":\"x\\u12\"}", {{"a", "x\\u12"}}},  // too few digits before the string ends
        {"{\"a\":\"\x01\"}", {{"a", "\x01"}}},      // other control characters as \u00XX
        {"{\"a\":\"l1\nl2\r\f\b\"}", {{"a", "l1\nl2\r\f\b"}}},
        {"{\"a\":[1,2,],\"b\":1}", {{"a", {1, 2}}, {"b", 1}}},
        {"{\"a\":1 ,\n  }", {{"a", 1}}},
        {"{ \"a\": 1 , \n", {{"a", 1}}},
        {"{\"a\":[{\"b\":[1", {{"a", {{{"b", {1}}}}}}},  // four open: closed innermost first
        {"{\"k\":\"中文，\\q\"", {{"k", "中文，\\q"}}},
    };
    for (const auto& c : cases) {
        auto r = parse_tool_input(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(ToolInputTest, FailedRepairReportsTheErrorOfTheTrimmedInput) {
    const std::string cases[] = {
        "{\"a\":tru",           // the repaired text still does not parse
        "{\"a\":\"x\\",         // ends inside a string, after a backslash
        "{\"a\":1}}",           // a closer too many
        "{\"a\":\"b\" \"c\"}",  // nothing to repair
        "  {\"a\":  \n",        // cut after a colon
    };
    for (const auto& text : cases) {
        auto r = parse_tool_input(text);
        ASSERT_FALSE(r) << text;
        auto first =
            tolm::base::parse_json(tolm::base::utf8::trim(text),
                                   tolm::base::JsonParseOptions{tolm::base::DuplicateKeys::LastWins, 127});
        ASSERT_FALSE(first);
        EXPECT_EQ(r.error(), first.error().to_string()) << text;
    }
}

TEST(ToolInputTest, StripTrailingComma) {
    const std::pair<std::string, std::string> cases[] = {
        {"a,", "a"}, {"a, \n\t", "a"}, {"a,,", "a,"}, {"a", "a"}, {"a,x", "a,x"}, {"", ""}, {" , ", " "},
    };
    for (auto [in, want] : cases) {
        std::string text = in;
        strip_trailing_comma(text);
        EXPECT_EQ(text, want) << '"' << in << '"';
    }
}

}  // namespace
}  // namespace ostrel::api
