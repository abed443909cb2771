/*
 * Checks the provider against a scripted local server, then its line handler alone. A fixture test
 * scripts an answer for a route, calls a provider that points at that server, and compares the
 * decoded result and, in places, the request the server recorded. The script has to be in place
 * before the call is made, and a route can be scripted again later in the same test. The last test
 * skips HTTP and feeds single lines to a stream handler.
 */
#include "engine/api/cohere_provider.hpp"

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

// The server is built from ca, so ca has to stay declared first: members are constructed in
// declaration order.
struct CohereFixture : ::testing::Test {
    TestCa ca;
    ScriptedHttpServer server{ca};
    // Builds a new provider on each call, so a test can try another key against the same server.
    CohereProvider provider(std::string key = "co-key") {
        return CohereProvider(std::move(key), server.base_url(), ca.ca_file().string());
    }
};

// Writes one server-sent event whose event line repeats the JSON's own type. dump() without an
// indent gives a single line, so one data line holds the object, and the blank line closes the
// event.
std::string event(const json& e) {
    return "event: " + e.value("type", "") + "\ndata: " + e.dump() + "\n\n";
}

// Fills the optional fields so that the body comparison covers their mapping: top_p 0.9 has to
// arrive as p, and safety_mode has to land at the top level. thinking is set too and is expected
// to leave no trace in the body.
ProviderRequest tool_request() {
    ProviderRequest request = test::user_request("command-r", 256);
    request.system_prompt = std::string("be brief");
    request.tools.push_back(ToolDefinition{"Read", "Reads a file", json{{"type", "object"}}});
    request.temperature = 0.5;
    request.top_p = 0.9;
    request.stop_sequences = {"END"};
    request.thinking = ThinkingConfig{};
    request.provider_options = json{{"safety_mode", "OFF"}};
    return request;
}

// Text comes before message-start, so the turn opens with the id "unknown" and the late id is
// ignored. Text holds block 0, so a tool call of index n becomes block n + 1: index 1 opens block
// 2 before index 0 opens block 1.
TEST_F(CohereFixture, StreamedTurnWithToolCalls) {
    std::string body =
        event({{"type", "content-delta"}, {"delta", {{"message", {{"content", {{"text", "先读"}}}}}}}}) +
        event({{"type", "message-start"}, {"id", "late"}}) +
        event({{"type", "content-delta"}, {"delta", {{"message", {{"content", {{"text", ""}}}}}}}}) +
        event(
            {{"type", "tool-call-start"},
             {"index", 1},
             {"delta", {{"message", {{"tool_calls", {{"id", "c2"}, {"function", {{"name", "Read"}}}}}}}}}}) +
        event(
            {{"type", "tool-call-start"},
             {"index", 0},
             {"delta", {{"message", {{"tool_calls", {{"id", "c1"}, {"function", {{"name", "Read"}}}}}}}}}}) +
        event({{"type", "tool-call-delta"},
               {"index", 0},
               {"delta",
                {{"message", {{"tool_calls", {{"function", {{"arguments", "{\"path\":\"/a\"}"}}}}}}}}}}) +
        event({{"type", "tool-call-delta"},
               {"index", 1},
               {"delta", {{"message", {{"tool_calls", {{"function", {{"arguments", ""}}}}}}}}}}) +
        event({{"type", "tool-call-end"}, {"index", 0}}) +
        event({{"type", "message-end"},
               {"finish_reason", "TOOL_CALL"},
               {"delta",
                {{"usage",
                  {{"tokens", {{"input_tokens", 11}, {"output_tokens", 7}}},
                   {"billed_units", {{"input_tokens", 1}}}}}}}}) +
        event({{"type", "content-delta"},
               {"delta", {{"message", {{"content", {{"text", "after the end"}}}}}}}});
    // Splits the body at bytes 5, 102, 199 and so on. The first cut falls inside the opening event
    // line, so the reader has to join pieces before it can read a line.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 5; at < body.size(); at += 97)
        cuts.push_back(at);
    server.on("POST", "/v2/chat", ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(1)));

    auto stream = provider().create_message_stream(tool_request(), CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    std::vector<StreamEvent> events;
    for (auto& item : test::drain(**stream)) {
        ASSERT_TRUE(item) << item.error().display();
        events.push_back(std::move(*item));
    }
    // A tool block opens with an empty input object; its arguments follow as InputJsonDelta text.
    auto tool = [](const char* id) {
        return ContentBlock(ContentBlock::ToolUse{id, "Read", json::object(), std::nullopt});
    };
    // The tool-call-end for index 0 gives no event of its own: the blocks close in ascending order
    // once message-end comes. Empty text and empty arguments give no delta. Usage is 11 and 7 from
    // tokens, not the 1 in billed_units, and the text after message-end is dropped.
    EXPECT_EQ(events, (std::vector<StreamEvent>{
                          E::MessageStart{"unknown", "command-r", {}},
                          E::ContentBlockStart{0, ContentBlock::text("")},
                          E::TextDelta{0, "先读"},
                          E::ContentBlockStart{2, tool("c2")},
                          E::ContentBlockStart{1, tool("c1")},
                          E::InputJsonDelta{1, "{\"path\":\"/a\"}"},
                          E::ContentBlockStop{0},
                          E::ContentBlockStop{1},
                          E::ContentBlockStop{2},
                          E::MessageDelta{StopReason::tool_use(), UsageInfo{11, 7, 0, 0}},
                          E::MessageStop{},
                      }));

    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.header("authorization"), "Bearer co-key");
    EXPECT_NE(sent.header("accept"), "text/event-stream");  // no Accept of our own (curl sends */*)
    // Comparing parsed JSON ignores key order but fails on an extra or a missing key, which is how
    // the test shows that thinking is not sent.
    EXPECT_EQ(json::parse(sent.body),
              (json{{"model", "command-r"},
                    {"messages", json::array({json{{"role", "system"}, {"content", "be brief"}},
                                              json{{"role", "user"}, {"content", "你好"}}})},
                    {"max_tokens", 256},
                    {"stream", true},
                    {"tools", json::array({json{{"type", "function"},
                                                {"function",
                                                 {{"name", "Read"},
                                                  {"description", "Reads a file"},
                                                  {"parameters", {{"type", "object"}}}}}}})},
                    {"temperature", 0.5},
                    {"p", 0.9},
                    {"stop_sequences", json::array({"END"})},
                    {"safety_mode", "OFF"}}));
}

// The thinking item is left out although it has text. Arguments that do not parse ("not json")
// become an empty object while the call itself is kept. The counts sit directly under usage here,
// not under tokens, and still read as 4 and 5.
TEST_F(CohereFixture, WholeTurnWithToolCalls) {
    server.on("POST", "/v2/chat", ScriptedResponse::json(200, R"({"id":"co_1","finish_reason":"TOOL_CALL",
                "message":{"content":[{"type":"text","text":"读文件"},{"type":"thinking","text":"x"}],
                  "tool_calls":[{"id":"c1","function":{"name":"Read","arguments":"{\"path\":\"/a\"}"}},
                                {"id":"c2","function":{"name":"Read","arguments":"not json"}}]},
                "usage":{"input_tokens":4,"output_tokens":5}})"));
    auto response = provider().create_message(tool_request(), CancellationToken::none());
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->id, "co_1");
    // The answer names no model, so the request's model name is expected.
    EXPECT_EQ(response->model, "command-r");
    EXPECT_EQ(response->stop_reason, StopReason::tool_use());
    EXPECT_EQ(response->usage, (UsageInfo{4, 5, 0, 0}));
    EXPECT_EQ(response->content,
              (std::vector<ContentBlock>{
                  ContentBlock::text("读文件"),
                  ContentBlock(ContentBlock::ToolUse{"c1", "Read", json{{"path", "/a"}}, std::nullopt}),
                  ContentBlock(ContentBlock::ToolUse{"c2", "Read", json::object(), std::nullopt})}));
    // A whole turn sends stream as an explicit false rather than leaving the key out.
    EXPECT_EQ(json::parse(server.requests().at(0).body)["stream"], false);

    // With nothing in the message the answer still succeeds, on defaults: the id "unknown", an
    // end_turn stop, and one empty text block instead of an empty list.
    server.on("POST", "/v2/chat", ScriptedResponse::json(200, R"({"message":{}})"));
    auto empty = provider().create_message(tool_request(), CancellationToken::none());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, "unknown");
    EXPECT_EQ(empty->stop_reason, StopReason::end_turn());
    EXPECT_EQ(empty->content, std::vector<ContentBlock>{ContentBlock::text("")});
}

TEST_F(CohereFixture, ErrorsByStatusAndTheStreamingDelay) {
    struct Case {
        int status;
        const char* body;
        ProviderError::Variant want;
    };
    // A string under message becomes the error text. Where the body is no JSON (502), has no
    // message (501) or holds a number there (409), the raw body is used. The flag in ServerError
    // is true for 502 and 409 but false for 501.
    const Case cases[] = {
        {400, R"({"message":"bad"})", ProviderError::InvalidRequest{"bad"}},
        {403, R"({"message":"no"})", ProviderError::AuthenticationFailed{"no"}},
        {404, R"({"message":"m?"})", ProviderError::ModelNotFound{"m?", {}}},
        {502, "gateway", ProviderError::ServerError{502, "gateway", true, std::nullopt}},
        {501, "{}", ProviderError::ServerError{501, "{}", false, std::nullopt}},
        {409, R"({"message":1})", ProviderError::ServerError{409, R"({"message":1})", true, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Adds the status to a failure's output, since the cases share the same assertions.
        SCOPED_TRACE(c.status);
        server.on("POST", "/v2/chat", ScriptedResponse::json(c.status, c.body));
        auto r = provider().create_message(test::user_request("m", 8), CancellationToken::none());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ProviderError{{"cohere"}, c.want}));
    }

    // The same 429 answer is read in two ways: the streaming call takes 7 seconds from
    // retry-after, while the whole call reports RateLimited without a delay.
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"message":"slow"})");
    limited.headers = {{"retry-after", "7"}};
    server.on("POST", "/v2/chat", limited);
    auto streamed = provider().create_message_stream(test::user_request("m", 8), CancellationToken::none());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(),
              (ProviderError{{"cohere"}, ProviderError::RateLimited{std::chrono::seconds(7)}}));
    auto whole = provider().create_message(test::user_request("m", 8), CancellationToken::none());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), (ProviderError{{"cohere"}, ProviderError::RateLimited{}}));

    // Taken before the calls with an unusable key, so the equality further down proves that
    // neither of them reached the server.
    std::size_t sent = server.request_count();
    // A line break cannot stand in a header value. Construction still succeeds, and the error
    // comes from the call.
    auto bad = provider("co\nkey").create_message(test::user_request("m", 8), CancellationToken::none());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "[cohere] Authentication failed: API key contains characters not allowed in an HTTP header");
    EXPECT_EQ(provider("").health_check(CancellationToken::none()).value(),
              ProviderStatus::unavailable("No API key configured"));
    EXPECT_EQ(server.request_count(), sent);
    // A refusal by the endpoint is still a successful Result that holds an unavailable status, so
    // value() can be called on it.
    server.on("GET", "/v2/models", ScriptedResponse::json(401, "{}"));
    EXPECT_EQ(provider().health_check(CancellationToken::none()).value(),
              ProviderStatus::unavailable("models endpoint returned 401 Unauthorized"));
}

// No message-end comes before [DONE], so the stream has been given neither a finish reason nor
// usage when it closes.
TEST_F(CohereFixture, DoneEndsTheStreamWithAStopAlone) {
    std::string body =
        event({{"type", "message-start"}, {"id", "s"}}) + "data: [DONE]\n\n" +
        event({{"type", "content-delta"}, {"delta", {{"message", {{"content", {{"text", "x"}}}}}}}});
    server.on("POST", "/v2/chat", ScriptedResponse::sse(body, {}, std::chrono::milliseconds(0)));
    auto stream = provider().create_message_stream(test::user_request("m", 8), CancellationToken::none());
    ASSERT_TRUE(stream);
    auto items = test::drain(**stream);
    // Three items with MessageStop as the last show that the text after [DONE] adds nothing.
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(*items[0], E(E::MessageStart{"s", "m", {}}));
    EXPECT_EQ(*items[2], E(E::MessageStop{}));
}

// A content-delta line gives the events the general reading of its JSON gives, however it is written.
TEST(CohereStreamTest, ContentDeltaLinesReadAsTheirJson) {
    // What an accepted content-delta gives on a new handler ahead of its text. The message and
    // block 0 open even when no usable text follows.
    const std::vector<StreamEvent> opened = {E::MessageStart{"unknown", "m", {}},
                                             E::ContentBlockStart{0, ContentBlock::text("")}};
    // Works on a copy, so one case's text does not end up in the next case's list.
    auto with_text = [&](std::string text) {
        auto events = opened;
        events.push_back(E::TextDelta{0, std::move(text)});
        return events;
    };
    struct Case {
        std::string line;
        std::vector<StreamEvent> want;
    };
    const Case cases[] = {
        {R"(data: {"type":"content-delta","delta":{"message":{"content":{"text":"a\n\"b\" \ud83d\ude00"}}}})",
         with_text("a\n\"b\" 😀")},
        {R"(data: {"type":"content-delta","index":0.5,"delta":{"message":{"content":{"text":"x"}}}})",
         with_text("x")},
        {R"(data: {"type":"content-delta","delta":{"message":{"content":{"text":7}}}})", opened},
        {R"(data: {"type":"content-delta","delta":{"message":{"content":[{"text":"x"}]}}})", opened},
        // The reader refuses a key given twice, so the line is no event at all.
        {R"(data: {"type":"content-delta","delta":{"message":{"content":{"text":"a","text":"b"}}}})", {}},
        {R"(data: {"type":"content-delta","delta":{"message":{"content":{"text":"a"}}}} x)", {}},
    };
    for (const auto& c : cases) {
        // Each case needs its own handler, because the opening events come once per stream and a
        // reused handler would leave them out.
        SseLineHandler handler = CohereProvider::stream_handler({"cohere"}, "m");
        std::vector<StreamItem> items;
        // The stream is not ended after the line, so the wanted lists hold no closing events.
        handler.on_line(c.line, items);
        std::vector<StreamEvent> events;
        for (auto& item : items) {
            ASSERT_TRUE(item) << c.line;
            events.push_back(std::move(*item));
        }
        EXPECT_EQ(events, c.want) << c.line;
    }
}

}  // namespace
}  // namespace ostrel::api
