/*
 * Checks that messages and content blocks survive being read and written in every form the model
 * offers, and that bad input fails with the expected text. Table tests feed JSON text or parsed
 * values to the readers and compare the rewritten compact text or part of the error message. Later
 * tests cover the message helpers, deep copies and the streamed hash, which is compared with a
 * SipHash written out here so that the engine's hash code is not checked against itself. A seeded
 * generator then drives random messages through the text, value, list and hash paths. A last table
 * pins the display strings of engine errors.
 */
#include "engine/core/types.hpp"

#include <gtest/gtest.h>

#include <random>

#include "engine/core/error.hpp"
#include "engine/core/hash_writer.hpp"

namespace ostrel::core {
namespace {

// SipHash-1-3 with keys (0, 0), written from the paper, independent of base::SipHasher13.
std::uint64_t reference_siphash13(std::string_view data) {
    // The count b has to stay within 1 to 63, because shifting a 64-bit value by 64 is undefined;
    // the calls below use 13, 16, 17, 21 and 32.
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    // Mixes the four state words in place through the reference capture. The statements cannot be
    // reordered, since each one uses words that earlier ones have just changed.
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const std::size_t n = data.size();
    std::size_t i = 0;
    // Takes whole 8-byte words and leaves i at the first byte of the tail. For 20 bytes it runs at
    // i = 0 and i = 8 and stops at 16, leaving 4 bytes.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Assembles the word little-endian from its last byte down, so the result does not depend
        // on the host's byte order. The cast to unsigned char keeps bytes from 0x80 up from being
        // sign-extended over the rest of the word.
        for (int k = 7; k >= 0; --k)
            m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<std::size_t>(k)]);
        // The word goes into v3 before the round and into v0 after it. One round per word is the 1
        // in SipHash-1-3.
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The top byte of the last word holds the length modulo 256, as the shift drops the higher
    // bits: 300 bytes give 44. The tail has at most 7 bytes and fills bits 0 to 55, so the two
    // cannot overlap. This word is mixed in even when the tail is empty.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t k = 0; i + k < n; ++k)
        b |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
    v3 ^= b;
    round();
    v0 ^= b;
    // Marks the end of the input before the three closing rounds, the 3 in SipHash-1-3.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Uses EXPECT rather than ASSERT because a fatal GoogleTest assertion needs a function that
// returns void. After a failed write the test is marked as failed and whatever was written so far
// is returned.
std::string compact(const Message& m) {
    std::string s;
    EXPECT_TRUE(write_compact(m, s).ok());
    return s;
}

// Folds success and failure into one string, so that a table can state either outcome in a single
// column.
std::string roundtrip_message_text(std::string_view text) {
    auto m = read_message(text);
    if (!m)
        return "ERR " + m.error().message;
    return compact(*m);
}

TEST(MessageJson, ReadAndWriteBack) {
    struct Case {
        const char* in;
        const char* out;  // "ERR <substring>" for a failure
    };
    // Null optional members vanish on writing, unknown keys are skipped, and a repeated key fails
    // even when both values are equal. The array form accepts four or five elements: the patch may
    // be left off at the end, but uuid and cost need at least a null, so lengths 3 and 6 fail. A
    // cost_usd of 1 is written back as 1.0 because it is held as a double.
    const Case cases[] = {
        {R"({"role":"user","content":"hi"})", R"({"role":"user","content":"hi"})"},
        {R"({"role":"assistant","content":"x","uuid":null,"cost":null})",
         R"({"role":"assistant","content":"x"})"},
        {R"({"extra":[1,{"a":2}],"uuid":"u1","content":[],"role":"user"})",
         R"({"role":"user","content":[],"uuid":"u1"})"},
        {R"({"role":{"assistant":null},"content":"x"})", R"({"role":"assistant","content":"x"})"},
        {R"({"role":{"user":{}},"content":"x"})", R"({"role":"user","content":"x"})"},
        {R"(["user","x",null,null])", R"({"role":"user","content":"x"})"},
        {R"(["user","x",null,null,{"hash":"h","files":["a"]}])",
         R"({"role":"user","content":"x","snapshot_patch":{"hash":"h","files":["a"]}})"},
        {R"(["user","x",null])", "ERR invalid length 3"},
        {R"(["user","x",null,null,null,null])", "ERR invalid length 6"},
        {R"({"content":"x"})", "ERR missing field `role`"},
        {R"({"role":"user"})", "ERR missing field `content`"},
        {R"({"role":"user","content":"x","role":"user"})", "ERR duplicate field `role`"},
        {R"({"role":"system","content":"x"})",
         "ERR unknown variant `system`, expected `user` or `assistant`"},
        {R"({"role":"user","content":42})",
         "ERR data did not match any variant of untagged enum MessageContent"},
        {R"({"role":"user","content":{}})",
         "ERR data did not match any variant of untagged enum MessageContent"},
        {R"({"role":"user","content":[{"type":"nope"}]})",
         "ERR data did not match any variant of untagged enum MessageContent"},
        {R"("hello")", "ERR expected struct Message"},
        {R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":1}})",
         R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":1.0}})"},
        {R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})",
         "ERR missing field `cost_usd`"},
        {R"({"role":"user","content":"x","snapshot_patch":{"hash":"h"}})", "ERR missing field `files`"},
        {R"({"role":"user","content":"x"} x)", "ERR"},
    };
    for (const auto& c : cases) {
        std::string got = roundtrip_message_text(c.in);
        std::string want = c.out;
        // An error row matches when its text occurs somewhere in the message, so a position added
        // at the end does no harm. substr(3) keeps the space after ERR, and for the bare "ERR" row
        // it gives an empty string, which is found in any message; that row accepts any error.
        if (want.rfind("ERR", 0) == 0)
            EXPECT_TRUE(got.rfind("ERR", 0) == 0 && got.find(want.substr(3)) != std::string::npos)
                << c.in << " -> " << got;
        else
            EXPECT_EQ(got, want) << c.in;
    }
}

TEST(MessageJson, ErrorsCarryLineAndColumn) {
    // A missing member can only be known once the object ends, so the position is that of the
    // closing brace, the first character of the third line.
    auto m = read_message("{\n  \"role\": \"user\"\n}");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message, "missing field `content` at line 3 column 1");
}

TEST(MessageJson, InvalidUtf8IsReplacedAtEntry) {
    // The stray byte 0xff becomes the three bytes EF BF BD, which encode U+FFFD, and the rest of
    // the text is read as usual.
    auto m = read_message("{\"role\":\"user\",\"content\":\"a\xff\"}");
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(std::get<std::string>(m->content), "a\xEF\xBF\xBD");
}

TEST(MessageJson, ValueEntryPointsLimitDepthAndRepairUtf8) {
    // A value built in memory has not been through the text parser, so the value reader must apply
    // the depth limit and the UTF-8 repair itself. The loop wraps an empty array 300 times, giving
    // 301 nested arrays.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 300; ++i)
        deep = nlohmann::json::array({deep});
    auto r = read_block_value({{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", deep}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
    auto fixed = read_block_value({{"type", "text"}, {"text", "a\xff"}});
    ASSERT_TRUE(fixed.ok());
    EXPECT_EQ(fixed->get_if<ContentBlock::Text>()->text, "a\xEF\xBF\xBD");
}

TEST(MessageJson, DepthLimit) {
    // The brackets are balanced and the message is otherwise complete, so the nesting is the one
    // reason for it to be refused.
    std::string deep = R"({"role":"user","content":[{"type":"tool_use","id":"t","name":"n","input":)";
    for (int i = 0; i < 200; ++i)
        deep += "[";
    for (int i = 0; i < 200; ++i)
        deep += "]";
    deep += "}]}";
    auto m = read_message(deep);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(ContentBlockJson, ReadAndWriteBack) {
    struct Case {
        const char* block;
        const char* out;
    };
    // Null and absent differ by member: a null is_error is dropped, a null input is kept as data,
    // and a missing input is an error. Empty strings in optional members are kept too. retry_secs
    // must be an integer that fits 32 bits, so 4294967296 and -1 are invalid values while 3.0 is
    // an invalid type. An integer tag is an index into the variant, so 2 reads as tool_use and 14
    // is one past the end. Keys inside input come out sorted, as nlohmann::json keeps objects in a
    // sorted map.
    const Case cases[] = {
        {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
        {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
        {R"({"type":"text","text":"hi","cache_control":{"kind":"x"}})", R"({"type":"text","text":"hi"})"},
        {R"({"type":"text","text":"hi","type":"text"})", "ERR duplicate field `type`"},
        {R"({"type":"text","text":"a","text":"b"})", "ERR duplicate field `text`"},
        {R"({"text":"hi"})", "ERR missing field `type`"},
        {R"({"type":"system_api_error","message":"m"})", "ERR unknown variant `system_api_error`"},
        {R"({"type":"system_a_p_i_error","message":"m"})", R"({"type":"system_a_p_i_error","message":"m"})"},
        {R"({"type":"system_a_p_i_error","message":"m","retry_secs":0})",
         R"({"type":"system_a_p_i_error","message":"m","retry_secs":0})"},
        {R"({"type":"system_a_p_i_error","message":"m","retry_secs":4294967296})", "ERR invalid value"},
        {R"({"type":"system_a_p_i_error","message":"m","retry_secs":-1})", "ERR invalid value"},
        {R"({"type":"system_a_p_i_error","message":"m","retry_secs":3.0})", "ERR invalid type"},
        {R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pwd"}})",
         R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pwd"}})"},
        {R"({"type":"tool_use","id":"t","name":"n","input":{"b":1,"a":2},"thought_signature":""})",
         R"({"type":"tool_use","id":"t","name":"n","input":{"a":2,"b":1},"thought_signature":""})"},
        {R"({"type":"tool_use","id":"t","name":"n","input":null})",
         R"({"type":"tool_use","id":"t","name":"n","input":null})"},
        {R"({"type":"tool_use","id":"t","name":"n"})", "ERR missing field `input`"},
        {R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":false})",
         R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":false})"},
        {R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":null})",
         R"({"type":"tool_result","tool_use_id":"t","content":"ok"})"},
        {R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":"yes"})", "ERR invalid type"},
        {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_result","tool_use_id":"u","content":[{"type":"text","text":"deep"}]}]})",
         R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_result","tool_use_id":"u","content":[{"type":"text","text":"deep"}]}]})"},
        {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"zzz"}]})",
         "ERR data did not match any variant of untagged enum ToolResultContent"},
        {R"({"type":"tool_result","tool_use_id":"t","content":{"type":"text","text":"a"}})",
         "ERR data did not match any variant of untagged enum ToolResultContent"},
        {R"({"type":"tool_result","tool_use_id":"t","content":"[1,2]"})",
         R"({"type":"tool_result","tool_use_id":"t","content":"[1,2]"})"},
        {R"({"type":"thinking","thinking":"r","signature":""})",
         R"({"type":"thinking","thinking":"r","signature":""})"},
        {R"({"type":"thinking","thinking":"r"})", "ERR missing field `signature`"},
        {R"({"type":"responses_reasoning","provider":{"copilot":null},"summary":"s"})",
         R"({"type":"responses_reasoning","provider":"copilot","summary":"s"})"},
        {R"({"type":"responses_reasoning","provider":"Codex","summary":"s"})",
         "ERR unknown variant `Codex`, expected `codex` or `copilot`"},
        {R"({"type":"document","source":{"type":"base64","media_type":null,"extra":1},"citations":{"enabled":true,"x":1}})",
         R"({"type":"document","source":{"type":"base64"},"citations":{"enabled":true}})"},
        {R"({"type":"document","source":{"data":"x"}})", "ERR missing field `type`"},
        {R"({"type":"document","source":{"type":"a"},"citations":{"enabled":"true"}})", "ERR invalid type"},
        {R"({"type":"image","source":["url",null,null,null]})",
         R"({"type":"image","source":{"type":"url"}})"},
        {R"({"type":"image","source":["url",null,null]})",
         "ERR invalid length 3, expected struct ImageSource with 4 elements"},
        {R"({"type":"image","source":["url",null,null,null,null]})", "ERR invalid length 5"},
        {R"({"type":"collapsed_read_search","tool_name":"Read","paths":[],"n_hidden":0})",
         R"({"type":"collapsed_read_search","tool_name":"Read","paths":[],"n_hidden":0})"},
        {R"({"type":"collapsed_read_search","tool_name":"Read","n_hidden":0})", "ERR missing field `paths`"},
        {R"({"type":2,"id":"t","name":"n","input":{}})",
         R"({"type":"tool_use","id":"t","name":"n","input":{}})"},
        {R"({"type":14})", "ERR expected variant index 0 <= i < 14"},
        {R"({"type":true})", "ERR expected variant identifier"},
        {R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
        {R"(["tool_use","t","n",{}])", R"({"type":"tool_use","id":"t","name":"n","input":{}})"},
        {R"(["text"])", "ERR invalid length 1, expected struct variant ContentBlock::Text"},
        {R"(["text","a","b"])", "ERR invalid length 3"},
        {R"([])", "ERR missing field `type`"},
        {R"(5)", "ERR expected internally tagged enum ContentBlock"},
    };
    for (const auto& c : cases) {
        // Read as a parsed element, as message content does: repeated keys are seen, integer tags allowed.
        auto doc = parse_json_doc(c.block);
        ASSERT_TRUE(doc.ok()) << c.block;
        std::string got;
        // The tree reader reports faults by throwing ReadError instead of returning a Result, so
        // the error is turned into the same "ERR " form here. Reading finishes before the writer
        // is entered.
        try {
            write_compact(read_block_node(*doc, false), got);
        } catch (const ReadError& e) {
            got = "ERR " + e.message;
        }
        std::string want = c.out;
        // Here substr(4) drops the space as well, so each error row needs text after "ERR "; a
        // bare "ERR" would make substr throw.
        if (want.rfind("ERR", 0) == 0)
            EXPECT_NE(got.find(want.substr(4)), std::string::npos) << c.block << " -> " << got;
        else
            EXPECT_EQ(got, want) << c.block;
    }
}

TEST(ContentBlockJson, ValueFormSortsKeysAndRefusesNumericTags) {
    // The nested braces for input build an object, not an array, because nlohmann::json treats a
    // list of pairs that each start with a string as members.
    ContentBlock b = ContentBlock::ToolUse{"t1", "Bash", {{"command", "pwd"}}, "sig"};
    // The value form orders its keys alphabetically, so the tag comes last here, while the compact
    // writer puts it first. The two texts of one block therefore differ, and the hash matches the
    // compact one.
    EXPECT_EQ(
        to_compact(to_value(b)),
        R"({"id":"t1","input":{"command":"pwd"},"name":"Bash","thought_signature":"sig","type":"tool_use"})");
    auto back = read_block_value(to_value(b));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);

    auto numeric = read_block_value(nlohmann::json{{"type", 0}, {"text", "x"}});
    ASSERT_FALSE(numeric.ok());
    EXPECT_NE(numeric.error().message.find("variant identifier"), std::string::npos);
    // Blocks nested in a tool result read from a value may still use an index.
    auto nested = read_block_value(nlohmann::json::parse(
        R"({"type":"tool_result","tool_use_id":"t","content":[{"type":0,"text":"x"}]})"));
    ASSERT_TRUE(nested.ok()) << nested.error().message;
}

TEST(ContentBlockJson, StringEscaping) {
    // The explicit length must equal the number of bytes in the literal: 14 single-byte
    // characters, 2 bytes for the first accented letter and 3 for the last character make 19.
    // Change it together with the literal.
    ContentBlock b =
        ContentBlock::text(std::string("q\"b\\s/\x01\x1f\x7f\b\t\n\f\r\xC3\xA9\xE4\xB8\xAD", 19));
    std::string out;
    write_compact(b, out);
    EXPECT_EQ(
        out,
        "{\"type\":\"text\",\"text\":\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\b\\t\\n\\f\\r\xC3\xA9\xE4\xB8\xAD\"}");
}

TEST(MessageHelpers, TextBlocksAndDeepCopy) {
    Message empty = Message::user("");
    EXPECT_EQ(empty.get_all_text(), "");
    // Plain string content counts as one text block even when it is empty, so callers can loop
    // over blocks without a special case.
    ASSERT_EQ(empty.content_blocks().size(), 1u);
    EXPECT_EQ(empty.content_blocks()[0], ContentBlock::text(""));
    EXPECT_TRUE(empty.get_tool_use_blocks().empty());

    Message m = Message::assistant(
        {ContentBlock::text("a"), ContentBlock::ToolUse{"t", "n", {{"k", 1}}, {}}, ContentBlock::text("b")});
    EXPECT_EQ(m.get_all_text(), "ab");
    ASSERT_EQ(m.get_tool_use_blocks().size(), 1u);
    // The pointers lead into the message's own block list, not to copies. They stay usable only
    // while the message lives and its list is not replaced or resized.
    EXPECT_EQ(m.get_tool_use_blocks()[0], &std::get<1>(m.content)[1]);

    Message nested = Message::user("");
    // Assigning a vector switches the content variant from its string alternative to its block
    // list.
    nested.content = std::vector<ContentBlock>{ContentBlock::ToolResult{
        "t", ToolResultContent(std::vector<ContentBlock>{ContentBlock::text("in")}), {}}};
    Message copy = nested;
    // Changes a block two levels down in the source after the copy was made. If the inner list
    // were shared, the copy would show "changed" instead of "in".
    std::get<1>(nested.content)[0].get_if<ContentBlock::ToolResult>()->content.blocks()[0] =
        ContentBlock::text("changed");
    EXPECT_EQ(
        compact(copy),
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"in"}]}]})");

    std::vector<ToolDefinition> tools{{"a", "d", {{"type", "object"}}}};
    auto tools_copy = tools;
    tools[0].input_schema["x"] = 1;
    EXPECT_EQ(tools_copy[0].input_schema, (nlohmann::json{{"type", "object"}}));
}

TEST(MessageJson, PatchPathMustBeUtf8) {
    Message m = Message::user("x");
    // The first path is valid, so the writer has already put out part of the patch when it meets
    // the second one. That gives the hash check below a non-empty prefix to compare.
    m.snapshot_patch = Patch{"h", {"ok", "bad\xff"}};
    std::string out;
    auto r = write_compact(m, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
    // The hash covers the bytes written before the fault.
    HashWriter h;
    write_hash(m, h);
    // out still holds the partial text from the failed write, which ties the two writers together:
    // both have to stop at the same byte.
    EXPECT_EQ(h.finish(), reference_siphash13(out));
}

// ---- random messages: write -> read -> equal, and the streamed hash equals hashing the compact text ----

class Gen {
  public:
    explicit Gen(std::uint32_t seed) : rng_(seed) {}
    // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap round to the largest
    // size_t for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::string text() {
        // Each piece is a whole UTF-8 character or plain ASCII, so any joining of them is valid
        // UTF-8. An invalid byte would break the round trip, since readers replace it and patch
        // paths refuse it.
        static const char* pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "\"",
                                       "\\",
                                       "/",
                                       "\n",
                                       "\t",
                                       "\x01",
                                       "\x1f",
                                       "\x7f",
                                       "\xC3\xA9",
                                       "\xE4\xB8\xAD",
                                       "\xF0\x9F\x98\x80",
                                       "{}",
                                       "[",
                                       "\r",
                                       "\b"};
        std::string s;
        std::size_t n = pick(12);
        for (std::size_t i = 0; i < n; ++i)
            s += pieces[pick(std::size(pieces))];
        return s;
    }
    // Yields absent as well as present but empty strings, two states that must not be merged by a
    // round trip.
    std::optional<std::string> opt_text() {
        return pick(2) ? std::optional<std::string>(text()) : std::nullopt;
    }
    nlohmann::json value(int depth) {
        // Past depth 2 only the six scalar cases can be drawn, so arrays and objects stop at depth
        // 2 and the recursion ends.
        switch (pick(depth > 2 ? 6 : 8)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 1;
            case 2:
                return static_cast<std::int64_t>(pick(1000)) - 500;
            case 3:
                // Dividing by 7 mostly gives fractions with no exact decimal form, so the writer
                // must print enough digits to restore the same double.
                return static_cast<double>(pick(10000)) / 7.0;
            case 4:
                return text();
            case 5:
                // Values at the top of the unsigned range do not fit a signed 64-bit integer and
                // would lose digits if they passed through a double.
                return std::numeric_limits<std::uint64_t>::max() - pick(3);
            case 6: {
                auto a = nlohmann::json::array();
                for (std::size_t i = pick(4); i > 0; --i)
                    a.push_back(value(depth + 1));
                return a;
            }
            default: {
                auto o = nlohmann::json::object();
                // A key drawn twice overwrites the earlier member, so the object may end up with
                // fewer members than were drawn.
                for (std::size_t i = pick(4); i > 0; --i)
                    o[text()] = value(depth + 1);
                return o;
            }
        }
    }
    MediaSource source() { return MediaSource{text(), opt_text(), opt_text(), opt_text()}; }
    ContentBlock block(int depth) {
        std::size_t kind = pick(14);
        // Tool results are the one kind that holds other blocks. Turning them into text past depth
        // 2 bounds the recursion and keeps the nesting shallow enough for the readers' depth
        // limit. The numbers follow the order of the block variant.
        if (kind == 3 && depth > 2)
            kind = 0;
        switch (kind) {
            case 0:
                return ContentBlock::text(text());
            case 1:
                return ContentBlock::Image{ImageSource{source()}};
            case 2:
                return ContentBlock::ToolUse{text(), text(), value(0), opt_text()};
            case 3: {
                ToolResultContent c;
                if (pick(2)) {
                    c = ToolResultContent(text());
                } else {
                    std::vector<ContentBlock> inner;
                    for (std::size_t i = pick(4); i > 0; --i)
                        inner.push_back(block(depth + 1));
                    c = ToolResultContent(std::move(inner));
                }
                std::optional<bool> e;
                // Leaves is_error absent about two times in three and splits the rest between true
                // and false, so all three states occur.
                if (pick(3) == 0)
                    e = pick(2) == 1;
                return ContentBlock::ToolResult{text(), std::move(c), e};
            }
            case 4:
                return ContentBlock::Thinking{text(), text()};
            case 5:
                return ContentBlock::RedactedThinking{text()};
            case 6:
                return ContentBlock::ResponsesReasoning{
                    pick(2) ? ResponsesReasoningProvider::Codex : ResponsesReasoningProvider::Copilot,
                    opt_text(), text(), opt_text()};
            case 7: {
                std::optional<CitationsConfig> c;
                if (pick(2))
                    c = CitationsConfig{pick(2) == 1};
                return ContentBlock::Document{DocumentSource{source()}, opt_text(), opt_text(), c};
            }
            case 8:
                return ContentBlock::UserLocalCommandOutput{text(), text()};
            case 9:
                return ContentBlock::UserCommand{text(), text()};
            case 10:
                return ContentBlock::UserMemoryInput{text(), text()};
            case 11: {
                std::optional<std::uint32_t> r;
                // When present, the value is one of the two ends of the 32-bit range; 0 must still
                // be written, not treated as absent.
                if (pick(2))
                    r = pick(2) ? 0u : 4294967295u;
                return ContentBlock::SystemAPIError{text(), r};
            }
            case 12: {
                std::vector<std::string> paths;
                for (std::size_t i = pick(3); i > 0; --i)
                    paths.push_back(text());
                return ContentBlock::CollapsedReadSearch{text(), paths, pick(2) ? 0 : UINT64_MAX};
            }
            default:
                return ContentBlock::TaskAssignment{text(), text(), text()};
        }
    }
    Message message() {
        Message m;
        m.role = pick(2) ? Role::User : Role::Assistant;
        // About a third of the messages hold a plain string, the others a list of 0 to 4 blocks.
        // An empty list and an empty string have to stay distinct.
        if (pick(3) == 0) {
            m.content = text();
        } else {
            std::vector<ContentBlock> blocks;
            for (std::size_t i = pick(5); i > 0; --i)
                blocks.push_back(block(0));
            m.content = std::move(blocks);
        }
        m.uuid = opt_text();
        if (pick(2))
            m.cost = MessageCost{pick(100), UINT64_MAX, 0, pick(7), static_cast<double>(pick(1000)) / 3.0};
        if (pick(3) == 0) {
            Patch p{text(), {}};
            for (std::size_t i = pick(3); i > 0; --i)
                p.files.push_back(text());
            m.snapshot_patch = p;
        }
        return m;
    }

  private:
    // Each draw advances this state, so adding or removing one draw changes all messages after it,
    // even with the same seed.
    std::mt19937 rng_;
};

TEST(MessageJson, RandomRoundTripAndHash) {
    Gen gen(12345);
    std::vector<Message> all;
    for (int i = 0; i < 1500; ++i) {
        Message m = gen.message();
        std::string text = compact(m);
        auto back = read_message(text);
        // Must be fatal, because the next line reads the result, which holds no message after a
        // failure.
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        ASSERT_EQ(*back, m) << text;
        EXPECT_EQ(compact(*back), text);
        // The same message through a JSON value reads back equal too.
        auto via_value = read_message_value(nlohmann::json::parse(text));
        ASSERT_TRUE(via_value.ok()) << via_value.error().message;
        EXPECT_EQ(*via_value, m);
        HashWriter h;
        write_hash(m, h);
        // Compares the streamed hash with the reference, while the next check compares
        // message_hash with the base library's hash of the same text. A failure in just one of
        // them shows which side has moved.
        ASSERT_EQ(h.finish(), reference_siphash13(text)) << text;
        EXPECT_EQ(message_hash(m), tolm::base::siphash13(text));
        // Moves the message out, so this has to stay the last use of m in the loop.
        all.push_back(std::move(m));
    }
    std::string list;
    // Writes all 1500 messages as one array, which also covers the separators between elements and
    // the list reader.
    ASSERT_TRUE(write_compact(all, list).ok());
    auto back = read_messages(list);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, all);
}

TEST(EngineErrorTest, DisplayTexts) {
    struct Case {
        EngineError e;
        const char* text;
    };
    // The order of rows matters, because the second one is used by index after the loop. The text
    // for the IO row comes from the standard library's message for the error code, so its wording
    // depends on the platform.
    const Case cases[] = {
        {EngineError::api(""), "API error: "},
        {EngineError::api_status(429, "slow down", std::chrono::milliseconds(2000)),
         "API error 429: slow down"},
        {EngineError::authentication("bad key"), "Authentication error: bad key"},
        {EngineError::permission_denied("no"), "Permission denied: no"},
        {EngineError::tool_failure("boom"), "Tool error: boom"},
        {EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "IO error: No such file or directory"},
        {EngineError::json("missing field `x`"), "JSON error: missing field `x`"},
        {EngineError::http("timeout"), "HTTP error: timeout"},
        {EngineError::rate_limit_exceeded(), "Rate limit exceeded"},
        {EngineError::context_window_exceeded(), "Context window exceeded"},
        {EngineError::max_tokens_reached(), "Max tokens reached"},
        {EngineError::cancelled(), "Cancelled"},
        {EngineError::configuration("c"), "Configuration error: c"},
        {EngineError::mcp("m"), "MCP error: m"},
        {EngineError::other("plain"), "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.e.display(), c.text);
    EXPECT_EQ(cases[1].e.retry_after(), std::chrono::milliseconds(2000));
    // The provider name is shown exactly as given, with its spaces and capitals kept.
    EXPECT_EQ(ProviderId{" OpenAI "}.display(), " OpenAI ");
}

}  // namespace
}  // namespace ostrel::core
