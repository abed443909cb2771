/*
 * Checks where markers land, both through apply_cache_breakpoints on built requests and through
 * mark_last_cacheable_block alone. Most request tests compare the serialized body or the message
 * contents after the call, and the budget is checked by counting markers over the whole JSON tree
 * with markers_in. The requests are small, so that each one isolates a candidate: the system
 * prompt, the last tool, or one of the last two user messages.
 */
#include "engine/api/cache_markers.hpp"

#include <gtest/gtest.h>

namespace ostrel::api::anthropic {
namespace {

using nlohmann::json;

const json kMarker = json{{"type", "ephemeral"}};

// The flag decides whether the definition starts out marked, which lets a test spend part of the
// budget before the call.
ApiToolDefinition tool(const char* name, bool marked = false) {
    return ApiToolDefinition{name, "d", json{{"type", "object"}},
                             marked ? std::optional<CacheControl>(CacheControl::ephemeral()) : std::nullopt};
}

// Takes the block by value, so the caller's json stays unmarked and can be used again as the plain
// form.
json marked_block(json block) {
    block["cache_control"] = kMarker;
    return block;
}

// Counts cache_control keys at any depth of the serialized request, so system, tools and messages
// are covered by one walk. The value of a marker is not descended into, and a marker counts as one
// whatever it holds.
std::size_t markers_in(const json& body) {
    std::size_t n = 0;
    if (body.is_object()) {
        if (body.contains("cache_control"))
            ++n;
        for (const auto& [k, v] : body.items())
            n += k == "cache_control" ? 0 : markers_in(v);
    } else if (body.is_array()) {
        for (const auto& v : body)
            n += markers_in(v);
    }
    return n;
}

TEST(CacheMarkersTest, TextSystemToolsAndPlainUserMessage) {
    auto req = CreateMessageRequestBuilder("m", 1)
                   .system(SystemPrompt::text("be brief"))
                   .tools({tool("a"), tool("b"), tool("c")})
                   .messages({ApiMessage{"user", "hello"}})
                   .build();
    req.apply_cache_breakpoints();
    json body = req.to_json();
    EXPECT_EQ(body.at("system"), json::parse(R"([{"cache_control":{"type":"ephemeral"},"text":"be brief",
                                                  "type":"text"}])"));
    EXPECT_FALSE(body["tools"][0].contains("cache_control"));
    EXPECT_FALSE(body["tools"][1].contains("cache_control"));
    EXPECT_EQ(body["tools"][2]["cache_control"], kMarker);
    EXPECT_EQ(body["messages"][0]["content"],
              json::parse(R"([{"cache_control":{"type":"ephemeral"},"text":"hello","type":"text"}])"));
    // One marker each for the system prompt, the last tool and the single user message makes
    // three; the fourth stays unspent because there is no earlier user message.
    EXPECT_EQ(markers_in(body), 3U);
}

TEST(CacheMarkersTest, SystemBlocks) {
    // First block with text gets the marker.
    auto req = CreateMessageRequestBuilder("m", 1)
                   .system(SystemPrompt::blocks({{"text", "", {}}, {"text", "x", {}}, {"text", "y", {}}}))
                   .build();
    // This request has neither tools nor messages, so the system step is the one that can place
    // something. The empty first block is passed over and the search stops at "x", which leaves
    // "y" unmarked.
    req.apply_cache_breakpoints();
    const auto& blocks = std::get<SystemPrompt::Blocks>(req.system->value);
    EXPECT_FALSE(blocks[0].cache_control);
    EXPECT_TRUE(blocks[1].cache_control);
    EXPECT_FALSE(blocks[2].cache_control);

    // A block already marked keeps the system prompt as it is, even with budget left.
    auto pre =
        CreateMessageRequestBuilder("m", 1)
            .system(SystemPrompt::blocks({{"text", "x", {}}, {"text", "y", CacheControl::ephemeral()}}))
            .build();
    // A copy is kept because the call edits the request in place.
    auto before = pre.system;
    pre.apply_cache_breakpoints();
    EXPECT_EQ(pre.system, before);

    // Empty text form: nothing, and it stays text.
    auto empty = CreateMessageRequestBuilder("m", 1).system(SystemPrompt::text("")).build();
    empty.apply_cache_breakpoints();
    EXPECT_TRUE(empty.system->is_text());
}

// Two marked tools and two marked assistant blocks make four, so the remaining budget is 0 and the
// system text, the unmarked last tool and the user message must all stay as they are.
TEST(CacheMarkersTest, FourPresentChangesNothing) {
    auto req =
        CreateMessageRequestBuilder("m", 1)
            .system(SystemPrompt::text("sys"))
            .tools({tool("a", true), tool("b", true), tool("c")})
            .messages({ApiMessage{"assistant", json::array({marked_block({{"type", "text"}, {"text", "a"}}),
                                                            {{"type", "x"}, {"cache_control", nullptr}}})},
                       ApiMessage{"user", "q"}})
            .build();
    json before = req.to_json();
    req.apply_cache_breakpoints();
    EXPECT_EQ(req.to_json(), before);  // the null-valued marker counts too
}

// Three markers are present in both halves, so 4 - 3 = 1 is left to place. The order of the
// candidates decides who gets it: an unmarked last tool comes before the user messages.
TEST(CacheMarkersTest, ThreePresentAddsOnlyTheFirstPossible) {
    // No system prompt: the last tool takes the one remaining marker, users get none.
    auto req = CreateMessageRequestBuilder("m", 1)
                   .tools({tool("a", true), tool("b", true), tool("c", true), tool("d")})
                   .messages({ApiMessage{"user", "one"}, ApiMessage{"user", "two"}})
                   .build();
    req.apply_cache_breakpoints();
    json body = req.to_json();
    // The unmarked users keep their plain string form, which shows that they were not even
    // converted to block arrays.
    EXPECT_EQ(body["tools"][3]["cache_control"], kMarker);
    EXPECT_EQ(body["messages"][0]["content"], json("one"));
    EXPECT_EQ(body["messages"][1]["content"], json("two"));
    EXPECT_EQ(markers_in(body), 4U);

    // Last tool already marked: the last user message takes it, the previous one stays.
    auto req2 = CreateMessageRequestBuilder("m", 1)
                    .tools({tool("a", true), tool("b", true), tool("c", true)})
                    .messages({ApiMessage{"user", "one"}, ApiMessage{"user", "two"}})
                    .build();
    req2.apply_cache_breakpoints();
    json body2 = req2.to_json();
    EXPECT_EQ(body2["messages"][0]["content"], json("one"));
    // An array here means the plain string was rewritten into a marked text block; the first
    // message, still a string, was not reached.
    EXPECT_TRUE(body2["messages"][1]["content"].is_array());
    EXPECT_EQ(markers_in(body2), 4U);
}

TEST(CacheMarkersTest, UncacheableLastUserMessageFallsBackToThePreviousOne) {
    // Neither element can carry a marker: one is a thinking block and the other a text block with
    // empty text.
    json last = json::array(
        {{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}}, {{"type", "text"}, {"text", ""}}});
    auto req =
        CreateMessageRequestBuilder("m", 1)
            .messages({ApiMessage{"user", "first"}, ApiMessage{"assistant", "a"}, ApiMessage{"user", last}})
            .build();
    req.apply_cache_breakpoints();
    // A failed attempt must leave the message unchanged. The assistant message between the two is
    // skipped because of its role, not its content.
    EXPECT_EQ(req.messages[2].content, last);
    EXPECT_EQ(req.messages[1].content, json("a"));
    EXPECT_EQ(req.messages[0].content, json::array({marked_block({{"type", "text"}, {"text", "first"}})}));
}

// Reading from the end, u3 is the last user message and u2 the one before it, even with an
// assistant message between them. Budget is still left after these two, so u1 stays plain because
// of the limit of two, not for want of markers.
TEST(CacheMarkersTest, OnlyTheLastTwoUserMessagesAreMarked) {
    auto req = CreateMessageRequestBuilder("m", 1)
                   .messages({ApiMessage{"user", "u1"}, ApiMessage{"user", "u2"},
                              ApiMessage{"assistant", "a"}, ApiMessage{"user", "u3"}})
                   .build();
    req.apply_cache_breakpoints();
    EXPECT_EQ(req.messages[0].content, json("u1"));
    EXPECT_TRUE(req.messages[1].content.is_array());
    EXPECT_EQ(req.messages[2].content, json("a"));
    EXPECT_TRUE(req.messages[3].content.is_array());
}

// The second message holds a text block that could carry a marker, so it is the role alone that
// keeps it unmarked.
TEST(CacheMarkersTest, AssistantOnlyConversationIsUntouched) {
    auto req = CreateMessageRequestBuilder("m", 1)
                   .messages({ApiMessage{"assistant", "a"},
                              ApiMessage{"assistant", json::array({{{"type", "text"}, {"text", "b"}}})}})
                   .build();
    json before = req.to_json();
    req.apply_cache_breakpoints();
    EXPECT_EQ(req.to_json(), before);
}

TEST(CacheMarkersTest, MarkLastCacheableBlockTable) {
    const json text_a = {{"type", "text"}, {"text", "a"}};
    const json result = {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "ok"}};
    struct Case {
        const char* name;
        json content;
        bool marked;
        json expected;
    };
    // Each row gives the content before the call, the expected return value and the content after
    // it. The rows marked false expect the same content back, which pins that a refusal has no
    // side effect.
    const Case cases[] = {
        {"empty string", json(""), false, json("")},
        {"string", json("s"), true, json::array({marked_block({{"type", "text"}, {"text", "s"}})})},
        {"tool result after text", json::array({text_a, result}), true,
         json::array({text_a, marked_block(result)})},
        {"skips trailing thinking", json::array({text_a, {{"type", "redacted_thinking"}, {"data", "d"}}}),
         true, json::array({marked_block(text_a), {{"type", "redacted_thinking"}, {"data", "d"}}})},
        {"replaces existing marker value", json::array({{{"type", "image"}, {"cache_control", 1}}}), true,
         json::array({{{"type", "image"}, {"cache_control", kMarker}}})},
        {"no cacheable element",
         json::array({1, {{"type", 3}}, {{"text", "no type"}}, {{"type", "text"}, {"text", 2}}}), false,
         json::array({1, {{"type", 3}}, {{"text", "no type"}}, {{"type", "text"}, {"text", 2}}})},
        {"other value", json::object(), false, json::object()},
        {"null", json(nullptr), false, json(nullptr)},
    };
    for (const auto& c : cases) {
        // The function edits its argument, so it works on a copy while the table row stays const.
        json content = c.content;
        EXPECT_EQ(mark_last_cacheable_block(content), c.marked) << c.name;
        EXPECT_EQ(content, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::api::anthropic
