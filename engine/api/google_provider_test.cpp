/*
 * Checks the Gemini provider on two levels. The static helpers for request bodies, schemas and ids
 * are called directly and compared with literal JSON or strings. Full calls go to a scripted
 * loopback server: a test registers an answer for a method and path, makes the call, compares the
 * events or response, and may then read the recorded request to see what was sent. The route has
 * to be registered before the call that uses it. The streaming test compares the sent body with
 * build_request_body, so it relies on the body test for the meaning of that JSON.
 */
#include "engine/api/google_provider.hpp"

#include <gtest/gtest.h>

#include "engine/api/provider_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::testing::Piece;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TestCa;
using E = StreamEvent;
using B = ContentBlock;

// The signature is absent unless given, so an expected block built without one also asserts that
// the provider reported none.
B tool_use(std::string id, std::string name, json input, std::optional<std::string> signature = {}) {
    return B(B::ToolUse{std::move(id), std::move(name), std::move(input), std::move(signature)});
}

B tool_result(std::string id, core::ToolResultContent content) {
    return B(B::ToolResult{std::move(id), std::move(content), std::nullopt});
}

// The source type is "base64" even when just a URL is given, so the body test shows the choice
// between inlineData and fileData following the filled fields and not this type.
B image(std::optional<std::string> type, std::optional<std::string> data, std::optional<std::string> url) {
    core::ImageSource source;
    source.type = "base64";
    source.media_type = std::move(type);
    source.data = std::move(data);
    source.url = std::move(url);
    return B(B::Image{source});
}

Message user(std::vector<B> blocks) {
    return Message{core::Role::User, std::move(blocks), {}, {}, {}};
}

// Feeds one conversation through the builder to fix which blocks are sent, which are dropped and
// where a message is split. The grep result has no matching call in the conversation, so its name
// has to come from the id: "call_grep_2" gives "grep". The result for "t1" gets "read_file" from
// the assistant's call instead.
TEST(GoogleProvider, BodyTurnsMessagesIntoContents) {
    ProviderRequest request = test::user_request("gemini-2.5-pro", 64);
    request.messages = {
        Message::assistant({B::text("reading"), tool_use("t1", "read_file", json{{"path", "/a"}}, "sig"),
                            B(B::Thinking{"hmm", "s"})}),
        user({tool_result("t1", std::string("A")), tool_result("call_grep_2", std::string("B")),
              B::text("next")}),
        user({B(B::Thinking{"only", "s"}), image("image/png", std::nullopt, std::nullopt)}),
        user({image(std::nullopt, "AAAA", std::nullopt), image(std::nullopt, std::nullopt, "https://x/i"),
              image("image/png", "AAAA", "https://x/j"),
              tool_result("toolu_01", std::vector<B>{B::text("one"), image("image/png", "AA", std::nullopt),
                                                     B::text("two")}),
              B(B::UserCommand{"plan", "now"}), B(B::CollapsedReadSearch{"Grep", {"a", "b"}, 3}),
              B(B::TaskAssignment{"7", "Fix", "the bug"})}),
        Message::user(""),
    };
    // Two system blocks become one part, joined by a newline: "A" and "B" arrive as "A\nB".
    request.system_prompt =
        std::vector<SystemBlock>{{"text", "A", std::nullopt}, {"text", "B", std::nullopt}};
    // Set to differ from the temperature in provider_options below; the body must carry 0.2, so
    // the option wins over the request field.
    request.temperature = 0.5;
    request.top_k = 4;
    // In adaptive mode the 900 is not sent: the expected thinkingBudget is 0. The "enabled" case
    // further down sends its own number, 100.
    request.thinking = ThinkingConfig{"adaptive", 900, std::nullopt};
    // The schema requires "path" but declares no properties, so the required list must come out
    // empty. The empty description is still sent as an empty string.
    request.tools.push_back(
        ToolDefinition{"read_file", "", json{{"type", "object"}, {"required", {"path"}}}});
    // The two options land in different places: temperature goes inside generationConfig, while
    // safetySettings becomes a top-level key of the body.
    request.provider_options = json{{"temperature", 0.2}, {"safetySettings", json::array({1})}};

    // Function responses get a user turn of their own, so the fourth message, with images, a tool
    // result and then text, becomes three turns in the same order. The third message disappears,
    // since neither thinking nor an image without data and URL yields a part. An image with data
    // but no media type is dropped as well; one with data and a URL goes inline, and a URL alone
    // gets "image/jpeg". The tool result keeps its two texts, joined by a newline, and loses its
    // image. An empty text message still yields a turn.
    json want_contents = json::array({
        {{"role", "model"},
         {"parts", json::array({{{"text", "reading"}},
                                {{"functionCall", {{"name", "read_file"}, {"args", {{"path", "/a"}}}}},
                                 {"thoughtSignature", "sig"}}})}},
        {{"role", "user"},
         {"parts",
          json::array({{{"functionResponse", {{"name", "read_file"}, {"response", {{"content", "A"}}}}}},
                       {{"functionResponse", {{"name", "grep"}, {"response", {{"content", "B"}}}}}}})}},
        {{"role", "user"}, {"parts", json::array({{{"text", "next"}}})}},
        {{"role", "user"},
         {"parts", json::array({{{"fileData", {{"fileUri", "https://x/i"}, {"mimeType", "image/jpeg"}}}},
                                {{"inlineData", {{"data", "AAAA"}, {"mimeType", "image/png"}}}}})}},
        {{"role", "user"},
         {"parts", json::array({{{"functionResponse",
                                  {{"name", "toolu_01"}, {"response", {{"content", "one\ntwo"}}}}}}})}},
        {{"role", "user"},
         {"parts",
          json::array(
              {{{"text", "/plan now"}}, {{"text", "[Grep] a, b"}}, {{"text", "[task:7] Fix: the bug"}}})}},
        {{"role", "user"}, {"parts", json::array({{{"text", ""}}})}},
    });
    json body = GoogleProvider::build_request_body(request);
    EXPECT_EQ(body["contents"], want_contents);
    // The extra parentheses around the braced JSON are needed because the preprocessor would
    // otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(body["systemInstruction"], (json{{"parts", json::array({{{"text", "A\nB"}}})}}));
    // The request's top_k of 4 survives next to the overriding temperature, so options are merged
    // key by key and do not replace the whole generationConfig.
    EXPECT_EQ(body["generationConfig"],
              (json{{"maxOutputTokens", 64},
                    {"temperature", 0.2},
                    {"topK", 4},
                    {"thinkingConfig", {{"includeThoughts", true}, {"thinkingBudget", 0}}}}));
    EXPECT_EQ(body["safetySettings"], json::array({1}));
    EXPECT_EQ(body["tools"],
              json::array(
                  {{{"functionDeclarations",
                     json::array({{{"name", "read_file"},
                                   {"description", ""},
                                   {"parameters", {{"type", "object"}, {"required", json::array()}}}}})}}}));

    // Thinking only for the models that take it; nothing optional without settings.
    ProviderRequest plain = test::user_request("gemini-2.0-flash", 8);
    plain.thinking = ThinkingConfig{"enabled", 100, std::nullopt};
    // A JSON null in place of an options object must add nothing to the body.
    plain.provider_options = nullptr;
    json plain_body = GoogleProvider::build_request_body(plain);
    EXPECT_EQ(
        plain_body,
        (json{{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "你好"}}})}}})},
              {"generationConfig", {{"maxOutputTokens", 8}}}}));
    // Only the model id changes from the previous body, so the id alone decides whether
    // thinkingConfig is sent.
    plain.model = "gemini-3-pro-preview";
    EXPECT_EQ(GoogleProvider::build_request_body(plain)["generationConfig"]["thinkingConfig"],
              (json{{"includeThoughts", true}, {"thinkingBudget", 100}}));
}

// Each case gives a schema and its exact result, so a key that should have been removed fails the
// comparison just as a missing one does.
TEST(GoogleProvider, SchemasAreCutToWhatGeminiTakes) {
    struct Case {
        json in;
        json want;
    };
    // An enum with a non-string value turns into strings and its type becomes "string". Each value
    // is written as JSON text, which is why "a" gains quotes in the mixed list, while an
    // all-string enum stays as it is. Without the type "object", properties and required are
    // removed. Empty array items get the type "string". The nested case shows the same rules
    // applied at depth: required keeps just declared names, so "p" stays while "q", 1 and "zz" go.
    // A schema that is no object, such as true, passes unchanged.
    const Case cases[] = {
        {{{"type", "integer"}, {"enum", {1, 2}}}, {{"type", "string"}, {"enum", {"1", "2"}}}},
        {{{"type", "string"}, {"enum", {"a", "b"}}}, {{"type", "string"}, {"enum", {"a", "b"}}}},
        {{{"enum", {"a", true, 3}}}, {{"type", "string"}, {"enum", {"\"a\"", "true", "3"}}}},
        {{{"type", "object"}, {"required", {"x"}}}, {{"type", "object"}, {"required", json::array()}}},
        {{{"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}}, json::object()},
        {{{"type", "array"}, {"items", json::object()}},
         {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {{{"type", "object"},
          {"properties",
           {{"n", {{"type", "array"}, {"items", {{"type", "integer"}, {"enum", {5}}}}}},
            {"o",
             {{"type", "object"},
              {"properties", {{"p", {{"type", "string"}}}}},
              {"required", {"p", "q", 1}}}}}},
          {"required", {"o", "zz"}}},
         {{"type", "object"},
          {"properties",
           {{"n", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", {"5"}}}}}},
            {"o", {{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}, {"required", {"p"}}}}}},
          {"required", {"o"}}}},
        {json(true), json(true)},
    };
    // The trace prints the input schema with a failure, since the cases have no names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        EXPECT_EQ(GoogleProvider::sanitize_schema(c.in), c.want);
    }
}

TEST(GoogleProvider, ToolIdsFromNamesAndBack) {
    // The occurrence counts from zero: 0 adds no suffix, and 2, the third call, adds "_3".
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("read_file", 0), "call_read_file");
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("read_file", 2), "call_read_file_3");
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("", 0), "call_tool");
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("get weather", 1), "call_get_weather_2");
    // Replacement works per character and not per byte: the two characters take six bytes in UTF-8
    // but give two underscores after "call_".
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("读取", 0), "call___");
    // A trailing underscore with digits is cut off, so "_2" goes and "_b" stays. "call_x_" shows
    // that the digits may be missing. In "call__5" the cut would leave an empty name, so "_5" is
    // kept. An id with nothing after the prefix, or without the prefix, comes back whole, even if
    // it ends in digits like "toolu_01".
    const std::pair<const char*, const char*> names[] = {
        {"call_read_file_2", "read_file"},
        {"call_a_b", "a_b"},
        {"call_x_", "x"},
        {"call__5", "_5"},
        {"call_", "call_"},
        {"toolu_01", "toolu_01"},
    };
    for (const auto& [id, name] : names)
        EXPECT_EQ(GoogleProvider::tool_name_from_id(id), name) << id;
    // The epoch gives a clock value of zero, which must mix to 32 zeros; the id therefore depends
    // on the time passed in and on no random source.
    std::string id = GoogleProvider::message_id(std::chrono::system_clock::time_point{});
    EXPECT_EQ(id, "gemini-" + std::string(32, '0'));
    // The length is fixed at 7 characters for "gemini-" plus 32 digits, whatever the time.
    EXPECT_EQ(GoogleProvider::message_id(std::chrono::system_clock::now()).size(), 39U);
}

// The CA is declared before the server because members are constructed in declaration order and
// the server is built from it. GoogleTest makes a new fixture for each test, so routes and
// recorded requests do not carry over.
struct GoogleFixture : ::testing::Test {
    TestCa ca;
    ScriptedHttpServer server{ca};
    // The default key is the one expect_key_only_in_header looks for; tests that pass another key
    // cannot use that check.
    GoogleProvider provider(std::string key = "g-key") {
        return GoogleProvider(std::move(key), server.base_url(), ca.ca_file().string());
    }
    // The model id "a/b?c" must reach the server as one segment.
    static constexpr const char* kModel = "a/b?c";
    // Routes match the decoded path; the target as sent is checked apart.
    static constexpr const char* kStreamPath = "/v1beta/models/a/b?c:streamGenerateContent";
    static constexpr const char* kWholePath = "/v1beta/models/a/b?c:generateContent";
    // The slash must be sent as %2F and the question mark as %3F. Sent raw, the slash would add a
    // path segment and the question mark would start the query early, ahead of the real
    // "?alt=sse".
    static constexpr const char* kStreamTarget = "/v1beta/models/a%2Fb%3Fc:streamGenerateContent?alt=sse";
    static constexpr const char* kWholeTarget = "/v1beta/models/a%2Fb%3Fc:generateContent";

    // Uses EXPECT because ASSERT needs a function returning void. When the stream cannot be
    // opened, the failure is recorded and an empty list returned, so callers must check the size
    // before indexing.
    std::vector<StreamItem> stream_items(const GoogleProvider& p) {
        auto stream = p.create_message_stream(test::user_request(kModel, 32), CancellationToken::none());
        EXPECT_TRUE(stream) << stream.error().display();
        return stream ? test::drain(**stream) : std::vector<StreamItem>{};
    }

    // Looks for "key=" in the target as sent, which would catch the key passed as a query
    // parameter.
    static void expect_key_only_in_header(const RecordedRequest& sent) {
        EXPECT_EQ(sent.header("x-goog-api-key"), "g-key");
        EXPECT_EQ(sent.target.find("key="), std::string::npos) << sent.target;
    }
};

// Builds one server-sent event. dump() writes the document on a single line, as one "data:" line
// requires, and the blank line ends the event. The CRLF endings here and the bare "\n" in the
// hand-written lines make the reader cope with both.
std::string data(const json& document) {
    return "data: " + document.dump() + "\r\n\r\n";
}

json call_part(const char* name, json args) {
    return json{{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
}

// Follows one streamed answer from raw bytes to events, with noise lines, tool calls of the same
// name and a chunk that arrives after the finish reason.
TEST_F(GoogleFixture, StreamedTurnWithToolCalls) {
    // The counts differ so that their places can be told apart: MessageStart reports 5 and 0, and
    // the first MessageDelta 5 and 9.
    json usage1{{"promptTokenCount", 5}};
    json usage2{{"promptTokenCount", 5}, {"candidatesTokenCount", 9}};
    // The first line, "not json" and "[DONE]" leave no event, and the chunks behind them are still
    // read although no blank line separates them. Each data line is thus judged by itself, and
    // "[DONE]" does not end the stream.
    std::string body =
        "data:{\"candidates\":[]}\n" +
        data({{"candidates", json::array({{{"content",
                                            {{"parts", json::array({{{"text", "Plan"}, {"thought", true}},
                                                                    {{"text", "Hel"}}})}}}}})},
              {"usageMetadata", usage1}}) +
        "data: not json\n" + "data: [DONE]\n" +
        data({{"candidates",
               {{{"content", {{"parts", {{{"text", "lo"}}, call_part("read", {{"p", 1}})}}}}}}}}) +
        data({{"candidates",
               {{{"content",
                  {{"parts",
                    {json{{"text", ""}}, call_part("read", {{"more", true}}),
                     json{{"functionCall", {{"name", "read"}}}, {"thoughtSignature", "sg"}}}}}}}}}}) +
        data({{"candidates", {{{"finishReason", "FUNCTION_CALL"}}}}, {"usageMetadata", usage2}}) +
        data(
            {{"candidates", {{{"content", {{"parts", {{{"text", "after"}}}}}}, {"finishReason", "OTHER"}}}}});
    // Cuts the body at bytes 3, 44, 85 and so on, without regard to lines. The first cut falls
    // inside the word "data", so the reader has to keep an unfinished line until the rest arrives.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 3; at < body.size(); at += 41)
        cuts.push_back(at);
    server.on("POST", kStreamPath, ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(1)));

    std::vector<StreamEvent> events;
    for (auto& item : stream_items(provider())) {
        ASSERT_TRUE(item) << item.error().display();
        events.push_back(std::move(*item));
    }
    ASSERT_FALSE(events.empty());
    // The id is made from the clock and cannot be known beforehand, so its prefix is checked here
    // and the value is then copied into the expected list.
    const auto* start = events[0].get_if<E::MessageStart>();
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->id.starts_with("gemini-"));
    // Thinking and text share block 0, while calls take 1000, 1001 and 1002 in order of arrival.
    // Each call starts with an empty input and gets its arguments in one delta, "{}" when they are
    // missing. The finish reason closes block 0 first and then the calls. Text after it opens no
    // new message, but its own finish reason closes block 0 again, without repeating the stops of
    // the calls, and reports zero usage because that chunk carried none.
    EXPECT_EQ(events, (std::vector<StreamEvent>{
                          E::MessageStart{start->id, kModel, UsageInfo{5, 0, 0, 0}},
                          E::ThinkingDelta{0, "Plan"},
                          E::TextDelta{0, "Hel"},
                          E::TextDelta{0, "lo"},
                          E::ContentBlockStart{1000, tool_use("call_read", "read", json::object())},
                          E::InputJsonDelta{1000, R"({"p":1})"},
                          E::TextDelta{0, ""},
                          // A functionCall part is whole: one at a position seen before is another call.
                          E::ContentBlockStart{1001, tool_use("call_read_2", "read", json::object())},
                          E::InputJsonDelta{1001, R"({"more":true})"},
                          E::ContentBlockStart{1002, tool_use("call_read_3", "read", json::object(), "sg")},
                          E::InputJsonDelta{1002, "{}"},
                          E::ContentBlockStop{0},
                          E::ContentBlockStop{1000},
                          E::ContentBlockStop{1001},
                          E::ContentBlockStop{1002},
                          E::MessageDelta{StopReason::tool_use(), UsageInfo{5, 9, 0, 0}},
                          E::MessageStop{},
                          E::TextDelta{0, "after"},
                          E::ContentBlockStop{0},
                          E::MessageDelta{StopReason::make_other("OTHER"), UsageInfo{}},
                          E::MessageStop{},
                      }));
    auto sent = server.requests().at(0);
    expect_key_only_in_header(sent);
    EXPECT_EQ(sent.target, kStreamTarget);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(sent.body), GoogleProvider::build_request_body(test::user_request(kModel, 32)));
}

// The answer mixes parts that must be kept with an inlineData part and a second candidate, both of
// which must be ignored.
TEST_F(GoogleFixture, WholeTurnWithToolCalls) {
    server.on("POST", kWholePath, ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[
            {"text":"Plan","thought":true},{"text":"I will read","thought":false},
            {"functionCall":{"name":"read_file","args":{"path":"/a"}},"thoughtSignature":"s1"},
            {"inlineData":{}},{"functionCall":{"name":"read_file","args":[1]}},{"functionCall":{}}]}},
            {"content":{"parts":[{"text":"second candidate"}]}}],
          "usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3}})"));
    auto response = provider().create_message(test::user_request(kModel, 32), CancellationToken::none());
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_TRUE(response->id.starts_with("gemini-"));
    EXPECT_EQ(response->model, kModel);
    // The answer has no finishReason, which counts as the end of the turn even though it contains
    // tool calls.
    EXPECT_EQ(response->stop_reason, StopReason::end_turn());
    EXPECT_EQ(response->usage, (UsageInfo{7, 3, 0, 0}));
    // Arguments are passed on as they came, so the array [1] stays an array, while missing ones
    // become an empty object. A call without a name is kept under the id "call_tool". The two
    // read_file calls are numbered across the parts between them.
    EXPECT_EQ(response->content,
              (std::vector<B>{B(B::Thinking{"Plan", ""}), B::text("I will read"),
                              tool_use("call_read_file", "read_file", {{"path", "/a"}}, "s1"),
                              tool_use("call_read_file_2", "read_file", json::array({1})),
                              tool_use("call_tool", "", json::object())}));
    auto sent = server.requests().at(0);
    expect_key_only_in_header(sent);
    EXPECT_EQ(sent.target, kWholeTarget);

    struct Case {
        const char* body;
        // Holds a stop reason when the call should succeed, or the beginning of the error text
        // when it should fail.
        std::variant<StopReason, std::string> want;
    };
    // An empty finishReason becomes Other with empty text, unlike the absent one above. A
    // candidate without content is a success, whereas an empty candidates list and a missing one
    // are errors with different texts.
    const Case cases[] = {
        {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", StopReason::max_tokens()},
        {R"({"candidates":[{"finishReason":"RECITATION"}]})", StopReason::content_filtered()},
        {R"({"candidates":[{"finishReason":""}]})", StopReason::make_other("")},
        {R"({"candidates":[]})", std::string("[google] Error: Empty 'candidates' array in response")},
        {R"({})", std::string("[google] Error: Missing 'candidates' in response")},
        {"nope", std::string("[google] Error 200: Failed to parse response JSON: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Registering the same path again replaces the earlier answer, so every case gets its own
        // body.
        server.on("POST", kWholePath, ScriptedResponse::json(200, c.body));
        auto r = provider().create_message(test::user_request(kModel, 32), CancellationToken::none());
        if (const auto* stop = std::get_if<StopReason>(&c.want)) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->stop_reason, *stop);
            EXPECT_TRUE(r->content.empty());
        } else {
            ASSERT_FALSE(r);
            // Compares just the beginning, because the parse failure goes on with detail after the
            // fixed text.
            EXPECT_TRUE(r.error().display().starts_with(std::get<std::string>(c.want)))
                << r.error().display();
        }
    }
}

TEST_F(GoogleFixture, ErrorsDelaysAndTheKey) {
    // One 429 answer serves both calls, which treat its retry-after header differently: the stream
    // call reports 7 seconds and the whole call reports no delay.
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})");
    limited.headers = {{"retry-after", "7"}};
    server.on("POST", kStreamPath, limited);
    auto streamed =
        provider().create_message_stream(test::user_request(kModel, 8), CancellationToken::none());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(),
              (ProviderError{{"google"}, ProviderError::RateLimited{std::chrono::seconds(7)}}));
    server.on("POST", kWholePath, limited);
    auto whole = provider().create_message(test::user_request(kModel, 8), CancellationToken::none());
    ASSERT_FALSE(whole);
    // The type has to be asserted first, since get_if on the next line is dereferenced without a
    // check.
    ASSERT_TRUE(whole.error().is<ProviderError::RateLimited>());
    EXPECT_FALSE(whole.error().get_if<ProviderError::RateLimited>()->retry_after);

    // An error document ends the stream after its one error item.
    server.on(
        "POST", kStreamPath,
        ScriptedResponse::sse(data({{"candidates", {{{"content", {{"parts", {{{"text", "a"}}}}}}}}}}) +
                                  data({{"error", {{"code", 500}}}}) +
                                  data({{"candidates", {{{"content", {{"parts", {{{"text", "b"}}}}}}}}}}),
                              {}, std::chrono::milliseconds(0)));
    auto items = stream_items(provider());
    // The three items are the message start, the text "a" and the error. The chunk with "b" yields
    // nothing, and no stop events follow the error.
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(*items[1], E(E::TextDelta{0, "a"}));
    ASSERT_FALSE(items[2]);
    // The error document has a code but no message, so the text falls back to "unknown error".
    EXPECT_EQ(items[2].error(), ProviderError::stream_error({"google"}, "unknown error"));

    server.on("GET", "/v1beta/models", ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
    auto refused = provider().health_check(CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ProviderError::AuthenticationFailed>());
    server.on("GET", "/v1beta/models", ScriptedResponse::json(500, "down"));
    auto down = provider().health_check(CancellationToken::none());
    ASSERT_TRUE(down);
    EXPECT_EQ(down->kind, ProviderStatus::Kind::Unavailable);
    // rfind with position 0 tests for a prefix; whatever follows the status in the reason is left
    // open.
    EXPECT_EQ(down->reason.rfind("[google] Server error 500", 0), 0U) << down->reason;
    server.on("GET", "/v1beta/models", ScriptedResponse::json(200, "{}"));
    // An empty object is enough for a healthy result: the check does not need any models in the
    // list.
    EXPECT_EQ(provider().health_check(CancellationToken::none()).value(), ProviderStatus::healthy());
    expect_key_only_in_header(server.requests().back());
    EXPECT_TRUE(provider().discover_models(CancellationToken::none()).value().empty());

    // Taken after the earlier calls, so the comparison at the end covers the bad keys alone.
    std::size_t sent = server.request_count();
    // A line feed or carriage return would end the header line early. One key has it at the end
    // and the other in the middle, so looking at the last character would not be enough.
    for (const char* key : {"g-key\n", "g\r-key"}) {
        GoogleProvider bad = provider(key);
        auto a = bad.create_message(test::user_request(kModel, 8), CancellationToken::none());
        auto b = bad.create_message_stream(test::user_request(kModel, 8), CancellationToken::none());
        auto c = bad.health_check(CancellationToken::none());
        ASSERT_FALSE(a);
        ASSERT_FALSE(b);
        ASSERT_FALSE(c);
        // The three results hold different value types but the same error type, so pointers to the
        // errors let one loop check them all.
        for (const auto* error : {&a.error(), &b.error(), &c.error()}) {
            EXPECT_EQ(
                error->display(),
                "[google] Authentication failed: API key contains characters not allowed in an HTTP header");
        }
    }
    // An unchanged count proves that the key was refused before any request left the provider.
    EXPECT_EQ(server.request_count(), sent);
}

TEST_F(GoogleFixture, StreamsWaitOnTheStallLimitNotTheRequestTimeOut) {
    // Slow chunks outlast the process-wide request time-out, which Gemini calls do not apply.
    auto saved = REQUEST_TIMEOUT_SECS.exchange(1);
    // Built while the time-out is 1 second, so a limit taken over at construction would break the
    // 2.5-second pause below.
    GoogleProvider slow = provider();
    // Restored before the first assertion, because a failed ASSERT leaves the test at once and
    // would pass the 1 second on to later tests.
    REQUEST_TIMEOUT_SECS = saved;
    std::string body =
        data({{"candidates", {{{"content", {{"parts", {{{"text", "a"}}}}}}}}}}) +
        data({{"candidates", {{{"content", {{"parts", {{{"text", "b"}}}}}}, {"finishReason", "STOP"}}}}});
    // The search starts at 5 to skip the "data" at the very beginning, so the cut falls between
    // the two events and the pause separates complete chunks.
    server.on("POST", kStreamPath,
              ScriptedResponse::sse(body, {body.find("data", 5)}, std::chrono::milliseconds(2500)));
    auto items = stream_items(slow);
    // The six items are the message start, two text deltas, the block stop, the message delta and
    // the message stop.
    ASSERT_EQ(items.size(), 6U);
    for (const auto& item : items)
        ASSERT_TRUE(item) << item.error().display();

    // A stream that stops sending fails once the stall limit passes.
    ScriptedResponse stalled = ScriptedResponse::chunks({Piece{data({{"candidates", json::array()}}), {}}});
    // Leaves the answer open after its single piece, so the reader meets silence and not the end
    // of the stream.
    stalled.stall_after = true;
    server.on("POST", kStreamPath, stalled);
    // One second in place of the default limit keeps the test short.
    auto stalled_items = stream_items(provider().with_stall_limit(std::chrono::seconds(1)));
    // The one chunk received yields an item of its own before the stall error, so what arrived
    // earlier is not lost.
    ASSERT_EQ(stalled_items.size(), 2U);
    ASSERT_FALSE(stalled_items[1]);
    EXPECT_TRUE(stalled_items[1].error().display().starts_with("[google] Stream error: Stream stalled"))
        << stalled_items[1].error().display();
}

}  // namespace
}  // namespace ostrel::api
