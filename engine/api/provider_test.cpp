#include "engine/api/provider.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using namespace std::chrono_literals;
using PE = ProviderError;

ProviderError make(PE::Variant v) {
    return {ProviderId{"groq"}, std::move(v)};
}

TEST(ProviderErrorTest, DisplayTexts) {
    struct Case {
        PE::Variant value;
        std::string text;
    };
    const Case cases[] = {
        {PE::ContextOverflow{"too long", std::nullopt}, "[groq] Context overflow: too long"},
        {PE::ContextOverflow{"too long", 200000}, "[groq] Context overflow: too long (max 200000 tokens)"},
        {PE::RateLimited{std::nullopt}, "[groq] Rate limited"},
        {PE::RateLimited{2s + 500'000'000ns}, "[groq] Rate limited; retry after 2.5s"},
        {PE::AuthenticationFailed{"bad key"}, "[groq] Authentication failed: bad key"},
        {PE::QuotaExceeded{"spent"}, "[groq] Quota exceeded: spent"},
        {PE::ModelNotFound{"m1", {}}, "[groq] Model not found: m1"},
        {PE::ModelNotFound{"m1", {"a", "b"}}, "[groq] Model not found: m1 (suggestions: a, b)"},
        {PE::ServerError{502, "bad gateway", true, std::nullopt}, "[groq] Server error 502: bad gateway"},
        {PE::ServerError{std::nullopt, "down", false, 3s}, "[groq] Server error: down"},
        {PE::InvalidRequest{"no"}, "[groq] Invalid request: no"},
        {PE::ContentFiltered{"blocked"}, "[groq] Content filtered: blocked"},
        {PE::StreamError{"cut"}, "[groq] Stream error: cut"},
        {PE::Other{418, "teapot", "teapot"}, "[groq] Error 418: teapot"},
        {PE::Other{std::nullopt, "unsent", std::nullopt}, "[groq] Error: unsent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(make(c.value).display(), c.text);
}

TEST(ProviderErrorTest, ConversionToEngineError) {
    using K = EngineError::Kind;
    EXPECT_EQ(make(PE::ContextOverflow{"x", 5}).to_engine_error().kind(), K::ContextWindowExceeded);
    EXPECT_EQ(make(PE::RateLimited{1s}).to_engine_error().kind(), K::RateLimitExceeded);

    auto auth = make(PE::AuthenticationFailed{"bad key"}).to_engine_error();
    EXPECT_EQ(auth.kind(), K::Authentication);
    EXPECT_EQ(auth.message(), "bad key");

    auto status = make(PE::ServerError{503, "busy", true, 1500ms}).to_engine_error();
    EXPECT_EQ(status.kind(), K::ApiStatus);
    EXPECT_EQ(status.status(), 503);
    EXPECT_EQ(status.message(), "busy");
    EXPECT_EQ(status.retry_after(), std::optional(1500ms));

    // Without a status the server error is only known by its full text.
    auto no_status = make(PE::ServerError{std::nullopt, "down", true, std::nullopt}).to_engine_error();
    EXPECT_EQ(no_status.kind(), K::Api);
    EXPECT_EQ(no_status.message(), "[groq] Server error: down");

    auto quota = make(PE::QuotaExceeded{"spent"}).to_engine_error();
    EXPECT_EQ(quota.kind(), K::Api);
    EXPECT_EQ(quota.message(), "[groq] Quota exceeded: spent");
}

TEST(ModelInfoTest, ReadsObjectAndArrayForms) {
    auto obj = read_model_info(
        R"({"family":"x","name":"Llama","id":"llama3","provider_id":"ollama","context_window":8192,)"
        R"("max_output_tokens":4096,"status":"active"})");
    ASSERT_TRUE(obj) << obj.error().to_string();
    EXPECT_EQ(obj->id, "llama3");
    EXPECT_EQ(obj->provider_id.id, "ollama");
    EXPECT_EQ(obj->context_window, 8192u);
    EXPECT_EQ(obj->status, std::optional<std::string>("active"));
    EXPECT_FALSE(obj->release_date);

    auto arr = read_model_info(R"(["m","p","M",1,2,"2024-01-01",null])");
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(arr->release_date, std::optional<std::string>("2024-01-01"));
}

TEST(ModelInfoTest, Failures) {
    struct Case {
        const char* text;
        const char* needle;
    };
    const Case cases[] = {
        {R"({"id":"m","provider_id":"p","name":"M","max_output_tokens":1})",
         "missing field `context_window`"},
        {R"({"id":"m","id":"n","provider_id":"p","name":"M","context_window":1,"max_output_tokens":1})",
         "duplicate field `id`"},
        {R"(["m","p","M"])", "struct ModelInfo with 7 elements"},
        {R"("m")", "struct ModelInfo"},
    };
    for (const auto& c : cases) {
        auto r = read_model_info(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().to_string().find(c.needle), std::string::npos) << r.error().to_string();
    }
}

TEST(StopReasonTest, AnthropicValuesAndForwardedTexts) {
    EXPECT_EQ(StopReason::from_anthropic("tool_use"), StopReason::tool_use());
    EXPECT_EQ(StopReason::from_anthropic("max_tokens").forwarded(), "max_tokens");
    EXPECT_EQ(StopReason::from_anthropic(""), StopReason::make_other(""));
    EXPECT_EQ(StopReason::content_filtered().forwarded(), "content_filtered");
    EXPECT_EQ(StopReason::make_other("pause_turn").forwarded(), "pause_turn");
}

TEST(CapabilitiesTest, OpenAiCompatibleThinkingFollowsReasoningField) {
    EXPECT_TRUE(capability_rows::openai_compatible(true).supports_thinking);
    EXPECT_FALSE(capability_rows::openai_compatible(false).supports_thinking);
    EXPECT_EQ(capability_rows::kGoogle.family, 2);
}

TEST(EventStreamTest, FunctionStreamEndsOnceAndReleasesItsState) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    int calls = 0;
    auto stream = make_event_stream([held = std::move(held), &calls]() -> std::optional<StreamItem> {
        if (calls++ == 0)
            return StreamItem(StreamEvent(StreamEvent::MessageStop{}));
        return std::nullopt;
    });
    ASSERT_TRUE(stream->next());
    EXPECT_FALSE(stream->next());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(stream->next());
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ostrel::api
