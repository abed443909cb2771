// Reading a provider's failed answer: context-overflow wording and the error built from status and body.
#include "engine/api/error_handling.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using PE = ProviderError;

TEST(IsContextOverflowTest, PatternsExclusionsAndOrder) {
    struct Case {
        std::string_view text;
        bool want;
    };
    const Case cases[] = {
        {"This model's maximum context length is 8192 tokens", true},
        {"Request Entity Too Large", true},
        {"Error: context_length_exceeded", true},
        {"the input is way too long", true},   // wildcard pieces in order
        {"too long an input", false},          // ... but not out of order
        {"tokens exceeded the limit", false},  // "token.*limit.*exceeded" needs that order
        {"token limit exceeded", true},
        {"TOO MANY TO\u212AENS", true},  // the Kelvin sign lower-cases to k
        {"context window exceeded; retry in a minute (per minute quota)", false},
        {"Rate_Limit: context length exceeded", false},
        {"", false},
        {"all good", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_context_overflow(c.text), c.want) << c.text;
}

// Each vendor's refusal of a request over the model's context, word for word as the vendor sends it.
TEST(IsContextOverflowTest, EachVendorsWordingAsSent) {
    struct Case {
        const char* vendor;
        std::string_view text;
    };
    const Case cases[] = {
        {"Anthropic, input and output over the window",
         "input length and `max_tokens` exceed context limit: 188240 + 21333 > 200000, decrease input "
         "length or `max_tokens` and try again"},
        {"Anthropic, input over the window", "prompt is too long: 208815 tokens > 200000 maximum"},
        {"Anthropic on Bedrock", "Input is too long for requested model."},
        {"OpenAI",
         "This model's maximum context length is 128000 tokens. However, your messages resulted in "
         "131072 tokens. Please reduce the length of the messages."},
        {"OpenAI, newer models",
         "Your input exceeds the context window of this model. Please adjust your input and try again."},
        {"DeepSeek",
         "This model's maximum context length is 65536 tokens. However, you requested 70000 tokens "
         "(61808 in the messages, 8192 in the completion). Please reduce the length of the "
         "messages or completion."},
        {"Gemini", "The input token count (1196265) exceeds the maximum number of tokens allowed (1048575)."},
        {"xAI", "This model's maximum prompt length is 131072 but the request contains 145214 tokens."},
        {"Mistral",
         "Prompt contains 40212 tokens and 0 draft tokens, too large for model with 32768 maximum "
         "context length"},
        {"Moonshot", "Invalid request: Your request exceeded model token limit: 131072"},
        {"Qwen", "<400> InternalError.Algo.InvalidParameter: Range of input length should be [1, 129024]"},
        {"Cohere",
         "too many tokens: total number of tokens in the prompt cannot exceed 4081 - received 4502."},
        {"llama.cpp", "the request exceeds the available context size, try increasing it"},
        {"A gateway that quotes the field",
         "input length and \"max_tokens\" exceed context limit: 180000 + "
         "32000 > 200000"},
        {"In capitals", "INPUT LENGTH AND `MAX_TOKENS` EXCEED CONTEXT LIMIT"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(is_context_overflow(c.text)) << c.vendor << ": " << c.text;
}

TEST(RefusesThinkingTest, TheModelsRefusalOfThinkingAndNotOfItsNeighbours) {
    struct Case {
        std::string_view text;
        bool want;
    };
    const Case cases[] = {
        {"'claude-3-5-haiku-20241022' does not support thinking.", true},
        {"`claude-3-opus-20240229` does not support extended thinking", true},
        {"Thinking is not supported for this model.", true},
        {"thinking: Extra inputs are not permitted", true},
        // Other fields refused where thinking is named.
        {"`temperature` may only be set to 1 when thinking is enabled", false},
        {"thinking.budget_tokens: Input should be greater than or equal to 1024", false},
        {"`max_tokens` must be greater than `thinking.budget_tokens`", false},
        {"max_tokens: 32000 > 8192, which is the maximum allowed number of output tokens", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refuses_thinking(c.text), c.want) << c.text;
}

TEST(ParseErrorResponseTest, MaxTokensFromTheBody) {
    const ProviderId id{"gemini"};
    struct Case {
        std::string body;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"This model's maximum context length is 8192 tokens.", 8192},
        // Leading zeros and surrounding punctuation do not hide the number.
        {"prompt is too long; the context window limit (0000012000).", 12000},
        // 1,000,000 has interrupted digits and 1000 is too small: no limit found.
        {"context length exceeded: limit 1,000,000 or 1000", std::nullopt},
        // Out of range first, then a number whose preceding words name a limit.
        {"prompt is too long; max tokens 10000000 context 200000", 200000},
        // A number in range, but nothing near it speaks of tokens.
        {"prompt is too long for request 123456", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_error_response(400, c.body, id);
        const auto* overflow = std::get_if<PE::ContextOverflow>(&got.value);
        ASSERT_NE(overflow, nullptr) << c.body;
        EXPECT_EQ(overflow->message, c.body);
        EXPECT_EQ(overflow->max_tokens, c.want) << c.body;
    }
}

TEST(ParseErrorResponseTest, MessageCodeAndStatusRules) {
    const ProviderId id{"bedrock"};
    struct Case {
        std::uint16_t status;
        std::string body;
        PE::Variant want;
    };
    const Case cases[] = {
        // The first message pointer that holds a string wins.
        {400, R"({"message":"outer","error":{"message":"inner"}})", PE::Other{400, "inner", std::nullopt}},
        {400, R"({"error":{"message":5},"detail":"d"})", PE::Other{400, "d", std::nullopt}},
        // No message pointer: the document in compact form.
        {400, R"({ "error" : "str" })", PE::Other{400, R"({"error":"str"})", std::nullopt}},
        // The overflow may be spoken of only in the body, outside the message.
        {400, R"({"error":{"message":"bad","hint":"prompt is too long"}})",
         PE::ContextOverflow{"bad", std::nullopt}},
        // /error/type is read only when /error/code is not a string; an empty code skips the code table.
        {400, R"({"error":{"code":123,"type":"insufficient_quota","message":"q"}})", PE::QuotaExceeded{"q"}},
        {400, R"({"error":{"code":"","type":"insufficient_quota","message":"q"}})",
         PE::Other{400, "q", std::nullopt}},
        {400, R"({"error":{"code":"invalid_prompt","message":"p"}})", PE::InvalidRequest{"p"}},
        {200, R"({"error":{"code":"billing_not_active","message":"b"}})", PE::QuotaExceeded{"b"}},
        {400, R"({"error":{"type":"content_policy_violation","message":"c"}})", PE::ContentFiltered{"c"}},
        {500, R"({"error":{"code":"context_window_exceeded","message":"w"}})",
         PE::ContextOverflow{"w", std::nullopt}},
        // Unknown codes fall through to the status.
        {403, R"({"error":{"code":"weird","message":"w"}})", PE::AuthenticationFailed{"w"}},
        {404, "prompt is too long", PE::ContextOverflow{"prompt is too long", std::nullopt}},
        {408, "slow", PE::ServerError{408, "slow", true, std::nullopt}},
        {409, "busy", PE::ServerError{409, "busy", true, std::nullopt}},
        {425, "early", PE::ServerError{425, "early", true, std::nullopt}},
        {520, "cf", PE::ServerError{520, "cf", true, std::nullopt}},
        {599, "odd", PE::ServerError{599, "odd", false, std::nullopt}},
        {429, "Quota exceeded for today", PE::QuotaExceeded{"Quota exceeded for today"}},
        {200, "\n<!doctype html>",
         PE::Other{200, "Received HTML error page — check provider endpoint configuration", std::nullopt}},
        {418, "  oops ", PE::Other{418, "  oops ", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto want = c.want;
        if (auto* other = std::get_if<PE::Other>(&want))
            other->body = c.body;  // Other always carries the whole body
        const auto got = parse_error_response(c.status, c.body, id);
        EXPECT_EQ(got, (ProviderError{id, want})) << c.status << " " << c.body << " -> " << got.display();
    }
}

}  // namespace
}  // namespace ostrel::api
