/*
 * Pins the behaviour of the JSON parser by reading the same texts through its several outputs:
 * sorted values, ordered values, position-keeping nodes and the pull reader. Fixed tables cover
 * messages, positions, number kinds, escapes, duplicates and limits; the last two tests use seeded
 * random documents and damaged texts to check that the outputs agree. The helpers walk and
 * walk_text turn the pull reader into one more parser that can be compared with the others. Exact
 * error strings are part of what is tested, so rewording a message or shifting a column breaks
 * these tests.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json_pull.hpp"
#include "base/json_write.hpp"

namespace tolm::base {
namespace {

// Rebuilds the next value through the reader's walking calls (repeated keys: the last wins).
nlohmann::json walk(JsonReader& r) {
    // peek picks the branch without consuming the value. The walk has no error handling of its
    // own: a fault in the text comes out as the result of read_json, which walk_text passes on.
    switch (r.peek()) {
        case JsonReader::Type::Object: {
            EXPECT_TRUE(r.begin_object());
            nlohmann::json o = nlohmann::json::object();
            std::string key;
            // A true result means a member's key has been read and its value is next, which the
            // recursive call consumes. The key string is local to this level, so nested objects
            // cannot overwrite it.
            while (r.next_member(key))
                o[key] = walk(r);
            return o;
        }
        case JsonReader::Type::Array: {
            EXPECT_TRUE(r.begin_array());
            nlohmann::json a = nlohmann::json::array();
            while (r.next_element())
                a.push_back(walk(r));
            return a;
        }
        case JsonReader::Type::String: {
            std::string s;
            EXPECT_TRUE(r.read_string(s));
            return s;
        }
        default:
            // On a scalar both begin calls must refuse and leave the value in place, or the
            // value() call below would have nothing to read.
            EXPECT_FALSE(r.begin_object() || r.begin_array());
            return r.value();
    }
}

Result<nlohmann::json, JsonError> walk_text(std::string_view text, const JsonParseOptions& options = {}) {
    nlohmann::json out;
    // The body fills out while reading, so after a failure it may hold part of a document; it is
    // returned only when the whole read succeeded.
    auto read = read_json(
        text, [&](JsonReader& r) { out = walk(r); }, options);
    if (!read)
        return err(read.error());
    return out;
}

struct SyntaxCase {
    std::string input;
    std::string error;  // with its position
    // GoogleTest finds this through argument-dependent lookup and shows the input when it prints
    // the parameter.
    friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.input; }
};

class JsonSyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

// Runs one bad text through five reads and expects the same message and position from each, so a
// grammar change made for one output has to hold for the others.
TEST_P(JsonSyntaxErrors, ReportsMessageAndPosition) {
    const auto& c = GetParam();
    auto sorted = parse_json(c.input);
    ASSERT_FALSE(sorted.ok()) << c.input;
    EXPECT_EQ(sorted.error().to_string(), c.error) << c.input;
    // The three outputs share one grammar and one set of messages.
    auto ordered = parse_json_ordered(c.input);
    ASSERT_FALSE(ordered.ok());
    EXPECT_EQ(ordered.error().to_string(), c.error);
    auto node = parse_json_node(c.input);
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error().to_string(), c.error);
    // So does the reader, whether the body walks everything or leaves it all to read_json.
    auto walked = walk_text(c.input);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().to_string(), c.error);
    // The empty body reads nothing, so the fault has to be found by the checking read_json does
    // after the body returns.
    auto untouched = read_json(c.input, [](JsonReader&) {});
    ASSERT_FALSE(untouched.ok());
    EXPECT_EQ(untouched.error().to_string(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"// note\n1", "expected value at line 1 column 1"},
        SyntaxCase{"1 /* note */", "trailing characters at line 1 column 3"},
        SyntaxCase{"{\"a\":1}x", "trailing characters at line 1 column 8"},
        SyntaxCase{"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"ab\": 12", "EOF while parsing an object at line 1 column 9"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.a", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "invalid number at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"[nulL]", "expected ident at line 1 column 5"},
        SyntaxCase{"'a'", "expected value at line 1 column 1"}));

TEST(JsonParse, ErrorsNeverQuoteTheInput) {
    // The key is complete when the missing colon is noticed, so the parser already holds the text
    // that must stay out of the message. This covers a syntax fault; the duplicate field message
    // does name its key.
    auto r = parse_json("{\"secret-token-value\" 1}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos);
    EXPECT_EQ(r.error().category, JsonErrorCategory::Syntax);
    EXPECT_EQ(parse_json("[1").error().category, JsonErrorCategory::Eof);
}

TEST(JsonParse, KeepsTheThreeNumberKindsApart) {
    using value_t = nlohmann::json::value_t;
    struct Case {
        const char* text;
        value_t type;
    };
    // Non-negative integers are unsigned up to 2^64-1 and negative ones signed down to -2^63; one
    // step past either end becomes a float instead of an error. "-0" is a float because an integer
    // could not keep its sign.
    const Case cases[] = {
        {"0", value_t::number_unsigned},
        {"18446744073709551615", value_t::number_unsigned},
        {"18446744073709551616", value_t::number_float},
        {"-1", value_t::number_integer},
        {"-9223372036854775808", value_t::number_integer},
        {"-9223372036854775809", value_t::number_float},
        {"1.0", value_t::number_float},
        {"1e2", value_t::number_float},
        {"-0", value_t::number_float},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->type(), c.type) << c.text;
    }
    // The type alone would not show a wrapped or rounded value, so the two extreme integers are
    // compared exactly.
    EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_json("0.1")->get<double>(), 0.1);
    // Too small a magnitude rounds to zero, while too large a one, such as 1e400 in the syntax
    // table, is an error.
    EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
    // Negative zero compares equal to zero, so the sign bit has to be looked at directly.
    EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
    EXPECT_EQ(parse_json("123456789012345678901234567890")->get<double>(), 123456789012345678901234567890.0);
    // This value lies just below the smallest normal double, where a careless decimal conversion
    // gives the wrong neighbour.
    EXPECT_EQ(parse_json("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
}

TEST(JsonParse, StringsAndEscapes) {
    auto r = parse_json(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀", ""])");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)[0], "a\"b\\c/d\b\f\n\r\t");
    // The three escapes become two, three and four bytes of UTF-8; the last is a surrogate pair
    // joined into one code point. The same characters written raw must give the same string.
    EXPECT_EQ((*r)[1], "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ((*r)[2], (*r)[1]);
    EXPECT_EQ((*r)[3], "");
    // The expected string is built by length because a plain "\0" literal converted to std::string
    // would come out empty.
    EXPECT_EQ(parse_json(R"("\u0000")")->get<std::string>(), std::string(1, '\0'));
}

// A text cut inside a surrogate pair (an emoji sliced in half) reads with U+FFFD in place of each half that
// lost its partner when the options say so; a pair stays a pair, and a broken escape is still an error.
TEST(JsonParse, LoneSurrogatesReplacedWhenAsked) {
    JsonParseOptions replace;
    replace.lone_surrogates = LoneSurrogates::Replace;
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* text;
        std::string read;
    } cases[] = {
        {R"("ab\ud83d")", "ab" + fffd},
        {R"("\ude00x")", fffd + "x"},
        {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text, replace);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(r->get<std::string>(), c.read) << c.text;
        // Under the default options a text whose result needed a replacement has to fail. The
        // intact pair has no U+FFFD in its result, so it may parse both ways.
        EXPECT_FALSE(parse_json(c.text).ok() && c.read.find(fffd) != std::string::npos) << c.text;
    }
    // The escape after a leading half is still checked as hex, so replacement does not hide a
    // malformed one.
    EXPECT_EQ(parse_json(R"("\ud83d\uzzzz")", replace).error().message, "invalid escape");
}

// Refusing a repeated key is the default, and the error points at the closing quote of the second
// key: the second "b" ends at column 16, before its value is read.
TEST(JsonParse, DuplicateKeysErrorOrLastWins) {
    const std::string text = "{\"b\":1,\"a\":2,\"b\":3}";
    auto strict = parse_json(text);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().to_string(), "duplicate field `b` at line 1 column 16");
    EXPECT_EQ(strict.error().category, JsonErrorCategory::Data);
    EXPECT_FALSE(parse_json_ordered(text).ok());

    JsonParseOptions last_wins;
    last_wins.duplicates = DuplicateKeys::LastWins;
    auto sorted = parse_json(text, last_wins);
    ASSERT_TRUE(sorted.ok());
    EXPECT_EQ(sorted->dump(), R"({"a":2,"b":3})");
    auto ordered = parse_json_ordered(text, last_wins);
    ASSERT_TRUE(ordered.ok());
    // The repeated key keeps the place of its first appearance and takes the later value, so b
    // stays ahead of a but holds 3.
    EXPECT_EQ(ordered->dump(), R"({"b":3,"a":2})");
    // A repeated key with a container value is replaced whole, not merged.
    EXPECT_EQ(parse_json(R"({"a":{"x":1},"a":{"y":2}})", last_wins)->dump(), R"({"a":{"y":2}})");
    // Nested objects are checked too.
    EXPECT_EQ(parse_json(R"({"o":{"k":1,"k":2}})").error().to_string(),
              "duplicate field `k` at line 1 column 15");
}

TEST(JsonParse, DepthLimit) {
    // Builds an array nested depth levels deep, with the opening bracket of level n at column n,
    // so the column in the error names the level that was refused.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(127)).ok());
    auto too_deep = parse_json(nested(128));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
    EXPECT_FALSE(parse_json_node(nested(128)).ok());
    EXPECT_TRUE(walk_text(nested(127)).ok());
    EXPECT_EQ(walk_text(nested(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
    // Objects and arrays count together.
    std::string mixed;
    // 64 rounds of an object holding an array make 128 levels, one more than the default limit.
    // Counting either kind alone would give 64 and let the text pass.
    for (int i = 0; i < 64; ++i)
        mixed += "{\"a\":[";
    mixed += "1";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_FALSE(parse_json(mixed).ok());
    // The reader walks into and back out of levels past the ones it keeps without allocating.
    std::string deep;
    // Twelve rounds give 24 levels. The numbers show whether the reader returns to the right
    // container: two rounds would build {"a":[0,{"a":[1,1],"b":0}],"b":1}, where each "b" is read
    // after coming back out of an array.
    for (int i = 0; i < 12; ++i)
        deep += "{\"a\":[" + std::to_string(i) + ",";
    deep += "1";
    for (int i = 0; i < 12; ++i)
        deep += "],\"b\":" + std::to_string(i) + "}";
    EXPECT_EQ(walk_text(deep).value(), parse_json(deep).value());

    JsonParseOptions shallow;
    // With a limit of 2, two brackets pass and the third is refused at its own column, 3.
    shallow.max_depth = 2;
    EXPECT_TRUE(parse_json("[[1]]", shallow).ok());
    EXPECT_EQ(parse_json("[[[1]]]", shallow).error().to_string(),
              "recursion limit exceeded at line 1 column 3");
    // Far beyond any limit: fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(parse_json(nested(200000)).ok());

    // The values of a document are counted as they are read: the document, each element and member value.
    JsonParseOptions few;
    // Keys do not count. {"a":[1,2]} has four values, the object, the array and two numbers, so it
    // just fits; adding "b":3 makes a fifth, refused at column 16 where the 3 stands.
    few.max_values = 4;
    EXPECT_TRUE(parse_json(R"({"a":[1,2]})", few).ok());
    EXPECT_EQ(parse_json(R"({"a":[1,2],"b":3})", few).error().to_string(),
              "value limit exceeded at line 1 column 16");
    EXPECT_EQ(parse_json_ordered("[1,2,3,4]", few).error().to_string(),
              "value limit exceeded at line 1 column 8");
}

// Sorting compares the bytes of the decoded keys: Z (0x5A) comes before a (0x61), and é comes last
// because its first byte is 0xC3. The escaped key is also written back as raw UTF-8.
TEST(JsonParse, OrderedKeepsDocumentOrderSortedSortsByBytes) {
    const char* text = R"({"b":1,"a":2,"\u00e9":3,"Z":4})";
    EXPECT_EQ(parse_json_ordered(text)->dump(), "{\"b\":1,\"a\":2,\"\xC3\xA9\":3,\"Z\":4}");
    EXPECT_EQ(parse_json(text)->dump(), "{\"Z\":4,\"a\":2,\"b\":1,\"\xC3\xA9\":3}");
}

TEST(JsonReader, BodyErrorsCarryThePlaceTheReaderHasReached) {
    auto read = read_json("{\"a\": 1,\n \"b\": true}", [](JsonReader& r) {
        ASSERT_TRUE(r.begin_object());
        std::string key;
        while (r.next_member(key)) {
            nlohmann::json value = r.value();
            if (value.is_boolean())
                json_reader_fail(r, "invalid type: boolean, expected u32");
        }
    });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().category, JsonErrorCategory::Data);
    EXPECT_EQ(read.error().to_string(), "invalid type: boolean, expected u32 at line 2 column 10");
}

TEST(JsonReader, BodyReadsWhatItNeedsAndTheRestIsStillChecked) {
    const std::string text = R"({"skip":{"deep":[1,{"x":"y"}]},"want":"a\u00e9","list":[10,20,30],"tail":1})";
    std::string want;
    std::vector<nlohmann::json> first_two;
    auto read = read_json(text, [&](JsonReader& r) {
        ASSERT_TRUE(r.begin_object());
        std::string key;
        // The values of "skip" and "tail" would not be read by this body; asking for the next
        // member moves past a value left unread.
        while (r.next_member(key)) {
            if (key == "want") {
                EXPECT_FALSE(r.begin_array());  // a mismatch consumes nothing
                ASSERT_TRUE(r.read_string(want));
            } else if (key == "list") {
                ASSERT_TRUE(r.begin_array());
                // The size is tested first, so next_element is not called once two values are held
                // and the 30 stays for read_json to check.
                while (first_two.size() < 2 && r.next_element())
                    first_two.push_back(r.value());
                return;  // leaves the array and the object open
            }
        }
    });
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(want, "a\xC3\xA9");
    EXPECT_EQ(nlohmann::json(first_two).dump(), "[10,20]");

    // An error after the point where the body stopped still fails the read.
    auto damaged = read_json(R"({"a":1,"b":[1,2,}x)", [](JsonReader& r) {
        ASSERT_TRUE(r.begin_object());
        std::string key;
        ASSERT_TRUE(r.next_member(key));
    });
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().to_string(), "expected value at line 1 column 17");
    // skip consumes the one value whole, and read_json then checks what follows it, so the 2 is
    // reported although the body finished normally.
    EXPECT_EQ(read_json("[1] 2", [](JsonReader& r) { r.skip(); }).error().to_string(),
              "trailing characters at line 1 column 5");

    // Reading past the one value is a fault of the caller, not of the text.
    EXPECT_THROW((void)read_json("1", [](JsonReader& r) { r.skip(), r.skip(); }), std::logic_error);
    // A true next_element entitles the body to one value. The second skip asks for another without
    // a new next_element, and the exception leaves read_json instead of becoming a JsonError.
    EXPECT_THROW((void)read_json("[1,2]",
                                 [](JsonReader& r) {
                                     r.begin_array();
                                     r.next_element();
                                     r.skip(), r.skip();
                                 }),
                 std::logic_error);
    // Asking for a member while inside an array is misuse as well, even though the array is empty
    // and there is nothing to read.
    EXPECT_THROW((void)read_json("[]",
                                 [](JsonReader& r) {
                                     std::string key;
                                     r.begin_array();
                                     r.next_member(key);
                                 }),
                 std::logic_error);
}

TEST(JsonParse, WhiteSpaceAroundTheValue) {
    // Uses the four white space bytes JSON allows, before, inside and after the value; those after
    // it must not count as trailing characters.
    auto r = parse_json(" \t\r\n {\n\"a\" : [ 1 , 2 ] } \n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), R"({"a":[1,2]})");
}

TEST(JsonNode, KeepsDuplicatesAndPositions) {
    auto r = parse_json_node("{\n  \"a\": [1, 2],\n  \"a\": true\n}");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const JsonNode& n = *r;
    ASSERT_TRUE(n.is_object());
    ASSERT_EQ(n.members().size(), 2u);
    EXPECT_EQ(n.members()[0].key_end.line, 2u);
    // End positions are inclusive. In the second line the closing quote of the key is at column 5
    // and the closing bracket of the array at column 13.
    EXPECT_EQ(n.members()[0].key_end.column, 5u);
    EXPECT_EQ(n.members()[0].value.end().line, 2u);
    EXPECT_EQ(n.members()[0].value.end().column, 13u);
    EXPECT_EQ(n.members()[1].value.end().column, 11u);
    EXPECT_EQ(n.end().line, 4u);
    EXPECT_EQ(n.end().column, 1u);
    EXPECT_TRUE(n.from_text());
    // find returns the first of two equal keys, while converting back to a value keeps the last.
    // Code that uses both on a document with duplicates will see different members.
    EXPECT_EQ(n.find("a"), &n.members()[0].value);
    EXPECT_EQ(n.find("b"), nullptr);
    // Back to values: the later duplicate wins.
    EXPECT_EQ(n.to_json().dump(), R"({"a":true})");
}

TEST(JsonNode, FromValueHasNoPositionsAndMatchingKinds) {
    nlohmann::ordered_json v = {{"u", 5},   {"i", -5},           {"f", 1.0},
                                {"s", "x"}, {"l", {1, nullptr}}, {"b", false}};
    JsonNode n = JsonNode::from_value(v);
    EXPECT_FALSE(n.from_text());
    // nlohmann stores the int 5 as a signed integer, yet the node calls it Unsigned: the kind
    // follows the sign of the number and not its storage, which matches what the text "5" would
    // give.
    EXPECT_EQ(n.find("u")->kind(), JsonNode::Kind::Unsigned);
    EXPECT_EQ(n.find("i")->kind(), JsonNode::Kind::Signed);
    EXPECT_EQ(n.find("f")->kind(), JsonNode::Kind::Float);
    EXPECT_EQ(n.find("s")->as_string(), "x");
    EXPECT_EQ(n.find("l")->items()[1].kind(), JsonNode::Kind::Null);
    EXPECT_EQ(n.members().front().key, "u");
    // This compares equal although 5 may come back unsigned, because nlohmann compares integers of
    // either storage by value.
    EXPECT_EQ(n.to_ordered_json(), v);
    // A copy is deep.
    JsonNode copy = n;
    EXPECT_EQ(copy.to_ordered_json(), v);
}

TEST(JsonNode, FromValueCheckedLikeText) {
    // Depth: as many levels as a text may have, and not one more.
    nlohmann::json deep = nlohmann::json::array();
    // The starting array is one level and the loop adds 126, which gives 127. Wrapping the result
    // in an object below makes 128 and goes over the default limit, unless 128 is passed.
    for (int i = 1; i < 127; ++i)
        deep = nlohmann::json::array({deep});
    EXPECT_TRUE(json_node_from_value(deep).ok());
    auto too_deep = json_node_from_value(nlohmann::json{{"k", deep}});
    ASSERT_FALSE(too_deep.ok());
    // A value has no text behind it, so the message carries no line or column.
    EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded");
    EXPECT_TRUE(json_node_from_value(nlohmann::json{{"k", deep}}, 128).ok());

    // Strings and keys become valid UTF-8 by the rule asked for.
    nlohmann::json bad = {{"k\xFF", "a\xE2\x82"}};
    // The two bytes E2 82 begin a three-byte character that is cut short. PerByte replaces each
    // byte and gives two U+FFFD, while the default replaces the cut sequence as a whole and gives
    // one. The single FF in the key gives one under either rule.
    auto per_byte = json_node_from_value(bad, 127, BadUtf8::PerByte);
    ASSERT_TRUE(per_byte.ok());
    EXPECT_EQ(per_byte->members().front().key, "k\xEF\xBF\xBD");
    EXPECT_EQ(per_byte->find("k\xEF\xBF\xBD")->as_string(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    auto per_sequence = json_node_from_value(bad);
    ASSERT_TRUE(per_sequence.ok());
    EXPECT_EQ(per_sequence->find("k\xEF\xBF\xBD")->as_string(), "a\xEF\xBF\xBD");
    EXPECT_FALSE(per_sequence->from_text());
}

// These names are a separate set from the words of json_kind_word: here an array is "array" and
// not "sequence". For integers the sign decides, so a signed 3 and an unsigned 3 are both
// "number".
TEST(JsonValue, TypeNames) {
    const std::pair<nlohmann::json, std::string_view> cases[] = {
        {nullptr, "null"},
        {true, "boolean"},
        {"x", "string"},
        {nlohmann::json::array(), "array"},
        {nlohmann::json::object(), "object"},
        {1.5, "floating-point number"},
        {nlohmann::json::parse("-3"), "negative integer"},
        {nlohmann::json::parse("3"), "number"},
        {std::int64_t{3}, "number"},
        {std::int64_t{-3}, "negative integer"},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(json_type_name(value), name) << value.dump();
}

nlohmann::json random_value(std::mt19937_64& rng, int depth) {
    static const char* const kStrings[] = {
        "", "a", "\"q\"", "back\\slash", "\n\t\u0001", "\xC3\xA9\xF0\x9F\x98\x80", "/", "\x7F"};
    // Beyond depth 3 the draw is limited to the five scalar cases, so the recursion ends:
    // containers appear at depths 0 to 3 and depth 4 holds scalars.
    switch (depth > 3 ? rng() % 5 : rng() % 7) {
        case 0:
            return nullptr;
        case 1:
            return rng() % 2 == 0;
        case 2:
            return static_cast<std::int64_t>(rng());
        case 3:
            return rng();
        case 4: {
            double d;
            // Random bits reach subnormals, huge values and negative zero, which a uniform range
            // would hardly produce. Infinity and NaN have no JSON form, so 0.5 stands in for them.
            std::uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof d);
            return std::isfinite(d) ? d : 0.5;
        }
        case 5: {
            nlohmann::json a = nlohmann::json::array();
            for (int i = static_cast<int>(rng() % 4); i > 0; --i)
                a.push_back(random_value(rng, depth + 1));
            return a;
        }
        default: {
            nlohmann::json o = nlohmann::json::object();
            for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
                // The number added to the key differs on each pass, so keys within one object are
                // distinct and the strict default parse accepts the document. The 8 must match the
                // length of kStrings.
                o[kStrings[rng() % 8] + std::to_string(i)] = random_value(rng, depth + 1);
            }
            return o;
        }
    }
}

TEST(JsonParse, AgreesWithTheWriterOnRandomDocuments) {
    // The fixed seed makes a failing document come up again on the next run.
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 2000; ++i) {
        nlohmann::json v = random_value(rng, 0);
        for (auto style : {JsonStyle::Compact, JsonStyle::Pretty}) {
            std::string text = to_json_text(v, style);
            auto back = parse_json(text);
            ASSERT_TRUE(back.ok()) << text << "\n" << back.error().to_string();
            // Equality here is by value, so a positive integer generated as signed may come back
            // unsigned. Doubles have to survive exactly, which tests the writer's digits and the
            // parser's rounding together.
            ASSERT_EQ(*back, v) << text;
            auto node = parse_json_node(text);
            ASSERT_TRUE(node.ok());
            ASSERT_EQ(node->to_json(), v) << text;
            auto walked = walk_text(text);
            ASSERT_TRUE(walked.ok()) << text;
            ASSERT_EQ(*walked, v) << text;
        }
    }
}

TEST(JsonParse, DamagedDocumentsFailTheSameWayEverywhere) {
    std::mt19937_64 rng(99);
    const std::string base =
        R"({"a":[1,-2,3.5e-3,true,null,"x\u00e9\n"],"b":{"c":"d","e":[]},"f":18446744073709551615})";
    // The bytes are chosen to hit the grammar: brackets and separators, quote and backslash,
    // number characters, a control byte and two bytes that are not valid UTF-8 on their own.
    const std::string junk = "{}[],:\"\\ -+.eE0aZ\x01\x80\xFF";
    for (int i = 0; i < 5000; ++i) {
        std::string text = base;
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // The position may equal the size, which is valid for insert and for substr but not
            // for erasing a byte, hence the test in that case. Adding 1 also keeps the modulus
            // above zero once the text has become empty.
            std::size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, junk[rng() % junk.size()]);
                    break;
                case 1:
                    if (at < text.size())
                        text.erase(at, 1);
                    break;
                default:
                    text = text.substr(0, at);
                    break;
            }
        }
        JsonParseOptions last_wins;
        // A node keeps repeated keys and does not fail on them, so the other reads must accept
        // them too; under the strict default an edit that made two keys equal would look like a
        // disagreement.
        last_wins.duplicates = DuplicateKeys::LastWins;
        auto sorted = parse_json(text, last_wins);
        auto node = parse_json_node(text);
        auto walked = walk_text(text, last_wins);
        auto untouched = read_json(
            text, [](JsonReader&) {}, last_wins);
        ASSERT_EQ(sorted.ok(), node.ok()) << text;
        ASSERT_EQ(sorted.ok(), walked.ok()) << text;
        ASSERT_EQ(sorted.ok(), untouched.ok()) << text;
        if (!sorted.ok()) {
            // Comparing the full strings checks position as well as message, so outputs that
            // reject the same text at different bytes fail here.
            ASSERT_EQ(sorted.error().to_string(), node.error().to_string()) << text;
            ASSERT_EQ(sorted.error().to_string(), walked.error().to_string()) << text;
            ASSERT_EQ(sorted.error().to_string(), untouched.error().to_string()) << text;
        } else {
            // walk assigns through o[key], so a later duplicate replaces the earlier one just as
            // LastWins does in parse_json.
            ASSERT_EQ(*sorted, *walked) << text;
        }
        // Whatever the reader accepts is JSON by nlohmann's reading too.
        if (sorted.ok()) {
            ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        }
    }
}

}  // namespace
}  // namespace tolm::base
