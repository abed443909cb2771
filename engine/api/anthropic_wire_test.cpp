/*
 * Checks the Messages API records in both directions: what the builder and writers produce, and
 * what the readers accept or reject. The writing tests build a request, turn it into JSON and
 * compare it with a literal, or with the engine's own block writer for converted messages. The
 * reading tests pass literal bodies to the read_ functions and look at the fields or at a fragment
 * of the error text. No test needs a network or shares changing state with another.
 */
#include "engine/api/anthropic_wire.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel::api::anthropic {
namespace {

using nlohmann::json;

// The smallest useful request, with every optional field unset. Tests use it to show which keys
// appear without being asked for.
CreateMessageRequest minimal() {
    return CreateMessageRequestBuilder("claude-x", 1024).messages({ApiMessage{"user", "hi"}}).build();
}

TEST(AnthropicWireTest, MinimalRequestWritesOnlyTheAlwaysPresentKeys) {
    json body = minimal().to_json();
    // This comparison is between parsed trees, so it ignores key order and spacing; the dump
    // comparison below is the one that pins the exact bytes.
    EXPECT_EQ(body, json::parse(R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],
                                    "model":"claude-x","stream":true})"));
    // Keys go out in byte order whatever order they were set in.
    EXPECT_EQ(
        body.dump(),
        R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"claude-x","stream":true})");
}

// The builder's messages setter is never called here, so the empty array comes from the field's
// default value.
TEST(AnthropicWireTest, EmptyMessageListIsWrittenAsEmptyArray) {
    json body = CreateMessageRequestBuilder("m", 1).build().to_json();
    EXPECT_EQ(body.at("messages"), json::array());
}

TEST(AnthropicWireTest, FullRequestBody) {
    // One system block has a cache marker and the other has none, which covers both the written
    // and the omitted "cache_control" in a single body.
    auto req = CreateMessageRequestBuilder("m", 8)
                   .messages({ApiMessage{"user", "q"}})
                   .system(SystemPrompt::blocks({SystemBlock{"text", "sys", CacheControl::ephemeral()},
                                                 SystemBlock{"text", "more", std::nullopt}}))
                   .tools({ApiToolDefinition{"read", "reads", json{{"type", "object"}}, std::nullopt}})
                   .thinking(ThinkingConfig::enabled(2048))
                   .effort("max")
                   .build();
    // The builder has no setters for these fields, so they are set on the finished request, which
    // stays editable until it is written.
    req.temperature = 0.7F;
    // NaN has no JSON form; the expected body below has "top_p": null, so the key must stay.
    req.top_p = std::numeric_limits<float>::quiet_NaN();
    req.top_k = 5;
    req.stop_sequences = std::vector<std::string>{"END"};
    req.stream = false;
    // The temperature literal differs from the widened 0.7F by about 4.5e-17. That is under half
    // the step between doubles near 0.7, about 1.1e-16, so both parse to the same double and exact
    // equality holds.
    json expected = json::parse(R"({
        "max_tokens": 8,
        "messages": [{"content": "q", "role": "user"}],
        "model": "m",
        "output_config": {"effort": "max"},
        "stop_sequences": ["END"],
        "stream": false,
        "system": [{"cache_control": {"type": "ephemeral"}, "text": "sys", "type": "text"},
                   {"text": "more", "type": "text"}],
        "temperature": 0.699999988079071,
        "thinking": {"budget_tokens": 2048, "type": "enabled"},
        "tools": [{"description": "reads", "input_schema": {"type": "object"}, "name": "read"}],
        "top_k": 5,
        "top_p": null
    })");
    EXPECT_EQ(req.to_json(), expected);
    EXPECT_EQ(req.to_json()["temperature"].get<double>(), static_cast<double>(0.7F));
}

// The second effort call must overwrite the first: one OutputConfig is left, holding "high".
TEST(AnthropicWireTest, SettersReplaceEarlierValues) {
    auto req = CreateMessageRequestBuilder("m", 1).effort("low").effort("high").build();
    ASSERT_TRUE(req.output_config);
    EXPECT_EQ(req.output_config->effort, "high");
}

TEST(AnthropicWireTest, ThinkingConfigForms) {
    struct Case {
        ThinkingConfig config;
        const char* expected;
    };
    // The enabled(0) row shows that a zero budget drops its key even for the "enabled" type, and
    // the last row that "display" appears only when set.
    const Case cases[] = {
        {ThinkingConfig::enabled(10000), R"({"budget_tokens":10000,"type":"enabled"})"},
        {ThinkingConfig::enabled(0), R"({"type":"enabled"})"},
        {ThinkingConfig::adaptive(), R"({"type":"adaptive"})"},
        {ThinkingConfig::adaptive_summarized(), R"({"display":"summarized","type":"adaptive"})"},
    };
    // Comparing dumps also fixes the key order, for example "budget_tokens" before "type".
    for (const auto& c : cases)
        EXPECT_EQ(to_json(c.config).dump(), c.expected);
}

TEST(AnthropicWireTest, ToolsSetEmptyVersusNeverSet) {
    // The vector type is spelled out because a bare {} would fit both tools overloads and be
    // ambiguous.
    EXPECT_EQ(CreateMessageRequestBuilder("m", 1)
                  .tools(std::vector<ApiToolDefinition>{})
                  .build()
                  .to_json()
                  .at("tools"),
              json::array());
    EXPECT_FALSE(minimal().to_json().contains("tools"));
}

// Guards against treating empty text as unset: the key must be there with the value "".
TEST(AnthropicWireTest, EmptyTextSystemPromptIsWritten) {
    auto req = CreateMessageRequestBuilder("m", 1).system(SystemPrompt::text("")).build();
    EXPECT_EQ(req.to_json().at("system"), json(""));
}

// Covers both shapes of engine content, plain text and a list of blocks, and the builder overloads
// that take engine types.
TEST(AnthropicWireTest, ConvertsEngineMessagesAndTools) {
    core::Message plain = core::Message::user("hello");
    core::Message blocks = core::Message::assistant(
        {core::ContentBlock::text("a"),
         core::ContentBlock(core::ContentBlock::ToolUse{"tu_1", "read", json{{"path", "x"}}, std::nullopt})});
    core::ToolDefinition tool{"read", "reads a file", json{{"type", "object"}}};

    auto req = CreateMessageRequestBuilder("m", 1)
                   .messages(std::vector<core::Message>{plain, blocks})
                   .tools(std::vector<core::ToolDefinition>{tool})
                   .build();
    ASSERT_EQ(req.messages.size(), 2U);
    EXPECT_EQ(req.messages[0].role, "user");
    EXPECT_EQ(req.messages[0].content, json("hello"));  // a string, not an array
    EXPECT_EQ(req.messages[1].role, "assistant");
    // The expected value comes from the same block writer that the conversion uses, so this proves
    // that blocks pass through unaltered, not what a single block looks like. The array and size
    // checks below add a little of the shape.
    EXPECT_EQ(req.messages[1].content,
              core::to_value(std::get<std::vector<core::ContentBlock>>(blocks.content)));
    ASSERT_TRUE(req.messages[1].content.is_array());
    EXPECT_EQ(req.messages[1].content.size(), 2U);
    ASSERT_TRUE(req.tools);
    EXPECT_EQ((*req.tools)[0],
              (ApiToolDefinition{"read", "reads a file", json{{"type", "object"}}, std::nullopt}));
}

// ---- readers ----

constexpr const char* kAnswer = R"({"id":"msg_1","type":"message","role":"assistant",
    "content":[{"type":"text","text":"hi"}],"model":"claude-x","stop_reason":null,
    "usage":{"input_tokens":3,"output_tokens":4},"extra":[1,{"a":null}],"more":7.5})";

// The answer carries two unknown keys, one of them nested, which must be skipped. Its stop_reason
// is null and its stop_sequence is absent, and both must end up unset; the missing cache counts
// must read as 0.
TEST(AnthropicWireTest, ReadsAnswerSkippingUnknownKeys) {
    auto r = read_create_message_response(kAnswer);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->id, "msg_1");
    EXPECT_EQ(r->content.size(), 1U);
    EXPECT_EQ(r->content[0], json::parse(R"({"type":"text","text":"hi"})"));
    EXPECT_FALSE(r->stop_reason);
    EXPECT_FALSE(r->stop_sequence);
    EXPECT_EQ(r->usage, (core::UsageInfo{3, 4, 0, 0}));
}

// Values are matched by the order of the keys in json_read: the sixth is stop_reason, the seventh
// stop_sequence and the eighth usage. The usage stays an object here, so the two forms can be
// mixed in one body. Reordering the reader's keys would break this test.
TEST(AnthropicWireTest, ReadsAnswerInArrayForm) {
    auto r = read_create_message_response(
        R"(["msg_2","message","assistant",[],"m","end_turn",null,{"input_tokens":1,"output_tokens":2,
            "cache_creation_input_tokens":5,"cache_read_input_tokens":6}])");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stop_reason, "end_turn");
    EXPECT_EQ(r->usage, (core::UsageInfo{1, 2, 5, 6}));
}

TEST(AnthropicWireTest, NullCacheCountsReadAsUnset) {
    // Three spellings of the same usage: null under a key, null by position, and an array that
    // ends early. Each must give 3 and 4 with zero cache counts.
    for (const char* usage : {R"({"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":null,
                                 "cache_read_input_tokens":null})",
                              R"([3,4,null,null])", R"([3,4])"}) {
        auto r = read_create_message_response(
            std::string(
                R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m","usage":)") +
            usage + "}");
        ASSERT_TRUE(r) << usage << ": " << r.error().to_string();
        EXPECT_EQ(r->usage, (core::UsageInfo{3, 4, 0, 0})) << usage;
    }
}

TEST(AnthropicWireTest, AnswerReadErrors) {
    struct Case {
        const char* text;
        const char* fragment;  // part of the error text
    };
    // In order: a missing usage, a repeated id, a missing required count, a null required count, a
    // string in place of the record, and text after a complete body. The fragments name the key or
    // record at fault, or show that a position is reported.
    const Case cases[] = {
        {R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m"})", "`usage`"},
        {R"({"id":"a","id":"b","type":"message","role":"assistant","content":[],"model":"m",
            "usage":{"input_tokens":1,"output_tokens":1}})",
         "`id`"},
        {R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m",
            "usage":{"output_tokens":1}})",
         "`input_tokens`"},
        {R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m",
            "usage":{"input_tokens":null,"output_tokens":1}})",
         "null"},
        {R"("text")", "struct CreateMessageResponse"},
        {R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m",
            "usage":{"input_tokens":1,"output_tokens":1}} x)",
         "line"},
    };
    for (const auto& c : cases) {
        auto r = read_create_message_response(c.text);
        // Stops before error() is called on a result that holds a value, and prints the body that
        // was wrongly accepted.
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().to_string().find(c.fragment), std::string::npos) << r.error().to_string();
    }
}

TEST(AnthropicWireTest, ReadsErrorBody) {
    auto r = read_api_error_response(
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"r"})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->error.type, "overloaded_error");
    EXPECT_EQ(r->error.message, "Overloaded");

    // The message must name the inner record, which shows that the failure comes from reading
    // "error" and not from the outer object.
    auto bad = read_api_error_response(R"({"type":"error","error":"nope"})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("struct ApiErrorDetail"), std::string::npos);
}

TEST(AnthropicWireTest, ReadsModelList) {
    // The second entry has only an id and an unknown "type", so it must be accepted with its
    // optional fields unset.
    auto r = read_models_response(
        R"({"data":[{"id":"a","display_name":"A","created_at":"2025-01-01T00:00:00Z"},{"id":"b","type":"model"}],
            "has_more":false})");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->data.size(), 2U);
    EXPECT_EQ(r->data[0].display_name, "A");
    EXPECT_EQ(r->data[0].created_at, "2025-01-01T00:00:00Z");
    EXPECT_FALSE(r->data[1].display_name);

    // The first entry is valid, yet the result is an error: no partial list is returned.
    auto missing_id = read_models_response(R"({"data":[{"id":"a"},{"display_name":"B"}]})");
    ASSERT_FALSE(missing_id);
    EXPECT_NE(missing_id.error().to_string().find("`id`"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::api::anthropic
