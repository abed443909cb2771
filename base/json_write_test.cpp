/*
 * Checks the writer's exact bytes: escapes, replacement of bad UTF-8, number layout, and compact
 * and pretty structure. Tables pair an input with its expected text, and further tests read the
 * output back through the parser to show that values and number types survive. The tests share no
 * state and can run in any order.
 */
#include "base/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/json.hpp"

namespace tolm::base {
namespace {

TEST(JsonWrite, StringEscapes) {
    struct Case {
        // std::string and not a char pointer, because one input holds a NUL byte.
        std::string in;
        std::string out;
    };
    // "a\xFF" and "b" are split since a hex escape would swallow the b as another digit. The
    // surrogate gives three replacements because ED cannot be followed by A0: ED fails alone, then
    // A0 and 80 are stray continuation bytes.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"a/b\x7f", "\"a/b\x7f\""},  // slash and DEL as they are
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},  // UTF-8 kept
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 not escaped
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},                                                       // invalid byte replaced
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},                              // truncated sequence: one replacement
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
    };
    for (const auto& c : cases) {
        // The marker shows that the function appends and leaves earlier content in place.
        std::string out = ">";
        append_json_string(out, c.in);
        EXPECT_EQ(out, ">" + c.out);
        EXPECT_EQ(json_quote(c.in), c.out);
        std::string streamed;
        write_json_string([&](std::string_view piece) { streamed.append(piece); }, c.in);
        EXPECT_EQ(streamed, c.out);
    }
}

// The streaming escaper with both replacement rules; a truncated sequence shows the difference.
TEST(JsonWrite, EscaperReplacesBadBytesPerSequenceOrPerByte) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, per_sequence, per_byte;
    };
    // F0 9F 98 lacks its fourth byte: one replacement per sequence, three per byte, and in both
    // cases the z that follows must survive.
    const Case cases[] = {
        {"a\"\xE4\xB8\xAD\n", "a\\\"\xE4\xB8\xAD\\n", "a\\\"\xE4\xB8\xAD\\n"},
        {"a\xE2\x82", "a" + r, "a" + r + r},
        {"\xF0\x9F\x98z", r + "z", r + r + r + "z"},
        {"\xFF\xE4\xB8\xAD", r + "\xE4\xB8\xAD", r + "\xE4\xB8\xAD"},
        {"\xED\xA0\x80", r + r + r, r + r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string seq, byte;
        escape_json_string(c.in, [&](std::string_view p) { seq.append(p); });
        escape_json_string(
            c.in, [&](std::string_view p) { byte.append(p); }, BadUtf8::PerByte);
        EXPECT_EQ(seq, c.per_sequence);
        EXPECT_EQ(byte, c.per_byte);
        // Quoting takes the escaper's default, one replacement per sequence.
        EXPECT_EQ(json_quote(c.in), "\"" + c.per_sequence + "\"");
    }
}

TEST(JsonWrite, ShortestFloats) {
    struct Case {
        double value;
        const char* text;
    };
    // The neighbours 1e15 and 1e16, and 0.00001 and 0.000001, sit on either side of the switch to
    // exponent form. 1234567890123456.7 is stored as ...456.75, so the expected last digit is 8.
    // Comparing text also tells -0.0 from 0.0 and lets NaN be checked, which == could not do.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e20, "1e20"},
        {1234567890123456.7, "1234567890123456.8"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_json_double(c.value), c.text) << c.text;
}

TEST(JsonWrite, FloatsReadBackExactly) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated. Random bit
    // patterns, unlike random values in a range, reach very large, very small and negative numbers
    // alike.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaN and infinities are written as null and could not read back as floats.
        if (!std::isfinite(d))
            continue;
        std::string text = format_json_double(d);
        auto back = parse_json(text);
        ASSERT_TRUE(back.ok()) << text;
        ASSERT_TRUE(back->is_number_float()) << text;  // never mistaken for an integer
        ASSERT_EQ(back->get<double>(), d) << text;
    }
}

TEST(JsonWrite, CompactAndPrettyForms) {
    // ordered_json keeps the members in the order listed here, which the expected texts rely on.
    // The empty containers are built by name, as bare braces would not say which kind is meant.
    nlohmann::ordered_json v = {{"name", "x"},
                                {"list", {1, -2, 2.5}},
                                {"empty_list", nlohmann::json::array()},
                                {"empty_map", nlohmann::json::object()},
                                {"nested", {{"on", true}, {"off", nullptr}}}};
    EXPECT_EQ(
        to_json_text(v),
        R"({"name":"x","list":[1,-2,2.5],"empty_list":[],"empty_map":{},"nested":{"on":true,"off":null}})");
    EXPECT_EQ(to_json_text(v, JsonStyle::Pretty),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    -2,\n"
              "    2.5\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nested\": {\n"
              "    \"on\": true,\n"
              "    \"off\": null\n"
              "  }\n"
              "}");
    // Sorted values are written in key byte order.
    nlohmann::json sorted = {{"b", 1}, {"a", 1.0}, {"\xC3\xA9", 18446744073709551615ull}};
    // The largest uint64 exceeds int64 and would lose digits as a double, so it checks the
    // unsigned path; 1.0 beside 1 checks that the float keeps its ".0".
    EXPECT_EQ(to_json_text(sorted), "{\"a\":1.0,\"b\":1,\"\xC3\xA9\":18446744073709551615}");
    // A value embedded in an already indented document.
    std::string out = "[\n  ";
    // Level 1 matches the two spaces already in `out`: the opening brace gets none of its own, the
    // member gets four and the closing brace two.
    append_json(out, nlohmann::json{{"k", {1}}}, JsonStyle::Pretty, 1);
    EXPECT_EQ(out, "[\n  {\n    \"k\": [\n      1\n    ]\n  }");
}

TEST(JsonWrite, InvalidUtf8InValuesNeverThrows) {
    // Both key and value are invalid, since keys are escaped too; the library's own dump() throws
    // on such bytes by default.
    nlohmann::json v = {{"k\xFF", "v\xC0"}};
    std::string text;
    ASSERT_NO_THROW(text = to_json_text(v));
    EXPECT_EQ(text, "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
    EXPECT_TRUE(parse_json(text).ok());
}

TEST(JsonWrite, RoundTripThroughTheReader) {
    // Already in the writer's compact form, with lower-case hex and no spaces, so the output must
    // equal the input byte for byte. 1 and 1.0 must stay distinct types.
    const char* text = R"({"a":[1,-1,1.0,0.5,"s\u001f\n",true,false,null],"b":{"c":{}}})";
    auto v = parse_json_ordered(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_json_text(*v), text);
}

}  // namespace
}  // namespace tolm::base
