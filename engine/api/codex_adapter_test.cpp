/*
 * Checks the three translation functions without any network or fixture. The request test compares
 * whole JSON bodies, the answer test runs a table of well-formed and malformed answers, and the
 * response test looks at the fixed fields and the shape of the clock-based id.
 */
#include "engine/api/codex_adapter.hpp"

#include <gtest/gtest.h>

#include <limits>

// Inside the wire types' namespace: the adapter's tests name them unqualified.
namespace ostrel::api::anthropic {
namespace {

using json = nlohmann::json;

// Sets tools, thinking, top_k and stop sequences as well, and compares the whole body, so a field
// that leaked through would fail the test.
TEST(CodexAdapter, RequestCarriesTheEnvelopeOnly) {
    CreateMessageRequest request;
    request.model = "gpt-5-codex";
    request.max_tokens = 64;
    request.stream = false;
    request.system = SystemPrompt::text("sys");
    json blocks = json::array({json{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}}});
    // "User" is capitalised to show the lower-casing, and the second message carries a block array
    // that must arrive unchanged.
    request.messages = {ApiMessage{"User", "hi"}, ApiMessage{"assistant", blocks}};
    request.tools =
        std::vector<anthropic::ApiToolDefinition>{{"Read", "reads", json::object(), std::nullopt}};
    request.thinking = anthropic::ThinkingConfig::enabled(100);
    request.top_k = 3;
    request.stop_sequences = std::vector<std::string>{"END"};
    EXPECT_EQ(anthropic_to_openai_request(request),
              (json{{"model", "gpt-5-codex"},
                    {"max_tokens", 64},
                    {"stream", false},
                    {"messages", json::array({json{{"role", "system"}, {"content", "sys"}},
                                              json{{"role", "user"}, {"content", "hi"}},
                                              json{{"role", "assistant"}, {"content", blocks}}})}}));

    // The marker on the first block has no place in the joined string, so only "a\nb" is expected.
    request.system = SystemPrompt::blocks({SystemBlock{"text", "a", anthropic::CacheControl::ephemeral()},
                                           SystemBlock{"text", "b", std::nullopt}});
    request.temperature = 0.7F;
    request.top_p = std::numeric_limits<float>::infinity();
    request.messages.clear();
    auto body = anthropic_to_openai_request(request);
    EXPECT_EQ(body["messages"], json::array({json{{"role", "system"}, {"content", "a\nb"}}}));
    EXPECT_EQ(body["temperature"].get<double>(), static_cast<double>(0.7F));
    // The quoted key and its colon take 14 characters, so the number must start 14 places after
    // the key is found. This pins the printed digits as well as the value.
    EXPECT_EQ(body.dump().find("0.699999988079071"), body.dump().find("\"temperature\":") + 14);
    EXPECT_TRUE(body["top_p"].is_null());

    // A system prompt with no blocks still yields a system message with empty content, whereas no
    // system prompt yields no message at all.
    request.system = SystemPrompt::blocks({});
    EXPECT_EQ(anthropic_to_openai_request(request)["messages"][0]["content"], "");
    request.system.reset();
    EXPECT_EQ(anthropic_to_openai_request(request)["messages"], json::array());
}

TEST(CodexAdapter, AnswersDegradeToDefaults) {
    struct Case {
        const char* answer;
        CodexAnswer want;
    };
    // The rows cover null content, a second choice, a reason in the wrong case, negative and
    // fractional counts, an empty choice list, and an answer or a choice that is not an object.
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":12,"completion_tokens":3}})",
         {"hi", "end_turn", 12, 3}},
        {R"({"choices":[{"message":{"content":null},"finish_reason":"tool_calls"}]})",
         {"", "end_turn", 0, 0}},
        {R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"},{"message":{"content":"b"}}]})",
         {"a", "max_tokens", 0, 0}},
        {R"({"choices":[{"finish_reason":"function_call"}]})", {"", "tool_use", 0, 0}},
        {R"({"choices":[{"finish_reason":"Length"}],"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})",
         {"", "end_turn", 0, 0}},
        {R"({"choices":[],"usage":{"prompt_tokens":4}})", {"", "end_turn", 4, 0}},
        {R"([{"choices":[{"message":{"content":"x"}}]}])", {"", "end_turn", 0, 0}},
        {R"({"choices":[7],"usage":"many"})", {"", "end_turn", 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_openai_response(json::parse(c.answer)), c.want) << c.answer;
}

TEST(CodexAdapter, ResponseHasOneTextBlockAndAClockId) {
    auto first = build_anthropic_response(CodexAnswer{"", "max_tokens", 12, 3}, "gpt-5");
    EXPECT_EQ(first.type, "message");
    EXPECT_EQ(first.role, "assistant");
    EXPECT_EQ(first.model, "gpt-5");
    ASSERT_EQ(first.content.size(), 1U);
    // Empty text still gives one text block, so the content list is not empty.
    EXPECT_EQ(first.content[0], (json{{"type", "text"}, {"text", ""}}));
    EXPECT_EQ(first.stop_reason, "max_tokens");
    EXPECT_FALSE(first.stop_sequence);
    EXPECT_EQ(first.usage, (core::UsageInfo{12, 3, 0, 0}));

    auto second = build_anthropic_response(CodexAnswer{}, "gpt-5");
    EXPECT_NE(first.id, second.id);
    // After the prefix come lower-case hex digits without a leading zero; index 4 is the first of
    // them.
    for (const auto& id : {first.id, second.id}) {
        ASSERT_EQ(id.rfind("msg_", 0), 0U);
        EXPECT_EQ(id.substr(4).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_NE(id[4], '0') << id;
    }
}

}  // namespace
}  // namespace ostrel::api::anthropic
