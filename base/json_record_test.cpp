/*
 * Checks the readers of json_record.hpp by reading small JSON texts into sample types and
 * comparing the filled values or the exact error text. The sample types live in their own
 * namespace with json_read overloads beside them, so json_from_text and json_from_value reach them
 * by argument-dependent lookup, as user types do. The tagged and untagged unions are built by hand
 * from the header's helpers: find the tag, choose the variant, read its record, then move any
 * error to the value's end. Most expected errors end in a line and column, so changing an input
 * text usually means recounting them.
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kit_test {

using tolm::base::JsonEnumName;
using tolm::base::JsonNode;
using tolm::base::JsonRecord;
using tolm::base::JsonStatus;
using tolm::base::JsonUnitBody;

enum class Role { User, Assistant };

// The default of 7 differs from a value-initialised 0, which lets a test tell "member missing,
// default kept" from "member read". As a 16-bit field, retries takes 65535 and refuses 70000.
struct Message {
    Role role = Role::User;
    std::string content;
    std::optional<std::string> uuid;
    std::uint16_t retries = 7;
};

JsonStatus json_read(const JsonNode& node, Role& out) {
    // The order of the names here is their order in the unknown-variant error: "expected `user` or
    // `assistant`".
    static constexpr JsonEnumName<Role> kNames[] = {{"user", Role::User}, {"assistant", Role::Assistant}};
    // With this body rule {"user": null} and {"user": {}} both mean the plain name, while {"user":
    // 1} fails with "expected unit".
    return tolm::base::json_read_enum(node, out, kNames, JsonUnitBody::NullOrEmptyObject);
}

JsonStatus json_read(const JsonNode& node, Message& m) {
    // The order of these calls carries meaning. It fixes the array form, ["user","hi",null,3], and
    // alias() applies to the field declared just before it, so "text" must stay directly after
    // "content". The record keeps references to the members of m, which is why it is built and
    // read in one expression.
    return JsonRecord("Message")
        .required("role", m.role)
        .required("content", m.content)
        .alias("text")
        .optional("uuid", m.uuid)
        .defaulted("retries", m.retries)
        .read(node);
}

struct Strict {
    std::int32_t a = 0;
    bool b = false;
    double c = 0;
};

JsonStatus json_read(const JsonNode& node, Strict& s) {
    // Refusing unknown keys makes the declared names part of the error text, in this order.
    return JsonRecord("Strict")
        .required("a", s.a)
        .required("b", s.b)
        .required("c", s.c)
        .deny_unknown_fields()
        .read(node);
}

// An internally tagged union in the style of content blocks: {"type": "...", ...} or ["tag", fields...].
struct TextBlock {
    std::string text;
};
// The members stand in the order of the array form after the tag: ["tool_use", id, name, input,
// signature].
struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
    std::optional<std::string> signature;
};
using Block = std::variant<TextBlock, ToolUse>;

// Declared ahead because the json_read overload below calls it, and the definition follows that
// overload.
JsonStatus read_block(const JsonNode& node, Block& out);

// The whole block is taken in before its variant is known, so its errors point at the block's end.
JsonStatus json_read(const JsonNode& node, Block& out) {
    // Every failure of the inner reader passes through here, so read_block can return errors with
    // whatever position the helpers gave them.
    auto r = read_block(node, out);
    if (!r)
        return tolm::base::err(tolm::base::json_error_at_end(std::move(r).error(), node));
    return r;
}

JsonStatus read_block(const JsonNode& node, Block& out) {
    // The position of a name here is the variant's index: 0 is tested below for TextBlock and the
    // rest falls to ToolUse. Reordering the names would pair tags with the wrong record, and would
    // also change what a numeric tag means.
    static constexpr std::string_view kTags[] = {"text", "tool_use"};
    // In an array the tag is element 0, so [] fails here with a missing `type`, just as an object
    // without that key does.
    auto tag = tolm::base::json_find_tag(node, "type", "internally tagged enum Block");
    if (!tag)
        return tolm::base::err(std::move(tag).error());
    // A numeric tag is allowed only when the node was parsed from text. There [1, ...] means
    // "tool_use"; in a node built from a value the same 1 is an invalid type.
    auto index = tolm::base::json_read_tag(**tag, kTags, node.from_text());
    if (!index)
        return tolm::base::err(std::move(index).error());
    // Starting at element 1 steps over the tag, so lengths in errors count only the variant's own
    // fields: ["tool_use","1"] is reported as length 1. The record passed in is a temporary that
    // lives until this call returns, long enough for the read.
    auto read = [&](const JsonRecord& record) {
        return node.is_array() ? record.read_array(node, 1) : record.read(node);
    };
    if (*index == 0) {
        TextBlock t;
        // The name given to the constructor is empty because expecting() replaces the whole
        // "struct {name}" wording.
        auto r = read(
            JsonRecord("").expecting("struct variant Block::Text").required("text", t.text).ignore("type"));
        // The variant is filled in a local and moved over only on success, so a failed read leaves
        // `out` as it was.
        if (r)
            out = std::move(t);
        return r;
    }
    ToolUse u;
    // The signature is defaulted rather than optional although its type is std::optional: that
    // lets the array form leave it off the end, and null still reads as no value. The input is
    // required but takes any JSON value, so an explicit null is accepted while a missing key is an
    // error.
    auto r = read(JsonRecord("")
                      .expecting("struct variant Block::ToolUse")
                      .required("id", u.id)
                      .required("name", u.name)
                      .required("input", u.input)
                      .defaulted("signature", u.signature)
                      .ignore("type"));
    if (r)
        out = std::move(u);
    return r;
}

// An untagged union: a text or a list of blocks.
using Content = std::variant<std::string, std::vector<Block>>;

// Content is an alias of a std::variant, yet json_from_text still finds this overload:
// argument-dependent lookup also searches the namespaces of the template arguments, here reached
// through Block's TextBlock and ToolUse.
JsonStatus json_read(const JsonNode& node, Content& out) {
    if (node.is_string()) {
        out = node.as_string();
        return {};
    }
    std::vector<Block> blocks;
    // The error of a failed list is dropped on purpose of the untagged form: control falls through
    // to the general error below. Blocks read before the failure stay in the local list and never
    // reach `out`.
    if (node.is_array() && json_read(node, blocks)) {
        out = std::move(blocks);
        return {};
    }
    return tolm::base::err(tolm::base::json_untagged_error("Content", node));
}

}  // namespace kit_test

namespace tolm::base {
namespace {

using kit_test::Block;
using kit_test::Content;
using kit_test::Message;
using kit_test::Role;
using kit_test::Strict;

struct ErrorCase {
    std::string input;
    std::string error;
    // A friend defined inside the class is found by GoogleTest through argument-dependent lookup.
    // It makes a parameter show as its JSON input instead of a dump of the object's bytes.
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input; }
};

class MessageReadErrors : public ::testing::TestWithParam<ErrorCase> {};

// Runs once for each row of the table below. The whole message is compared, position included.
TEST_P(MessageReadErrors, NamesTheFaultAndWhereItWasFound) {
    auto r = json_from_text<Message>(GetParam().input);
    ASSERT_FALSE(r.ok()) << GetParam().input;
    EXPECT_EQ(r.error().to_string(), GetParam().error);
    // The text itself parses; only its content does not fit the record, which sets these errors
    // apart from syntax errors.
    EXPECT_EQ(r.error().category, JsonErrorCategory::Data);
}

// Columns start at 1 and mark the last character taken in. In the first duplicate case, 29
// characters precede the second "role" and the quoted key is 6 long, so its closing quote is
// column 35. The number 70000 starts at column 40 and is reported at 44. An array or object of the
// wrong kind is reported just before its bracket: the [] given for uuid opens at column 37 and the
// error says 36. Missing fields and wrong lengths point at the closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageReadErrors,
    ::testing::Values(
        ErrorCase{R"({"content":"x"})", "missing field `role` at line 1 column 15"},
        ErrorCase{R"({"role":"user"})", "missing field `content` at line 1 column 15"},
        ErrorCase{R"({"role":"user","content":"x","role":"user"})",
                  "duplicate field `role` at line 1 column 35"},
        // Two spellings of one field count as the same key; the error names the first spelling.
        ErrorCase{R"({"role":"user","text":"x","content":"y"})",
                  "duplicate field `content` at line 1 column 35"},
        ErrorCase{R"({"role":"system","content":"x"})",
                  "unknown variant `system`, expected `user` or `assistant` at line 1 column 16"},
        ErrorCase{R"({"role":{"user":1},"content":"x"})",
                  "invalid type: integer `1`, expected unit at line 1 column 17"},
        ErrorCase{R"({"role":{},"content":"x"})",
                  "invalid value: map, expected map with a single key at line 1 column 8"},
        ErrorCase{R"({"role":5,"content":"x"})",
                  "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        ErrorCase{R"({"role":"user","content":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 26"},
        ErrorCase{R"({"role":"user","content":null})",
                  "invalid type: null, expected a string at line 1 column 29"},
        ErrorCase{R"({"role":"user","content":"x","uuid":[]})",
                  "invalid type: sequence, expected a string at line 1 column 36"},
        ErrorCase{R"({"role":"user","content":"x","retries":70000})",
                  "invalid value: integer `70000`, expected u16 at line 1 column 44"},
        ErrorCase{R"({"role":"user","content":"x","retries":-1})",
                  "invalid value: integer `-1`, expected u16 at line 1 column 41"},
        ErrorCase{R"({"role":"user","content":"x","retries":1.0})",
                  "invalid type: floating point `1.0`, expected u16 at line 1 column 42"},
        ErrorCase{R"({"role":"user","content":"x","retries":"x"})",
                  "invalid type: string \"x\", expected u16 at line 1 column 42"},
        ErrorCase{R"({"role":"user","content":"x","retries":null})",
                  "invalid type: null, expected u16 at line 1 column 43"},
        ErrorCase{R"("hi")", "invalid type: string \"hi\", expected struct Message at line 1 column 4"},
        ErrorCase{R"(true)", "invalid type: boolean `true`, expected struct Message at line 1 column 4"},
        ErrorCase{R"(["user","hi"])",
                  "invalid length 2, expected struct Message with 4 elements at line 1 column 13"},
        ErrorCase{R"(["user","hi",null,3,4])",
                  "invalid length 5, expected fewer elements in array at line 1 column 22"},
        ErrorCase{R"(["guest","hi",null])",
                  "unknown variant `guest`, expected `user` or `assistant` at line 1 column 8"}));

// The record before the stray x is complete, but the whole text is parsed before any field is
// read, so the parse error wins. The closing brace is column 29, the space 30 and the x 31.
TEST(JsonRecord, SyntaxErrorsComeThroughTheSameCall) {
    auto r = json_from_text<Message>(R"({"role":"user","content":"x"} x)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "trailing characters at line 1 column 31");
    EXPECT_EQ(r.error().category, JsonErrorCategory::Syntax);
}

TEST(JsonRecord, ReadsObjectsInAnyOrderAndSkipsUnknownKeys) {
    auto r =
        json_from_text<Message>(R"({"extra":{"deep":[1,2]},"content":"hi","role":"assistant","uuid":"u1"})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->role, Role::Assistant);
    EXPECT_EQ(r->content, "hi");
    EXPECT_EQ(r->uuid, "u1");
    EXPECT_EQ(r->retries, 7);  // missing: keeps the default

    // Takes the other accepted spellings in one go: the object form of the role, the alias of
    // content, null for an optional field and the largest 16-bit number.
    auto nulls = json_from_text<Message>(R"({"role":{"user":null},"text":"x","uuid":null,"retries":65535})");
    ASSERT_TRUE(nulls.ok()) << nulls.error().to_string();
    EXPECT_EQ(nulls->content, "x");
    EXPECT_FALSE(nulls->uuid.has_value());
    EXPECT_EQ(nulls->retries, 65535);
    // An empty string satisfies a required field; only a missing key or a wrong type fails.
    EXPECT_TRUE(json_from_text<Message>(R"({"role":{"user":{}},"content":""})").ok());
}

TEST(JsonRecord, ArrayFormFillsFieldsInDeclarationOrder) {
    // Three elements suffice because only the defaulted field may be left off the end. The null
    // cannot be dropped too: an optional field needs its place in the array, which is why two
    // elements are refused in the table above.
    auto short_form = json_from_text<Message>(R"(["assistant","hi",null])");
    ASSERT_TRUE(short_form.ok()) << short_form.error().to_string();
    EXPECT_EQ(short_form->role, Role::Assistant);
    EXPECT_FALSE(short_form->uuid.has_value());
    EXPECT_EQ(short_form->retries, 7);
    auto full = json_from_text<Message>(R"(["user","hi","u",3])");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->uuid, "u");
    EXPECT_EQ(full->retries, 3);
}

TEST(JsonRecord, FromValuesHasNoPosition) {
    // A braced list of pairs whose first elements are strings becomes an object in nlohmann's
    // library. Nothing was parsed from text, so the message carries no "at line ... column ..."
    // part.
    auto r = json_from_value<Message>(nlohmann::json{{"role", "user"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "missing field `content`");
    // The ordered variant of the library's value type goes through its own overload of
    // json_from_value.
    auto ok = json_from_value<Message>(nlohmann::ordered_json{{"role", "user"}, {"content", "c"}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->content, "c");
}

TEST(JsonRecord, DenyUnknownFieldsListsTheKnownOnes) {
    // Members are checked in document order, so the unknown z is reported before the missing b and
    // c are noticed. Its closing quote is the tenth character.
    EXPECT_EQ(json_from_text<Strict>(R"({"a":1,"z":2})").error().to_string(),
              "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 10");
    auto r = json_from_text<Strict>(R"({"a":-2147483648,"b":false,"c":3})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // 2147483648 does not fit a 32-bit int, so the literal has a wider type and the field is
    // widened for the comparison. The value is the lowest an i32 holds; the next check is one
    // above the highest.
    EXPECT_EQ(r->a, -2147483648);
    EXPECT_EQ(r->c, 3.0);  // integers are accepted as floats
    EXPECT_EQ(json_from_text<Strict>(R"({"a":2147483648,"b":false,"c":3})").error().message,
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(json_from_text<Strict>(R"({"a":1,"b":1,"c":3})").error().message,
              "invalid type: integer `1`, expected a boolean");
}

// A key falls into one of three groups here: declared (name), ignored (type) or handed to the
// callback (z, a).
TEST(JsonRecord, OtherFieldsAreHandedOnInOrder) {
    std::string name;
    nlohmann::ordered_json rest = nlohmann::ordered_json::object();
    auto node = parse_json_node(R"({"z":1,"name":"n","type":"t","a":{"b":[true]},"z":2})");
    ASSERT_TRUE(node.ok());
    auto r = JsonRecord("Carrier")
                 .required("name", name)
                 .ignore("type")
                 .other_fields([&](const std::string& key, const JsonNode& value) -> JsonStatus {
                     // The callback runs for both z members. Assigning by key replaces the value
                     // but keeps the first insertion's place, so z ends as 2 and still stands
                     // before a.
                     rest[key] = value.to_ordered_json();
                     return {};
                 })
                 .read(*node);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(name, "n");
    EXPECT_EQ(rest.dump(), R"({"z":2,"a":{"b":[true]}})");
}

TEST(JsonRecord, IntegerRangeEdges) {
    struct Case {
        const char* text;
        bool u8_ok, i8_ok, u32_ok, i64_ok, u64_ok;
    };
    // The rows sit on both sides of the type limits: 255 and 256 for u8, -128 and -129 for i8,
    // 4294967295 and 4294967296 for u32. 9223372036854775808 is one more than i64 holds, so only
    // u64 takes it. The last two are whole numbers written as floats, and every integer type
    // refuses them.
    const Case cases[] = {
        {"255", true, false, true, true, true},
        {"256", false, false, true, true, true},
        {"-128", false, true, false, true, false},
        {"-129", false, false, false, true, false},
        {"4294967295", false, false, true, true, true},
        {"4294967296", false, false, false, true, true},
        {"9223372036854775807", false, false, false, true, true},
        {"9223372036854775808", false, false, false, false, true},
        {"18446744073709551615", false, false, false, false, true},
        {"-9223372036854775808", false, false, false, true, false},
        {"3.0", false, false, false, false, false},
        {"1e2", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto node = parse_json_node(c.text);
        ASSERT_TRUE(node.ok());
        std::uint8_t u8 = 0;
        std::int8_t i8 = 0;
        std::uint32_t u32 = 0;
        std::int64_t i64 = 0;
        std::uint64_t u64 = 0;
        EXPECT_EQ(json_read(*node, u8).ok(), c.u8_ok) << c.text;
        EXPECT_EQ(json_read(*node, i8).ok(), c.i8_ok) << c.text;
        EXPECT_EQ(json_read(*node, u32).ok(), c.u32_ok) << c.text;
        EXPECT_EQ(json_read(*node, i64).ok(), c.i64_ok) << c.text;
        EXPECT_EQ(json_read(*node, u64).ok(), c.u64_ok) << c.text;
    }
    std::uint8_t u8 = 0;
    // The parsed node is a temporary that lasts to the end of the full expression, long enough for
    // the read and for taking the message.
    EXPECT_EQ(json_read(*parse_json_node("256"), u8).error().message,
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json_read(*parse_json_node("1.5"), u8).error().message,
              "invalid type: floating point `1.5`, expected u8");
}

TEST(JsonRecord, UnexpectedValueTexts) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"null", "null"},
        {"false", "boolean `false`"},
        {"-3", "integer `-3`"},
        {"1e20", "floating point `1e20`"},
        {"[1]", "sequence"},
        {"{}", "map"},
        {R"("a\"b\\c\n\u0001é")", R"(string "a\"b\\c\n\u{1}é")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_unexpected(*parse_json_node(c.text)), c.shown) << c.text;
}

TEST(JsonRecord, WrongKindPositions) {
    // A scalar is placed after it, an array or object where it opens.
    std::string text;
    EXPECT_EQ(json_read(*parse_json_node("\n  [1]"), text).error().to_string(),
              "invalid type: sequence, expected a string at line 2 column 2");
    EXPECT_EQ(json_read(*parse_json_node("\n  {\"a\":1}"), text).error().to_string(),
              "invalid type: map, expected a string at line 2 column 2");
    // The digits take columns 3 and 4, and the last one gives the position.
    EXPECT_EQ(json_read(*parse_json_node("\n  12"), text).error().to_string(),
              "invalid type: integer `12`, expected a string at line 2 column 4");
}

TEST(JsonRecord, ListsAndMaps) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(json_read(*parse_json_node("[1,2,255]"), bytes).ok());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 255}));
    // The failing element sets the position: 256 ends at column 6. The reader clears the vector
    // first and appends as it goes, so after this failure it holds just the 1.
    EXPECT_EQ(json_read(*parse_json_node("[1,256]"), bytes).error().to_string(),
              "invalid value: integer `256`, expected u8 at line 1 column 6");
    EXPECT_EQ(json_read(*parse_json_node("{}"), bytes).error().message,
              "invalid type: map, expected a sequence");

    std::map<std::string, int> map;
    // A map lets a repeated key through, unlike a record: the second "a" overwrites the first,
    // leaving 3.
    EXPECT_TRUE(json_read(*parse_json_node(R"({"a":1,"b":2,"a":3})"), map).ok());
    EXPECT_EQ(map, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
    EXPECT_EQ(json_read(*parse_json_node("[]"), map).error().message,
              "invalid type: sequence, expected a map");

    // The readers nest: the optional handles null itself and passes anything else to the vector
    // reader, which reads each string.
    std::optional<std::vector<std::string>> maybe;
    EXPECT_TRUE(json_read(*parse_json_node("null"), maybe).ok());
    EXPECT_FALSE(maybe.has_value());
    EXPECT_TRUE(json_read(*parse_json_node(R"(["x"])"), maybe).ok());
    EXPECT_EQ(maybe->front(), "x");
}

TEST(JsonRecord, TaggedUnionFindsTheTagAnywhere) {
    auto first = json_from_text<Block>(R"({"type":"text","text":"hi"})");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(std::get<kit_test::TextBlock>(*first).text, "hi");
    // The tag comes last, so the variant cannot be known until the whole object has been searched.
    auto last = json_from_text<Block>(R"({"id":"t1","input":{"b":1,"a":2},"name":"Bash","type":"tool_use"})");
    ASSERT_TRUE(last.ok()) << last.error().to_string();
    // The input is kept as a plain nlohmann::json, whose objects sort their keys, so a comes out
    // before b.
    EXPECT_EQ(std::get<kit_test::ToolUse>(*last).input.dump(), R"({"a":2,"b":1})");
    // Positional form, the trailing optional member left off; the index form of the tag from text.
    auto positional = json_from_text<Block>(R"([1,"t1","Bash",null])");
    ASSERT_TRUE(positional.ok()) << positional.error().to_string();
    // The null in the input's place was read as a value, not treated as a missing field.
    EXPECT_TRUE(std::get<kit_test::ToolUse>(*positional).input.is_null());
}

TEST(JsonRecord, TaggedUnionErrors) {
    // Errors sit at the end of the whole block. The second "type" key ends at column 21, yet the
    // duplicate is reported at 40, the closing brace. A tag of 2 is one past the last index and
    // gets the range message, while -1 cannot be an index at all and is an invalid type. Array
    // lengths leave out the tag: ["text","a","b"] counts as 2.
    const ErrorCase cases[] = {
        {R"({"text":"hi"})", "missing field `type` at line 1 column 13"},
        {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type` at line 1 column 40"},
        {R"({"type":"image"})", "unknown variant `image`, expected `text` or `tool_use` at line 1 column 16"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 13"},
        {R"({"type":2})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 10"},
        {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 11"},
        {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37"},
        {R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input` at line 1 column 39"},
        {R"("text")",
         "invalid type: string \"text\", expected internally tagged enum Block at line 1 column 6"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"(["tool_use","1"])",
         "invalid length 1, expected struct variant Block::ToolUse with 4 elements at line 1 column 16"},
        {R"(["text","a","b"])", "invalid length 2, expected fewer elements in array at line 1 column 16"},
    };
    for (const auto& c : cases) {
        auto r = json_from_text<Block>(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.error) << c.input;
    }
    // From a value only the string form of the tag is taken.
    auto from_value = json_from_value<Block>(nlohmann::json{{"type", 0}, {"text", "x"}});
    // The same 0 from text would have chosen the text variant.
    ASSERT_FALSE(from_value.ok());
    EXPECT_EQ(from_value.error().to_string(), "invalid type: integer `0`, expected variant identifier");
}

TEST(JsonRecord, UntaggedUnionHidesTheInnerError) {
    auto text = json_from_text<Content>(R"("plain")");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(std::get<std::string>(*text), "plain");
    auto blocks = json_from_text<Content>(R"([{"type":"text","text":"a"}])");
    ASSERT_TRUE(blocks.ok());
    EXPECT_EQ(std::get<std::vector<Block>>(*blocks).size(), 1u);
    // One input for each way to fail: neither text nor list, an object, and a list whose second
    // block has an unknown tag. The last would give a precise error if read as a list, but all
    // three end in the same general message.
    for (const char* bad : {"42", "{}", R"([{"type":"text","text":"a"},{"type":"nope"}])"}) {
        auto r = json_from_text<Content>(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Content") << bad;
    }
}

TEST(JsonRecord, NoTextEchoHidesStringsAndFractions) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Only strings and fractions lose their text; integers and booleans are still shown.
    const Case cases[] = {
        {R"("sk-secret")", "string"},
        {"1.5", "floating point number"},
        {"-3", "integer `-3`"},
        {"true", "boolean `true`"},
        {"null", "null"},
        {"[]", "sequence"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_unexpected(*parse_json_node(c.text), JsonEcho::NoText), c.shown) << c.text;
    std::uint64_t u = 0;
    // The limit and the type name are separate arguments: the check uses 10, while "u8" only
    // appears in the message. That is why 11 is refused further down although a u8 could hold it.
    EXPECT_EQ(json_read_integer(*parse_json_node(R"("sk-secret")"), u, 10, "u8", JsonEcho::NoText)
                  .error()
                  .to_string(),
              "invalid type: string, expected u8 at line 1 column 11");
    EXPECT_EQ(json_read_integer(*parse_json_node("11"), u, 10, "u8", JsonEcho::NoText).error().message,
              "invalid value: integer `11`, expected u8");
    const std::string_view names[] = {"plan"};
    // The string stands where the variant's body belongs, so the body check must honour the echo
    // setting as well as the check of the outer value.
    EXPECT_EQ(json_read_unit_variant(*parse_json_node(R"({"plan":"sk-secret"})"), names, JsonUnitBody::Null,
                                     "string or map", JsonEcho::NoText)
                  .error()
                  .message,
              "invalid type: string, expected unit");
    EXPECT_EQ(json_read_unit_variant(*parse_json_node("2.5"), names, JsonUnitBody::Null, "string or map",
                                     JsonEcho::NoText)
                  .error()
                  .message,
              "invalid type: floating point number, expected string or map");
    EXPECT_EQ(json_find_tag(*parse_json_node(R"("sk-secret")"), "type", "internally tagged enum E",
                            JsonEcho::NoText)
                  .error()
                  .message,
              "invalid type: string, expected internally tagged enum E");
    // Even with index tags allowed a fraction is not an index, so it takes the invalid-type path
    // and hides its digits.
    EXPECT_EQ(json_read_tag(*parse_json_node("2.5"), names, true, JsonEcho::NoText).error().message,
              "invalid type: floating point number, expected variant identifier");
}

TEST(JsonFields, GathersByNameOrPosition) {
    using F = JsonFields::Field;
    // Callers ask for fields by their place in this list: 0 is kind, 1 is modelName under either
    // spelling, 2 is limit. Errors use the first spelling.
    const F fields[] = {{"kind"}, {"modelName", "model_name"}, {"limit"}};
    // A deque keeps its elements in place when more are appended. With a vector, a later call
    // could move the nodes and leave earlier results pointing at freed memory.
    std::deque<JsonNode> nodes;  // the gathered fields point into them
    auto gather = [&](const char* text, std::size_t min_array) {
        nodes.push_back(*parse_json_node(text));
        return JsonFields::gather(nodes.back(), "struct Entry", fields, min_array, JsonEcho::NoText);
    };

    // Order in the object does not matter, the unknown x is skipped, and the second spelling fills
    // field 1. The minimum of 3 concerns arrays only.
    auto named = gather(R"({"limit":null,"x":1,"model_name":"m","kind":"k"})", 3);
    ASSERT_TRUE(named.ok());
    EXPECT_EQ((*named->required(1))->as_string(), "m");
    EXPECT_NE(named->get(2), nullptr);
    EXPECT_EQ(named->opt(2), nullptr);  // null counts as not given

    auto missing = gather("{\n}", 3);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->required(0).error().to_string(), "missing field `kind` at line 2 column 1");

    // Two elements meet the minimum of 2, and the third field simply stays unset.
    auto positional = gather(R"(["k","m"])", 2);
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ((*positional->required(1))->as_string(), "m");
    EXPECT_EQ(positional->get(2), nullptr);

    struct Bad {
        const char* text;
        std::size_t min_array;
        const char* error;
    };
    // The wording follows the minimum: when it equals the number of fields, the error says "with 3
    // elements"; when it is lower, too many elements give "with at most 3 elements" and too few
    // name the minimum itself.
    const Bad bad[] = {
        {R"({"modelName":"a","model_name":"b"})", 3, "duplicate field `modelName` at line 1 column 29"},
        {R"(["k"])", 2, "invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
        {R"([1,2,3,4])", 3, "invalid length 4, expected struct Entry with 3 elements at line 1 column 9"},
        {R"([1,2,3,4])", 1,
         "invalid length 4, expected struct Entry with at most 3 elements at line 1 column 9"},
        {R"("sk-secret")", 0, "invalid type: string, expected struct Entry at line 1 column 11"},
    };
    for (const auto& b : bad) {
        auto r = gather(b.text, b.min_array);
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(r.error().to_string(), b.error) << b.text;
    }
}

TEST(JsonRecord, OneOfWording) {
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"a", "b"};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(json_one_of(one), "`a`");
    EXPECT_EQ(json_one_of(two), "`a` or `b`");
    EXPECT_EQ(json_one_of(three), "one of `a`, `b`, `c`");
    // An empty list of names gets its own wording instead of an empty "expected" part.
    EXPECT_EQ(json_unknown_variant("x", {}, JsonPos{}).message, "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace tolm::base
