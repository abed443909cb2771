// The one-pass frame reader against the general JSON reader: it answers only for text that reader takes, and
// then with the same values.
#include "engine/api/stream_parser.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace ostrel::api {
namespace {

using Kind = PlainJsonField::Kind;

// What the general reader finds at the field's path: the kind the plain reader would report.
Kind tree_kind(const nlohmann::json& root, const PlainJsonField& field, std::string& text,
               std::uint64_t& number) {
    // Follows the field's path one key at a time, so an empty path would describe the root itself.
    // A number or text is written to the out parameters only when the matching kind is returned.
    const nlohmann::json* node = &root;
    for (std::size_t i = 0; i < field.depth; ++i) {
        // A path that runs through something other than an object names nothing. With
        // {"delta":"text"}, the path delta, text stops at the string and gives Absent, as the
        // plain reader does by never matching fields inside a string.
        if (!node->is_object())
            return Kind::Absent;
        auto it = node->find(field.path[i]);
        if (it == node->end())
            return Kind::Absent;
        node = &*it;
    }
    if (node->is_object())
        return Kind::Object;
    if (node->is_string()) {
        text = node->get<std::string>();
        return Kind::String;
    }
    // The library keeps integers written with a minus sign as signed, -0 included, so -3 and -0
    // fall through to Other, just as integer() reports them.
    if (node->is_number_unsigned()) {
        number = node->get<std::uint64_t>();
        return Kind::Unsigned;
    }
    return Kind::Other;
}

// Runs each text through the plain reader, checks whether it answered as expected, and only for a
// true answer compares every field with the parsed tree.
TEST(PlainJsonTest, AgreesWithTheGeneralReaderOrDefersToIt) {
    struct Case {
        std::string text;
        bool plain;  // whether the one-pass reader answers
    };
    // Several entries sit right at a limit: 18446744073709551615 is the largest value of 64 bits
    // and is read, one more is deferred. The object with keys a to q has 17 members, one past
    // kMaxMembers.
    const Case cases[] = {
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})", true},
        {" {\t\"index\" :\r\n7 , \"delta\":{ }}\n", true},
        {R"({"delta":{"text":"\"\\\/\b\f\n\r\t\u00e9\u4f60\ud83d\ude00\u0000"},"index":18446744073709551615})",
         true},
        {R"({"delta":{"text":"你好 €"},"index":-3,"x":[1,[{"a":true,"b":false}],null,"s",{}],"y":[]})", true},
        {R"({"index":0,"delta":{"type":"text_delta","text":{"deep":{"er":1}}}})", true},
        {R"({"delta":"text","index":"0"})", true},
        {R"({"delta":{"message":{"content":{"text":"x"}}},"index":-0})", true},
        // Valid, but not read in one pass: the general reader decides.
        {R"({"index":0,"index":1})", false},
        {R"({"delta":{"text":"a","text":"b"}})", false},
        {R"({"index":1.5})", false},
        {R"({"index":1e2})", false},
        {R"({"index":18446744073709551616})", false},
        {R"({"te\u0078t":"a"})", false},
        {R"(["index"])", false},
        {R"("index")", false},
        {R"({"a":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})", false},
        {R"({"a":0,"b":1,"c":2,"d":3,"e":4,"f":5,"g":6,"h":7,"i":8,"j":9,"k":10,"l":11,"m":12,"n":13,)"
         R"("o":14,"p":15,"q":16})",
         false},
        // Not JSON.
        {"", false},
        {"{", false},
        {R"({"index":0,})", false},
        {R"({"index":0} x)", false},
        {R"({"index":01})", false},
        {R"({"index":-})", false},
        {R"({"index":tru})", false},
        {R"({"index":nul})", false},
        {R"({"x":[1,]})", false},
        {R"({"x":[1 2]})", false},
        {R"({"text":"a\ud800"})", false},
        {R"({"text":"a\udc00b"})", false},
        {R"({"text":"\ud800\u0041"})", false},
        {R"({"text":"\x"})", false},
        {R"({"text":"\u12g4"})", false},
        {"{\"text\":\"a\tb\"}", false},
        {"{\"text\":\"a\xff\"}", false},
        {"{\"text\":\"\xe4\xbd\"}", false},
        {"{\"te\xc0\xafxt\":1}", false},
        {R"({"text":"open})", false},
        {R"({index:0})", false},
        {R"({"index" 0})", false},
    };
    for (const auto& c : cases) {
        // Built anew for every case. Some paths share a prefix or a last key, so a match on only
        // part of a path would show up as a wrong kind.
        PlainJsonField fields[] = {{"index"},
                                   {"delta"},
                                   {"delta", "type"},
                                   {"delta", "text"},
                                   {"delta", "message", "content", "text"},
                                   {"x"},
                                   {"text"}};
        const bool plain = read_plain_json(c.text, fields);
        EXPECT_EQ(plain, c.plain) << c.text;
        // After false the fields may be half filled: {"index":0,"index":1} stores 0 before the
        // second key stops the read. Their contents mean nothing then.
        if (!plain)
            continue;
        auto tree = tolm::base::parse_json(c.text);
        // A true answer promises that the general reader accepts the text too. This has to stop
        // the test, since the tree is dereferenced below.
        ASSERT_TRUE(tree) << c.text;
        for (const auto& field : fields) {
            std::string text;
            std::uint64_t number = 0;
            EXPECT_EQ(field.kind, tree_kind(*tree, field, text, number)) << c.text << " " << field.path[0];
            if (field.kind == Kind::String) {
                EXPECT_EQ(field.text(), text) << c.text;
            }
            // The number counts only for Unsigned: for -3 the reader stores the magnitude 3 but
            // reports Other.
            if (field.kind == Kind::Unsigned) {
                EXPECT_EQ(field.number, number) << c.text;
            }
        }
    }
}

}  // namespace
}  // namespace ostrel::api
