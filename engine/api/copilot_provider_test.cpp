/*
 * Checks the Copilot provider at two levels: pure functions and body builders called directly, and
 * whole calls against a scripted HTTPS server on loopback. Streams are compared as lists of short
 * strings, one for each stream item, so order counts as much as content. In these strings the
 * number at the end of a delta is the input token count, and "-" stands where no count or no stop
 * reason came. Tests that use the server script a route first, make the call, then look at the
 * result and often at the requests the server recorded.
 */
#include "engine/api/copilot_provider.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/api/provider_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

using test::describe;

// Drains the stream, so each stream can be described once. A failure in mid-stream shows up as an
// "error: ..." entry, not as a failed call.
std::vector<std::string> describe_stream(EventStream& stream) {
    std::vector<std::string> out;
    for (const auto& item : test::drain(stream))
        out.push_back(describe(item));
    return out;
}

// A Copilot API on loopback HTTPS.
class CopilotServer : public ::testing::Test {
  protected:
    // Declared before the server because members are built in order and the server is built from
    // this certificate authority.
    tolm::testing::TestCa ca;
    ScriptedHttpServer server{ca};
    // Builds a new provider on each call. The client is given the test authority's file, since the
    // server's certificate comes from that authority.
    CopilotProvider provider() const {
        tolm::base::HttpClientOptions options;
        options.ca_file = ca.ca_file().string();
        return CopilotProvider("gh-token").with_base_url(server.base_url()).with_client_options(options);
    }
};

TEST(CopilotRules, ApiChoiceAndFallbackTest) {
    for (const char* model : {"gpt-5", "GPT-5.4", " gpt-5.1-codex ", "gpt-10"})
        EXPECT_TRUE(use_responses_api(model)) << model;
    // The edges of the rule: "gpt-5-mini-high" shows that names which merely begin with
    // "gpt-5-mini" are excluded too, "gpt-" has no version to read, and "gpt-99999999999" has a
    // version too large for 32 bits and counts as no match.
    for (const char* model : {"gpt-5-mini", "gpt-5-mini-high", "gpt-4.1", "gpt-4o", "gpt-", "gpt-99999999999",
                              "o3-mini", "claude-sonnet-4.6", "gemini-3-flash-preview", ""})
        EXPECT_FALSE(use_responses_api(model)) << model;

    const ProviderId id{"github-copilot"};
    EXPECT_TRUE(is_responses_api_fallback_candidate({id, ProviderError::ModelNotFound{"m", {}}}));
    EXPECT_TRUE(is_responses_api_fallback_candidate(ProviderError::invalid_request(id, "unsupported model")));
    // Same error kind as the line before; only the message text turns the answer. A schema
    // rejection would not be cured by sending the same tools elsewhere.
    EXPECT_FALSE(is_responses_api_fallback_candidate(
        ProviderError::invalid_request(id, "Invalid schema for function 'read': bad")));
    // For the Other kind the status decides: 422 qualifies, 500 does not, and neither does an
    // error made without a status.
    EXPECT_TRUE(is_responses_api_fallback_candidate({id, ProviderError::Other{422, "x", {}}}));
    EXPECT_FALSE(is_responses_api_fallback_candidate({id, ProviderError::Other{500, "x", {}}}));
    EXPECT_FALSE(is_responses_api_fallback_candidate(ProviderError::other(id, "x")));
    // These kinds never qualify: a rate limit or a bad token is not about which API was asked.
    EXPECT_FALSE(is_responses_api_fallback_candidate({id, ProviderError::RateLimited{}}));
    EXPECT_FALSE(is_responses_api_fallback_candidate({id, ProviderError::AuthenticationFailed{"no"}}));

    // The body starts with stream true and the option says false; the result is false, so a copied
    // option overwrites what the body already holds. The dump can be compared as text because
    // nlohmann::json keeps object keys sorted.
    nlohmann::json body = {{"stream", true}};
    apply_chat_provider_options(body, {{"reasoningEffort", "high"}, {"include", {"x"}}, {"stream", false}});
    EXPECT_EQ(body.dump(), R"({"reasoning_effort":"high","stream":false})");
}

TEST(CopilotRules, RequestHeadersAndBodies) {
    CopilotProvider copilot("tok");
    ProviderRequest request;
    request.model = "gpt-4o";
    request.max_tokens = 100;
    // Uses a new HttpRequest each time, so headers of an earlier case cannot leak into the next
    // and make an absence check fail.
    auto headers_of = [&](const ProviderRequest& r) {
        tolm::base::HttpRequest http;
        copilot.copilot_request_headers(http, r);
        return http.headers;
    };
    // With no messages at all the initiator is "agent", not "user".
    auto none = headers_of(request);
    EXPECT_EQ(tolm::base::find_header(none, "x-initiator"), "agent");
    EXPECT_EQ(tolm::base::find_header(none, "Authorization"), "Bearer tok");
    EXPECT_EQ(tolm::base::find_header(none, "User-Agent"), "ostrel/0.2.1");
    EXPECT_FALSE(tolm::base::find_header(none, "Copilot-Vision-Request"));

    // The image sits inside a tool result, not directly in the message, so finding it takes a
    // descent into nested content.
    ContentBlock::ToolResult nested{
        "t", core::ToolResultContent(std::vector<ContentBlock>{ContentBlock(ContentBlock::Image{})}), {}};
    request.messages = {
        Message::user("hi"),
        Message{core::Role::User, std::vector<ContentBlock>{ContentBlock(nested)}, {}, {}, {}}};
    auto with_image = headers_of(request);
    // A user-role message that holds only a tool result still gives "user".
    EXPECT_EQ(tolm::base::find_header(with_image, "x-initiator"), "user");
    EXPECT_EQ(tolm::base::find_header(with_image, "Copilot-Vision-Request"), "true");
    // A document block does not count as an image. The list again begins with a user message but
    // ends with the assistant's, and the initiator changes to "agent".
    request.messages = {
        Message{
            core::Role::User, std::vector<ContentBlock>{ContentBlock(ContentBlock::Document{})}, {}, {}, {}},
        Message::assistant({ContentBlock::text("ok")})};
    auto document = headers_of(request);
    EXPECT_EQ(tolm::base::find_header(document, "x-initiator"), "agent");
    EXPECT_FALSE(tolm::base::find_header(document, "Copilot-Vision-Request"));

    // The two bodies differ in shape for the same message: chat sends the text as a plain string
    // with max_tokens, while the Responses body wraps it in an input_text part, uses
    // max_output_tokens and has no stream key, as that answer is fetched whole.
    request.messages = {Message::user("hi")};
    EXPECT_EQ(
        copilot.chat_body(request, true).dump(),
        R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","store":false,"stream":true})");
    request.provider_options = {{"store", true}};
    EXPECT_EQ(
        copilot.responses_body(request).dump(),
        R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"max_output_tokens":100,"model":"gpt-4o","store":true})");
}

TEST(CopilotRules, ResponsesAnswerAndItsReplay) {
    CopilotProvider copilot("tok");
    // An empty output list is a valid answer; a missing one is an error, as the end of this test
    // shows. The absent id becomes "unknown" and the absent model stays empty, hence the trailing
    // space in "start unknown ".
    auto empty = copilot.parse_responses_response({{"output", nlohmann::json::array()}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, "unknown");
    EXPECT_EQ(empty->stop_reason, StopReason::end_turn());
    EXPECT_EQ(describe_stream(*CopilotProvider::stream_synthetic_response(*empty)),
              (std::vector<std::string>{"start unknown ", "delta end_turn 0", "end"}));

    auto answer = copilot.parse_responses_response(nlohmann::json::parse(R"({"id":"r1","model":"gpt-5",
        "output":[{"type":"reasoning","id":"rs","summary":[{"text":"s"}]},
                  {"type":"message","content":[{"type":"output_text","text":"hi"},{"type":"output_text","text":""}]},
                  {"type":"function_call","id":"fc","name":"read","arguments":"not json"},
                  {"type":"function_call","call_id":"c2","name":"list","arguments":"{\"a\":1}"}],
        "incomplete_details":{"reason":"max_output_tokens"},
        "usage":{"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":30}}})"));
    ASSERT_TRUE(answer);
    // Five pieces come in and four blocks come out: the empty output_text is dropped, so the tool
    // calls sit at indexes 2 and 3.
    ASSERT_EQ(answer->content.size(), 4u);
    // This call has no call_id, so its item id "fc" is used instead. Its arguments are not JSON
    // and become an empty object rather than failing the answer.
    EXPECT_EQ(answer->content[2].get_if<ContentBlock::ToolUse>()->id, "fc");
    EXPECT_EQ(answer->content[2].get_if<ContentBlock::ToolUse>()->input, nlohmann::json::object());
    // The presence of tool calls outranks incomplete_details, which on its own speaks of a token
    // limit.
    EXPECT_EQ(answer->stop_reason, StopReason::tool_use());
    // The 30 cached tokens are reported separately and not subtracted from the 100.
    EXPECT_EQ(answer->usage.input_tokens, 100u);
    EXPECT_EQ(answer->usage.cache_read_input_tokens, 30u);
    // Replay gives each block a start and a stop under its index in content. Block 2 has an empty
    // input and so sends no json piece, while block 3 sends {"a":1}.
    EXPECT_EQ(
        describe_stream(*CopilotProvider::stream_synthetic_response(*answer)),
        (std::vector<std::string>{"start r1 gpt-5", "block 0 responses_reasoning", "stop 0", "block 1 text",
                                  "text 1 hi", "stop 1", "block 2 tool_use", "stop 2", "block 3 tool_use",
                                  "json 3 {\"a\":1}", "stop 3", "delta tool_use 100", "end"}));

    auto missing = copilot.parse_responses_response({{"id", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "[github-copilot] Error: No output in Copilot Responses API response");
}

TEST_F(CopilotServer, ChatStreamDecodesTheCopilotEvents) {
    // Text always uses block 0, so tool call index 2 becomes block 3 and index 0 becomes block 1.
    // They open in order of arrival but stop in ascending order. Reasoning comes out before text
    // although content stands first in the chunk, and reasoning_content wins over reasoning. The
    // string "null" is not a finish, the line that is not JSON is skipped, usage beside an empty
    // choices list gives no event, and nothing after [DONE] is read, with or without a space after
    // "data:".
    const std::string body =
        "event: x\n: keep-alive\n"
        "data: "
        "{\"id\":\"a\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"Hi\",\"reasoning_content\":"
        "\"r\","
        "\"reasoning\":\"no\"}}]}\r\n\n"
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"c3\",\"function\":{\"name\":\"f\"}},"
        "{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"g\",\"arguments\":\"{}\"}}]},\"finish_reason\":"
        "\"null\"}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9}}\n\n"
        "data: {\"usage\":{\"prompt_tokens\":7}}\n\n"
        "data: not json\n\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
        "data:[DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n";
    server.on("POST", "/chat/completions",
              ScriptedResponse::sse(body, {7, 40, 41, 200}, std::chrono::milliseconds(0)));
    auto stream = provider().create_message_stream(test::user_request("claude-sonnet-4.6", 10),
                                                   tolm::base::CancellationToken::none());
    ASSERT_TRUE(stream);
    EXPECT_EQ(describe_stream(**stream),
              (std::vector<std::string>{"start a m", "block 0 text", "reasoning 0 r", "text 0 Hi",
                                        "block 3 tool_use", "block 1 tool_use", "json 1 {}", "delta - 7",
                                        "stop 0", "stop 1", "stop 3", "delta tool_use -", "end"}));
    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(nlohmann::json::parse(sent.body).at("stream"), true);

    // Setting the same route again changes its answer. This body ends with neither a finish_reason
    // nor [DONE], so the text is delivered and the stream then closes with an error instead of
    // "end".
    server.on("POST", "/chat/completions",
              ScriptedResponse::sse("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", {},
                                    std::chrono::milliseconds(0)));
    auto cut = provider().create_message_stream(test::user_request("gpt-4o", 10),
                                                tolm::base::CancellationToken::none());
    ASSERT_TRUE(cut);
    EXPECT_EQ(describe_stream(**cut).back(),
              "error: [github-copilot] Stream error: stream ended before a finish_reason or [DONE]");
}

// Text and reasoning chunks are read in one pass, everything else as a whole parse: the edges of the two.
TEST(CopilotChatStream, PlainChunksDecodeAsTheWholeParseDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> events;
    };
    // A good chunk placed after bad ones: its text must still come through, which shows that a
    // failed chunk neither ends the stream nor leaves a piece of itself behind.
    const std::string text = R"(data: {"choices":[{"delta":{"content":"t"}}]})";
    // In the usage case "length" becomes max_tokens, the block stops before the delta with count
    // 3, and the later chunk still gives its own delta with 4 while its model "late" changes
    // nothing, because the message was already started. No list finishes with "end", as no [DONE]
    // line is fed.
    const Case cases[] = {
        {"reasoning keys in their order of preference, the first non-empty one counts",
         {R"(data: {"id":"i","model":"m","choices":[{"delta":{"reasoning":"c","reasoning_text":"",)"
          R"("reasoning_content":"b","content":"t"},"finish_reason":null}]})"},
         {"start i m", "block 0 text", "reasoning 0 b", "text 0 t"}},
        {"a repeated key fails the chunk, in the delta or in a choice that is not read",
         {R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})",
          R"(data: {"choices":[{"delta":{"content":"a"}},{"x":1,"x":2}]})", text},
         {"start unknown ", "block 0 text", "text 0 t"}},
        {"an id that is no string, a choice that is no object, a content that is no string",
         {R"(data: {"id":5,"choices":["x"]})", R"(data: {"choices":[{"delta":{"content":5}}]})", text},
         {"start unknown ", "block 0 text", "text 0 t"}},
        {"a delta that is no object still carries the finish",
         {R"(data: {"choices":[{"delta":"x","finish_reason":"stop"}]})"},
         {"start unknown ", "block 0 text", "stop 0", "delta end_turn -"}},
        {"usage beside a finish, and without choices",
         {R"(data: {"choices":[{"delta":{"content":"t"},"finish_reason":"length"}],"usage":{"prompt_tokens":3}})",
          R"(data: {"model":"late","usage":{"prompt_tokens":4}})"},
         {"start unknown ", "block 0 text", "text 0 t", "stop 0", "delta max_tokens 3", "delta - 4"}},
        {"no choices and no usage opens the message only; text after the object fails the chunk",
         {R"(data: {"id":"a"})", R"(data: {"choices":[{"delta":{"content":"x"}}]} x)", text},
         {"start a ", "block 0 text", "text 0 t"}},
    };
    for (const auto& c : cases) {
        // The handler remembers the started message and open blocks between lines, so each case
        // needs its own.
        SseLineHandler handler = CopilotProvider::chat_stream_handler(ProviderId{"github-copilot"});
        std::vector<StreamItem> items;
        for (const auto& line : c.lines)
            handler.on_line(line, items);
        std::vector<std::string> got;
        for (const auto& item : items)
            got.push_back(describe(item));
        EXPECT_EQ(got, c.events) << c.name;
    }
}

TEST_F(CopilotServer, RefusedResponsesRequestFallsBackToChatCompletionsOnce) {
    server.on("POST", "/responses",
              ScriptedResponse::json(
                  400, R"({"error":{"message":"model gpt-5 is not supported via Responses API"}})"));
    server.on(
        "POST", "/chat/completions",
        ScriptedResponse::sse(
            "data: "
            "{\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
            "data: [DONE]\n\n",
            {}, std::chrono::milliseconds(0)));
    // Must exist before the call, or the fallback's log line would be missed.
    tolm::base::log::ScopedCapture capture;
    auto stream = provider().create_message_stream(test::user_request("gpt-5", 10),
                                                   tolm::base::CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto events = describe_stream(**stream);
    // The first two entries are the message start and the block start, so the text is third.
    EXPECT_EQ(events.at(2), "text 0 ok");
    EXPECT_EQ(events.back(), "end");
    std::size_t lines = 0;
    for (const auto& r : capture.records())
        lines +=
            r.target == "ostrel_api::providers::copilot" &&
            r.message.find("Responses API rejected, falling back to Chat Completions") != std::string::npos;
    // One log line and two requests, /responses first, together show that the fallback ran a
    // single time.
    EXPECT_EQ(lines, 1u);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[0].path, "/responses");
    EXPECT_FALSE(capture.contains("gh-token"));

    // A tool-schema rejection is the caller's to see: no second request.
    server.on(
        "POST", "/responses",
        ScriptedResponse::json(400, R"({"error":{"message":"Invalid schema for function 'read': bad"}})"));
    auto refused =
        provider().create_message(test::user_request("gpt-5", 10), tolm::base::CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("Invalid schema"), std::string::npos);
    // The count moves from 2 to 3: the refused Responses request and no chat request after it.
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(CopilotServer, ModelListAndHealth) {
    // A refused list request is not an error to the caller: the built-in list is returned instead.
    server.on("GET", "/models", ScriptedResponse::json(401, R"({"message":"bad credentials"})"));
    auto builtin = provider().discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(builtin);
    ASSERT_EQ(builtin->size(), 11u);
    EXPECT_EQ(builtin->at(3).id, "gpt-4.1");
    EXPECT_EQ(builtin->at(3).context_window, 64000u);

    // An absent supported_endpoints list keeps a model, but an empty one, or one with only
    // /v1/messages, drops it, as do a false model_picker_enabled and a missing id. A missing name
    // falls back to the id, and missing limits to 128000 and 16384. The null context_window also
    // ends at 128000, not at the 5 under limits, while max_prompt_tokens 90000 is taken as the
    // window. The oversized output limit is held at 4294967295, the largest 32-bit value.
    server.on("GET", "/models", ScriptedResponse::json(200, R"({"data":[
        {"id":"x"},
        {"id":"off","model_picker_enabled":false},
        {"id":"msg","supported_endpoints":["/v1/messages"]},
        {"id":"none","supported_endpoints":[]},
        {"id":"chat","name":"Chat","supported_endpoints":["/chat/completions"],"context_window":null,
         "capabilities":{"limits":{"max_context_window_tokens":5}}},
        {"id":"prompt","capabilities":{"limits":{"max_prompt_tokens":90000,"max_output_tokens":4000}}},
        {"id":"frac","context_window":128000.5,"max_output_tokens":99999999999},
        {"name":"no id"}]})"));
    auto listed = provider().discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& m : *listed)
        ids.push_back(m.id + " " + m.name + " " + std::to_string(m.context_window) + " " +
                      std::to_string(m.max_output_tokens));
    EXPECT_EQ(ids, (std::vector<std::string>{"x x 128000 16384", "chat Chat 128000 16384",
                                             "prompt prompt 90000 4000", "frac frac 128000 4294967295"}));
    EXPECT_EQ(server.requests().back().header("Accept"), "application/json");

    // A 200 answer that cannot be parsed is reported, unlike the 401 above, and the error keeps
    // the raw body.
    server.on("GET", "/models", ScriptedResponse::text(200, "<html>"));
    auto broken = provider().discover_models(tolm::base::CancellationToken::none());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(
        broken.error().display().starts_with("[github-copilot] Error: Failed to parse models JSON: "));
    EXPECT_EQ(broken.error().get_if<ProviderError::Other>()->body, "<html>");

    // Bad statuses are still successful health results, which is why value() can be called on
    // each: 403 means unavailable, 500 only degraded.
    const std::pair<int, ProviderStatus> health[] = {
        {200, ProviderStatus::healthy()},
        {403, ProviderStatus::unavailable("authentication failed — check GITHUB_TOKEN")},
        {500, ProviderStatus::degraded("models endpoint returned 500 Internal Server Error")},
    };
    for (const auto& [status, expected] : health) {
        server.on("GET", "/models", ScriptedResponse::json(status, "{}"));
        EXPECT_EQ(provider().health_check(tolm::base::CancellationToken::none()).value(), expected) << status;
    }
}

TEST_F(CopilotServer, TokenAHeaderCannotCarryFailsEveryCallWithoutShowingIt) {
    tolm::base::log::ScopedCapture capture;
    tolm::base::HttpClientOptions options;
    options.ca_file = ca.ca_file().string();
    const CopilotProvider bad =
        CopilotProvider("gh\r\nsecret").with_base_url(server.base_url()).with_client_options(options);
    std::vector<std::string> texts;
    // One model for each API, each called whole and streamed, so four error texts are gathered;
    // the health reason is the fifth.
    for (const char* model : {"gpt-4o", "gpt-5"}) {
        auto whole = bad.create_message(test::user_request(model, 8), tolm::base::CancellationToken::none());
        auto stream =
            bad.create_message_stream(test::user_request(model, 8), tolm::base::CancellationToken::none());
        ASSERT_FALSE(whole);
        ASSERT_FALSE(stream);
        texts.push_back(whole.error().display());
        texts.push_back(stream.error().display());
    }
    auto health = bad.health_check(tolm::base::CancellationToken::none());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->kind, ProviderStatus::Kind::Unavailable);
    texts.push_back(health->reason);
    for (const auto& text : texts) {
        // The message may name the header but must not repeat its value, here or in the log.
        EXPECT_NE(text.find("invalid value for header Authorization"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_FALSE(capture.contains("secret"));
    // Zero requests shows that the failure comes before anything reaches the server, and that the
    // gpt-5 calls did not get a chat request through either.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace ostrel::api
