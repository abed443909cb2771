/*
 * Runs the OpenAI provider against a scripted HTTP server and checks both what the caller gets
 * back and what the server received. All tests but the last script answers per method and path,
 * aim a provider at the server through its base URL, call it, then read the recorded requests.
 * Since "/v1/..." is appended to the base URL, a prefix such as "/cut" or "/down" gives one server
 * several behaviours. Streams are drained into a list of items, each an event or an error, and
 * compared by position. Every test builds its own server and provider, so the tests share no such
 * state.
 */
#include "engine/api/openai_provider.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "engine/api/azure_provider.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/provider_test_support.hpp"
#include "engine/api/registry.hpp"
#include "testing/http_server.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::base::CancellationToken;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using E = StreamEvent;
using test::drain;
using test::sse;

// The 256 is the token limit. The exact body check of the first stream test and the limit check of
// the model guard test both expect this number, so it can't change alone.
ProviderRequest openai_request(std::string model = "gpt-4o") {
    return test::user_request(std::move(model), 256);
}

// Carries no "finish_reason", so a stream made only of these chunks counts as unfinished. The cut
// and silent stream tests depend on that.
json text_chunk(const std::string& text) {
    return json{{"id", "chatcmpl-1"},
                {"model", "gpt-4o"},
                {"choices", json::array({json{{"index", 0}, {"delta", {{"content", text}}}}})}};
}

// Delivers one whole answer in one-byte pieces, so a decoder that treated a network piece as a
// complete line or a complete character would fail here.
TEST(OpenAiStream, ChineseTextSplitAtEveryByteComesOutIntact) {
    const std::vector<std::string> parts = {"你好，", "世界！这是一段", "中文回答。😀"};
    // A line that starts with ":" is a comment in an event stream and must yield no event; the
    // first event checked below is MessageStart. It ends in CRLF while the "[DONE]" line ends in
    // LF, so both line endings pass through the decoder.
    std::string body = ": keep-alive\r\n\r\n";
    for (const auto& p : parts)
        body += sse(text_chunk(p));
    // The last chunk has an empty delta and no id or model. MessageStart must therefore take both
    // from the first text chunk, and the token counts must come from here.
    json finish = {
        {"choices", json::array({json{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}}}};
    body += sse(finish) + "data: [DONE]\n\n";
    // The cuts are the offsets 1 to size - 1, which leaves one byte per piece: a three-byte
    // Chinese character arrives in three parts and a CRLF in two. Offset 0 and the end are left
    // out because they would only make empty pieces.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < body.size(); ++i)
        cuts.push_back(i);

    ScriptedHttpServer server;
    server.on("POST", "/v1/chat/completions",
              ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(0)));
    auto provider = OpenAiProvider("sk-test").with_base_url(server.base_url());
    auto stream = provider.create_message_stream(openai_request(), CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto items = drain(**stream);

    // Text is joined instead of compared delta by delta, so the test doesn't depend on how many
    // deltas the text comes in. The remaining events keep their order in `events`.
    std::vector<StreamEvent> events;
    std::string text;
    for (const auto& item : items) {
        ASSERT_TRUE(item) << item.error().display();
        if (const auto* delta = item->get_if<E::TextDelta>()) {
            EXPECT_EQ(delta->index, 0u);
            text += delta->text;
        } else {
            events.push_back(*item);
        }
    }
    EXPECT_EQ(text, "你好，世界！这是一段中文回答。😀");
    // With the text deltas taken out, five events remain: message start, block start, block stop,
    // message delta and message stop. The usage arrives with the stop reason in the message delta,
    // before the message stop.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], E(E::MessageStart{"chatcmpl-1", "gpt-4o", {}}));
    EXPECT_EQ(events[1], E(E::ContentBlockStart{0, ContentBlock::text("")}));
    EXPECT_EQ(events[2], E(E::ContentBlockStop{0}));
    const auto* end = events[3].get_if<E::MessageDelta>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->stop_reason, StopReason::end_turn());
    ASSERT_TRUE(end->usage);
    EXPECT_EQ(end->usage->input_tokens, 12u);
    EXPECT_EQ(end->usage->output_tokens, 9u);
    EXPECT_TRUE(events[4].is<E::MessageStop>());

    // The request that opened it.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Comparing the exact text works because nlohmann::json keeps object members sorted by key, so
    // the order doesn't depend on how the body was built.
    EXPECT_EQ(sent.body,
              R"({"max_tokens":256,"messages":[{"content":"你好","role":"user"}],"model":"gpt-4o",)"
              R"("store":false,"stream":true,"stream_options":{"include_usage":true}})");
}

// Covers a tool call whose arguments come in a later chunk than its name, then a body that breaks
// off halfway through a chunk.
TEST(OpenAiStream, ToolCallsAndPrematureEnd) {
    json start = {
        {"id", "c2"},
        {"model", "gpt-4o"},
        {"choices", json::array({json{
                        {"delta",
                         {{"tool_calls",
                           json::array({json{{"index", 0},
                                             {"id", "call_1"},
                                             {"function", {{"name", "Read"}, {"arguments", ""}}}}})}}}}})}};
    // This chunk has neither id nor name; only "index" 0 ties its arguments to the call opened by
    // the chunk before.
    json args = {
        {"choices", json::array({json{
                        {"delta",
                         {{"tool_calls",
                           json::array({json{{"index", 0},
                                             {"function", {{"arguments", "{\"path\":\"/文件\"}"}}}}})}}}}})}};
    json finish = {
        {"choices", json::array({json{{"delta", json::object()}, {"finish_reason", "tool_calls"}}})}};

    ScriptedHttpServer server;
    server.on("POST", "/v1/chat/completions",
              ScriptedResponse::sse(sse(start) + sse(args) + sse(finish), {}, std::chrono::milliseconds(0)));
    // One complete chunk, then a data line that stops inside its JSON. Neither a finish reason nor
    // "[DONE]" ever arrives.
    server.on(
        "POST", "/cut/v1/chat/completions",
        ScriptedResponse::sse(sse(text_chunk("半")) + "data: {\"choi", {}, std::chrono::milliseconds(0)));

    auto provider = OpenAiProvider("k").with_base_url(server.base_url());
    auto stream = provider.create_message_stream(openai_request(), CancellationToken::none());
    ASSERT_TRUE(stream);
    auto items = drain(**stream);
    // The empty "arguments" of the first chunk yields no delta: the tool block starts at item 2
    // and item 3 already holds the full arguments.
    ASSERT_EQ(items.size(), 8u);
    for (const auto& item : items)
        ASSERT_TRUE(item) << item.error().display();
    // The call's "index" 0 in the chunk becomes block 1 here, because block 0 is taken even though
    // no text came; its stop is item 4. The block opens with an empty object as input, and the
    // arguments follow as raw JSON text.
    EXPECT_EQ(*items[2], E(E::ContentBlockStart{1, ContentBlock(ContentBlock::ToolUse{
                                                       "call_1", "Read", json::object(), std::nullopt})}));
    EXPECT_EQ(*items[3], E(E::InputJsonDelta{1, "{\"path\":\"/文件\"}"}));
    EXPECT_EQ(*items[4], E(E::ContentBlockStop{0}));
    EXPECT_EQ(*items[5], E(E::ContentBlockStop{1}));
    EXPECT_EQ(items[6]->get_if<E::MessageDelta>()->stop_reason, StopReason::tool_use());
    EXPECT_TRUE(items[7]->is<E::MessageStop>());

    // Opening this stream succeeds because the server answered with a good status. The break shows
    // up only as the last drained item, after the events of the complete chunk.
    auto cut = provider.with_base_url(server.url("/cut"))
                   .create_message_stream(openai_request(), CancellationToken::none());
    ASSERT_TRUE(cut);
    auto cut_items = drain(**cut);
    ASSERT_FALSE(cut_items.empty());
    ASSERT_FALSE(cut_items.back());
    EXPECT_EQ(
        cut_items.back().error(),
        ProviderError::stream_error(ProviderId{"openai"}, "stream ended before a finish_reason or [DONE]"));
}

// The limit of one second keeps the wait short. Text received before the silence must still be
// delivered: message start, block start and the text delta come first, then the error as the
// fourth and last item, with no stop events in between.
TEST(OpenAiStream, SilentServerGivesTheStallError) {
    ScriptedHttpServer server;
    ScriptedResponse silent = ScriptedResponse::sse(sse(text_chunk("嗯")), {}, std::chrono::milliseconds(0));
    // The server goes quiet after the chunk but doesn't end the body. An ended body would give the
    // error for a missing finish reason instead.
    silent.stall_after = true;
    server.on("POST", "/v1/chat/completions", silent);
    auto provider =
        OpenAiProvider("k").with_base_url(server.base_url()).with_stall_limit(std::chrono::seconds(1));
    auto stream = provider.create_message_stream(openai_request(), CancellationToken::none());
    ASSERT_TRUE(stream);
    auto items = drain(**stream);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(*items[2], E(E::TextDelta{0, "嗯"}));
    EXPECT_EQ(items[3].error(), ProviderError::stream_error(
                                    ProviderId{"openai"},
                                    "Stream stalled: no data received for 1s; aborting to avoid hanging"));
}

TEST(OpenAiProvider, ModelGuardRefusesResponsesOnlyModelsBeforeSending) {
    ScriptedHttpServer server;
    // With this answer a request that is sent fails as well, so both calls return an error for
    // every model. The request count is what tells a refusal from a send.
    server.on("POST", "/v1/chat/completions", ScriptedResponse::text(500, "down"));
    auto provider = OpenAiProvider("k").with_base_url(server.base_url());
    struct Case {
        const char* model;
        bool refused;
        // Stays null for refused models, where no body exists to look into; it is read only in the
        // branch for sent requests.
        const char* limit_key = nullptr;  // the member that carries max_tokens when sent
    };
    // "O3" shows that the guard compares case: it isn't refused, and it isn't taken for a
    // reasoning model either, so its limit travels as "max_tokens". "o1" passes the guard too but
    // needs the other key.
    for (const Case& c :
         {Case{"o3-mini", true}, Case{"o4-mini", true}, Case{"gpt-5", true}, Case{"O3", false, "max_tokens"},
          Case{"o1", false, "max_completion_tokens"}, Case{"o1-mini", false, "max_completion_tokens"},
          Case{"gpt-4o", false, "max_tokens"}}) {
        SCOPED_TRACE(c.model);
        // The server counts over all cases, so each case measures from its own start. The old
        // count is also the index of its first request.
        std::size_t before = server.request_count();
        auto answer = provider.create_message(openai_request(c.model), CancellationToken::none());
        auto stream = provider.create_message_stream(openai_request(c.model), CancellationToken::none());
        ASSERT_FALSE(answer);
        ASSERT_FALSE(stream);
        if (c.refused) {
            std::string message =
                "Model '" + std::string(c.model) +
                "' requires the OpenAI Responses API which is not yet fully implemented. Use "
                "gpt-4o or gpt-4o-mini for now, or set OPENAI_BASE_URL to a compatible "
                "endpoint.";
            EXPECT_EQ(answer.error(), ProviderError::invalid_request(ProviderId{"openai"}, message));
            EXPECT_EQ(stream.error(), answer.error());
            EXPECT_EQ(server.request_count(), before);
        } else {
            // Two calls give exactly two requests, so the provider itself doesn't send again after
            // a 500.
            ASSERT_EQ(server.request_count(), before + 2);
            // OpenAI's reasoning models refuse "max_tokens" and take the limit under their own name.
            for (std::size_t i = before; i < before + 2; ++i) {
                auto body = json::parse(server.requests().at(i).body);
                // A missing key reads as 0 and fails the comparison with 256 instead of throwing.
                // The next check adds two bools: a sum of 1 means that exactly one of the two keys
                // is present.
                EXPECT_EQ(body.value(c.limit_key, 0), 256) << body.dump();
                EXPECT_EQ(body.contains("max_tokens") + body.contains("max_completion_tokens"), 1)
                    << body.dump();
            }
        }
    }
}

// The same 429 is read in two ways. The streaming call turns the "retry-after" header into seven
// seconds, while the complete call must equal an error made from status, body and provider alone,
// in which the header has no part.
TEST(OpenAiProvider, RateLimitKeepsRetryDelayOnlyWhenStreaming) {
    ScriptedHttpServer server;
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})");
    limited.headers.emplace_back("retry-after", "7");
    server.on("POST", "/v1/chat/completions", limited);
    auto provider = OpenAiProvider("k").with_base_url(server.base_url());

    auto stream = provider.create_message_stream(openai_request(), CancellationToken::none());
    ASSERT_FALSE(stream);
    const auto* rate = stream.error().get_if<ProviderError::RateLimited>();
    ASSERT_NE(rate, nullptr) << stream.error().display();
    EXPECT_EQ(rate->retry_after, std::chrono::seconds(7));

    auto answer = provider.create_message(openai_request(), CancellationToken::none());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              parse_error_response(429, R"({"error":{"message":"slow down"}})", ProviderId{"openai"}));
}

TEST(OpenAiProvider, CompleteAnswersAndTheirFailures) {
    ScriptedHttpServer server;
    json answer = {{"id", "chatcmpl-9"},
                   {"model", "gpt-4o"},
                   {"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", "好的"}}},
                                                 {"finish_reason", "stop"}}})},
                   {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
    server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, answer.dump()));
    // A 200 whose body isn't JSON must become an error too, not an empty answer.
    server.on("POST", "/html/v1/chat/completions",
              ScriptedResponse::text(200, "<html>gateway</html>", "text/html"));
    server.on("POST", "/down/v1/chat/completions",
              ScriptedResponse::text(500, "<html>oops</html>", "text/html"));

    // Sets a tool, a temperature, a stop text and top_k but leaves top_p unset. The body must then
    // lack both top_k, which is dropped, and top_p, which was never given.
    ProviderRequest request = openai_request();
    request.tools.push_back(ToolDefinition{"Read", "Reads a file", json{{"type", "object"}}});
    request.temperature = 0.5;
    request.stop_sequences = {"END"};
    request.top_k = 5;
    auto provider = OpenAiProvider("").with_base_url(server.base_url());
    auto response = provider.create_message(request, CancellationToken::none());
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->id, "chatcmpl-9");
    ASSERT_EQ(response->content.size(), 1u);
    EXPECT_EQ(response->content[0], ContentBlock::text("好的"));

    auto sent = server.requests().at(0);
    // An empty key still sends the header (the server trims the blank after the word).
    ASSERT_TRUE(sent.header("Authorization"));
    EXPECT_TRUE(sent.header("Authorization")->starts_with("Bearer"));
    EXPECT_NE(sent.header("Accept"), "text/event-stream");
    json body = json::parse(sent.body);
    // "stream" is written as false rather than left out, while "stream_options" is absent from a
    // body that doesn't stream.
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("stream_options"));
    EXPECT_FALSE(body.contains("top_k"));
    EXPECT_FALSE(body.contains("top_p"));
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["temperature"], 0.5);
    EXPECT_EQ(body["stop"], json::array({"END"}));
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0]["function"]["name"], "Read");

    auto html =
        provider.with_base_url(server.url("/html")).create_message(request, CancellationToken::none());
    ASSERT_FALSE(html);
    // The error keeps the status 200 and the raw page, so a caller can see what answered in place
    // of the API. Only the fixed beginning of the message is compared.
    const auto* other = html.error().get_if<ProviderError::Other>();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, "<html>gateway</html>");
    EXPECT_TRUE(other->message.starts_with("Failed to parse response JSON: "));

    auto down =
        provider.with_base_url(server.url("/down")).create_message(request, CancellationToken::none());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), parse_error_response(500, "<html>oops</html>", ProviderId{"openai"}));
}

// A failed check is a successful result holding an Unavailable status, not a ProviderError. That
// is why the results are dereferenced without a test, for the 401 as well as for the address that
// can't be reached.
TEST(OpenAiProvider, HealthAndModels) {
    ScriptedHttpServer server;
    server.on("GET", "/v1/models", ScriptedResponse::json(200, R"({"data":[]})"));
    server.on("GET", "/bad/v1/models", ScriptedResponse::json(401, R"({"error":{}})"));
    auto provider = OpenAiProvider("k").with_base_url(server.base_url());
    EXPECT_EQ(*provider.health_check(CancellationToken::none()), ProviderStatus::healthy());
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k");
    EXPECT_EQ(*provider.with_base_url(server.url("/bad")).health_check(CancellationToken::none()),
              ProviderStatus::unavailable("models endpoint returned 401 Unauthorized"));
    // Relies on nothing listening on port 1, so that the connection itself fails. Only the kind is
    // compared, not the text.
    EXPECT_EQ(provider.with_base_url("http://127.0.0.1:1").health_check(CancellationToken::none())->kind,
              ProviderStatus::Kind::Unavailable);
    auto models = provider.discover_models(CancellationToken::none());
    ASSERT_TRUE(models);
    EXPECT_TRUE(models->empty());
    EXPECT_EQ(provider.capabilities(), capability_rows::kOpenAi);
    EXPECT_EQ(provider.name(), "OpenAI");
}

// The factories return base pointers; the casts prove which class is behind them. Nothing is sent,
// so the address needs no listener.
TEST(OpenAiProvider, BuiltInFactoriesServeTheRegistry) {
    auto f = builtin_provider_factories();
    auto openai = std::dynamic_pointer_cast<const OpenAiProvider>(f.openai("k", "http://127.0.0.1:9"));
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->base_url(), "http://127.0.0.1:9");
    auto azure = std::dynamic_pointer_cast<const AzureProvider>(f.azure("myres", "k"));
    ASSERT_TRUE(azure);
    EXPECT_EQ(azure->resource_name(), "myres");
    // A key set in the environment of the machine would make the next check fail. The variable
    // stays unset for the rest of the process.
    unsetenv("AZURE_API_KEY");
    EXPECT_FALSE(f.azure_from_env());
    EXPECT_TRUE(provider_factories().openai);  // the process starts with them installed
}

}  // namespace
}  // namespace ostrel::api
