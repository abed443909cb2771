/*
 * Tests the MiniMax provider against a scripted local TLS server, and its body builder and event
 * mapper directly, without a network. The fixture owns the certificate authority and the server
 * and makes providers pointed at them. One scripted reply, kToolTurn, feeds both the streamed and
 * the whole-call tests, so the two ways of reading are checked on the same events. The table tests
 * cover the model rules and the events with missing, null or wrongly typed fields, and the last
 * tests cover over-long lines, refused requests and bad keys.
 */
#include "engine/api/minimax_provider.hpp"

#include <gtest/gtest.h>

#include "engine/api/provider_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TestCa;
using E = StreamEvent;

struct MinimaxFixture : ::testing::Test {
    // Must be declared before `server`, which is constructed from it; members are built in
    // declaration order.
    TestCa ca;
    ScriptedHttpServer server{ca};

    // Each call makes a new provider that trusts the test authority. The added "//" checks the
    // slash removal: if it stayed, the path would not be the "/v1/messages" that the tests script
    // and compare.
    MinimaxProvider provider(std::string key = "mm-key") {
        tolm::base::HttpClientOptions options;
        options.ca_file = ca.ca_file().string();
        return MinimaxProvider(std::move(key))
            .with_base_url(server.base_url() + "//")
            .with_client_options(options);
    }
};

// Uses "\r\n" line ends, so each event also checks that the reader copes with the '\r' before the
// newline.
std::string sse_event(const json& event) {
    return "event: " + event.value("type", "") + "\r\ndata: " + event.dump() + "\r\n\r\n";
}

// A turn with a text block and a tool call. Its traps are a comment line, a start text that must
// be dropped, tool arguments split over two deltas, a "[DONE]" line that is not JSON, a usage
// placed inside "delta", and a null cache count.
const std::string kToolTurn =
    sse_event({{"type", "message_start"},
               {"message",
                {{"id", "mm_1"},
                 {"model", "MiniMax-M3"},
                 {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}}) +
    ": keep-alive\n" +
    sse_event({{"type", "content_block_start"},
               {"index", 0},
               {"content_block", {{"type", "text"}, {"text", "ignored"}}}}) +
    sse_event({{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "text_delta"}, {"text", "看一下"}}}}) +
    sse_event({{"type", "content_block_stop"}, {"index", 0}}) +
    sse_event({{"type", "content_block_start"},
               {"index", 1},
               {"content_block", {{"type", "tool_use"}, {"id", "call_1"}, {"name", "Read"}}}}) +
    sse_event({{"type", "content_block_delta"},
               {"index", 1},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"path\":"}}}}) +
    sse_event({{"type", "content_block_delta"},
               {"index", 1},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"/a\"}"}}}}) +
    sse_event({{"type", "content_block_stop"}, {"index", 1}}) + "data: [DONE]\n\n" +
    sse_event({{"type", "message_delta"},
               {"delta",
                {{"stop_reason", "tool_use"},
                 {"usage",
                  {{"input_tokens", 9},
                   {"output_tokens", 14},
                   {"cache_creation_input_tokens", nullptr},
                   {"cache_read_input_tokens", 2}}}}}}) +
    sse_event({{"type", "message_stop"}});

TEST_F(MinimaxFixture, StreamedAndWholeTurnsWithAToolCall) {
    // Cuts the reply at bytes 7, 68, 129 and so on, without regard to line ends, so lines split
    // across pieces must be joined again.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 7; at < kToolTurn.size(); at += 61)
        cuts.push_back(at);
    server.on("POST", "/v1/messages", ScriptedResponse::sse(kToolTurn, cuts, std::chrono::milliseconds(1)));

    // The mixed case shows that the flash rules ignore case while the body keeps the name as the
    // caller wrote it.
    ProviderRequest request = test::user_request("minimax-m3.1-FLASH", 128);
    request.tools.push_back(ToolDefinition{"Read", "Reads", json{{"type", "object"}, {"title", "kept"}}});
    request.provider_options = json{{"effort", "xhigh"}};
    // A tier is set here only to show below that it is not sent for this model.
    auto provider = this->provider().with_service_tier("priority");

    auto stream = provider.create_message_stream(request, CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto items = test::drain(**stream);
    // Eight events up to the end of the tool block, one error for "[DONE]", then message_delta and
    // message_stop. The keep-alive line adds nothing.
    ASSERT_EQ(items.size(), 11U);
    // The script gives output_tokens as 1, but the start event reports only the input count.
    EXPECT_EQ(*items[0], E(E::MessageStart{"mm_1", "MiniMax-M3", UsageInfo{9, 0, 0, 0}}));
    EXPECT_EQ(*items[1], E(E::ContentBlockStart{0, ContentBlock::text("")}));
    EXPECT_EQ(*items[2], E(E::TextDelta{0, "看一下"}));
    EXPECT_EQ(*items[4], E(E::ContentBlockStart{1, ContentBlock(ContentBlock::ToolUse{
                                                       "call_1", "Read", json::object(), std::nullopt})}));
    // The error takes the place of the "[DONE]" line, and the two items after it show that the
    // stream goes on.
    ASSERT_FALSE(items[8]);
    EXPECT_EQ(items[8].error().display().rfind("[minimax] Stream error: Failed to parse event: ", 0), 0U);
    // The null cache_creation count reads as 0 because the other counts are readable.
    EXPECT_EQ(*items[9], E(E::MessageDelta{StopReason::tool_use(), UsageInfo{9, 14, 0, 2}}));
    EXPECT_EQ(*items[10], E(E::MessageStop{}));

    // The whole call reads the same body and stops at the parse failure.
    auto whole = provider.create_message(request, CancellationToken::none());
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().is<ProviderError::StreamError>());

    auto requests = server.requests();
    // One request for each of the two calls: the failed whole call was not sent again.
    ASSERT_EQ(requests.size(), 2U);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), "mm-key");
    EXPECT_EQ(sent.header("authorization"), "mm-key");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
    auto body = json::parse(sent.body);
    EXPECT_EQ(body["model"], "minimax-m3.1-FLASH");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["thinking"], (json{{"type", "adaptive"}}));
    EXPECT_EQ(body["output_config"], (json{{"effort", "xhigh"}}));
    EXPECT_FALSE(body.contains("service_tier"));  // never for the flash model
    // The extra "title" shows that the tool's schema reaches the wire unchanged.
    EXPECT_EQ(body["tools"][0]["input_schema"], (json{{"type", "object"}, {"title", "kept"}}));
}

TEST_F(MinimaxFixture, WholeTurnFoldsTheStream) {
    std::string body = kToolTurn;
    // Cuts out the 14 characters of the "[DONE]" line and its blank line, since that parse failure
    // would make the whole call fail.
    body.erase(body.find("data: [DONE]\n\n"), 14);
    server.on("POST", "/v1/messages", ScriptedResponse::sse(body, {}, std::chrono::milliseconds(0)));
    ProviderRequest request = test::user_request("MiniMax-M3", 64);
    // The budget of 2000 must not reach the wire; the body checked below holds only the adaptive
    // type.
    request.thinking = ThinkingConfig{"enabled", 2000, std::nullopt};
    auto response =
        provider().with_service_tier("priority").create_message(request, CancellationToken::none());
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->id, "mm_1");
    EXPECT_EQ(response->stop_reason, StopReason::tool_use());
    // These are the counts of message_delta, with its 14 output tokens and 2 cache reads, not
    // those of the start event.
    EXPECT_EQ(response->usage, (UsageInfo{9, 14, 0, 2}));
    ASSERT_EQ(response->content.size(), 2U);
    EXPECT_EQ(response->content[0], ContentBlock::text("看一下"));
    // The pieces {"path": and "/a"} are joined and only then parsed, giving {"path": "/a"}.
    EXPECT_EQ(response->content[1],
              ContentBlock(ContentBlock::ToolUse{"call_1", "Read", json{{"path", "/a"}}, std::nullopt}));
    auto sent = json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent["thinking"], (json{{"type", "adaptive"}}));
    // Unlike the flash model, this one is sent the tier.
    EXPECT_EQ(sent["service_tier"], "priority");
}

TEST(MinimaxProvider, ModelRulesForThinkingAndEffort) {
    // A null in the two `want` fields means that the body must not carry that key.
    struct Case {
        const char* model;
        bool thinking;
        json options;
        json want_thinking;
        json want_effort;
    };
    const json adaptive{{"type", "adaptive"}};
    // The rows pair each rule with its limit: minimax-m3 thinks only on request and ignores
    // effort, the flash model always thinks but takes only lower-case effort words, and any other
    // name, here minimax-m2, gets neither field even when both are asked for.
    const Case cases[] = {
        {"MINIMAX-m3", true, json{{"effort", "high"}}, adaptive, nullptr},
        {"minimax-m3", false, nullptr, nullptr, nullptr},
        {"minimax-m3.1-flash", false, json{{"effort", "max"}}, adaptive, json{{"effort", "max"}}},
        {"minimax-m3.1-flash", false, json{{"effort", "XHIGH"}}, adaptive, nullptr},
        {"minimax-m2", true, json{{"effort", "high"}}, nullptr, nullptr},
    };
    auto provider = MinimaxProvider("k").with_service_tier("t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ProviderRequest request = test::user_request(c.model, 8);
        if (c.thinking)
            request.thinking = ThinkingConfig{"enabled", 2000, std::nullopt};
        request.provider_options = c.options;
        auto body = provider.build_body(request);
        ASSERT_TRUE(body);
        // The default is a null json, so a missing key compares equal to the null in the table.
        EXPECT_EQ(body->value("thinking", json()), c.want_thinking);
        EXPECT_EQ(body->value("output_config", json()), c.want_effort);
    }
}

TEST(MinimaxProvider, EventTable) {
    struct Case {
        json event;
        std::optional<StreamEvent> want;
    };
    // The first two rows differ only in a missing and a null stop_reason: no event against an
    // empty MessageDelta. A later row has -1 as its only count, which leaves the usage unset
    // instead of zero. The word "stop" is kept as another reason, a block index of -1 drops the
    // event, and a thinking value of 5 reads as an empty text.
    const Case cases[] = {
        {{{"type", "message_delta"}, {"delta", json::object()}}, std::nullopt},
        {{{"type", "message_delta"}, {"delta", {{"stop_reason", nullptr}}}}, E(E::MessageDelta{})},
        {{{"type", "message_delta"},
          {"delta", {{"stop_reason", "stop"}}},
          {"usage",
           {{"input_tokens", 1},
            {"output_tokens", 2},
            {"cache_creation_input_tokens", 0},
            {"cache_read_input_tokens", 0}}}},
         E(E::MessageDelta{StopReason::make_other("stop"), UsageInfo{1, 2, 0, 0}})},
        // The wire's shape: the usage beside "delta", with the output count alone.
        {{{"type", "message_delta"},
          {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", 42}}}},
         E(E::MessageDelta{StopReason::end_turn(), UsageInfo{0, 42, 0, 0}})},
        {{{"type", "message_delta"},
          {"delta", {{"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}}},
         E(E::MessageDelta{StopReason::end_turn(), UsageInfo{1, 2, 0, 0}})},
        {{{"type", "message_delta"},
          {"delta", {{"stop_reason", nullptr}}},
          {"usage", {{"output_tokens", -1}}}},
         E(E::MessageDelta{})},
        {{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "redacted_thinking"}}}},
         std::nullopt},
        {{{"type", "content_block_start"}, {"index", -1}, {"content_block", {{"type", "text"}}}},
         std::nullopt},
        {{{"type", "content_block_start"},
          {"index", 2},
          {"content_block", {{"type", "thinking"}, {"thinking", 5}}}},
         E(E::ContentBlockStart{2, ContentBlock(ContentBlock::Thinking{"", ""})})},
        {{{"type", "content_block_delta"},
          {"index", 2},
          {"delta", {{"type", "signature_delta"}, {"signature", "s"}}}},
         E(E::SignatureDelta{2, "s"})},
        {{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}},
         E(E::Error{"overloaded_error", "busy"})},
        {{{"type", "ping"}}, std::nullopt},
    };
    // The event is printed on a mismatch, since the rows have no names.
    for (const auto& c : cases)
        EXPECT_EQ(MinimaxProvider::map_anthropic_event(c.event), c.want) << c.event.dump();
}

TEST_F(MinimaxFixture, OverLongLineEndsTheStreamWithOneError) {
    // A valid start event, then one line with 16,777,217 'x' characters after "data: " and no
    // newline at its end.
    std::string body =
        sse_event({{"type", "message_start"},
                   {"message", {{"id", "m"}, {"model", "x"}, {"usage", {{"input_tokens", 1}}}}}}) +
        "data: " + std::string((std::size_t{16} << 20) + 1, 'x');
    server.on("POST", "/v1/messages", ScriptedResponse::text(200, body, "text/event-stream"));
    auto stream = provider().create_message_stream(test::user_request("m", 8), CancellationToken::none());
    ASSERT_TRUE(stream);
    auto items = test::drain(**stream);
    // The start event still arrives before the failure, and nothing follows the error.
    ASSERT_EQ(items.size(), 2U);
    EXPECT_TRUE(items[0]);
    ASSERT_FALSE(items[1]);
    // The x's are not JSON either, so the exact text matters: it shows that the length stopped the
    // line, not the parser.
    EXPECT_EQ(items[1].error(), ProviderError::stream_error({"minimax"}, "Stream error: line too long"));
}

TEST_F(MinimaxFixture, RefusedStreamCarriesTheServersDelayAndABadKeyFailsClearly) {
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})");
    // The delay comes from this header and must come back as the 7 seconds of the RateLimited
    // error.
    limited.headers = {{"retry-after", "7"}};
    server.on("POST", "/v1/messages", limited);
    auto r = provider().create_message_stream(test::user_request("minimax-m3", 8), CancellationToken::none());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ProviderError{{"minimax"}, ProviderError::RateLimited{std::chrono::seconds(7)}}));

    // A key with a line break could add header lines of its own, so it must be refused before
    // anything is sent.
    auto bad =
        provider("mm\r\nx").create_message(test::user_request("minimax-m3", 8), CancellationToken::none());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "[minimax] Authentication failed: API key contains characters not allowed in an HTTP header");
    // Counts only the 429 call: it was not retried, and the bad key never reached the server.
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_EQ(provider().discover_models(CancellationToken::none()).value(), std::vector<ModelInfo>{});
}

}  // namespace
}  // namespace ostrel::api
