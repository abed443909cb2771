/*
 * Runs the provider against a scripted loopback HTTPS server and checks both sides: the responses,
 * events and errors the caller gets, and the requests the server recorded. Most tests script a
 * route, make the call through a fixture-built provider and then compare whole values. The key
 * tests also compare request counts, to show that a refused key sends nothing. Routes are scripted
 * again within a test to change the answer, so the order of scripting and calling matters.
 */
#include "engine/api/anthropic_provider.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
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

// A loopback TLS server trusted through the test CA, and providers over clients that do not retry.
struct AnthropicFixture : ::testing::Test {
    // Declared before the server, whose initializer uses it; members are built in declaration
    // order and destroyed in reverse, so the CA also outlives the server.
    TestCa ca;
    ScriptedHttpServer server{ca};

    std::shared_ptr<const AnthropicClient> client(std::string key = "sk-ant", bool oauth = false) {
        ClientConfig config = ClientConfig::defaults();
        config.api_key = std::move(key);
        config.api_base = server.base_url();
        config.use_oauth = oauth;
        // One attempt for each call, so a scripted failure reaches the test at once and request
        // counts stay exact.
        config.retry.max_retries = 0;
        tolm::base::HttpClientOptions transport;
        transport.ca_file = ca.ca_file().string();
        auto built = AnthropicClient::create(std::move(config), std::move(transport));
        // An EXPECT rather than an ASSERT because a fatal gtest assertion returns without a value,
        // which does not compile in a function that returns one.
        EXPECT_TRUE(built);
        return std::make_shared<const AnthropicClient>(std::move(*built));
    }
    // Goes through the public constructor, since from_config takes no transport options and so
    // could not be given the test CA. Each call builds a new client.
    AnthropicProvider provider(std::string key = "sk-ant") {
        return AnthropicProvider(client(std::move(key)));
    }
};

// One server-sent event: frame("ping", {{"type", "ping"}}) gives the lines `event: ping` and
// `data: {"type":"ping"}`, then the blank line that ends the event. `eol` ends all three, so a
// body can mix LF and CRLF frames.
std::string frame(std::string_view event, const json& data, std::string_view eol = "\n") {
    return "event: " + std::string(event) + std::string(eol) + "data: " + data.dump() + std::string(eol) +
           std::string(eol);
}

TEST_F(AnthropicFixture, StreamedTurnFoldsIntoTheExactResponse) {
    std::string body =
        frame("message_start",
              {{"type", "message_start"},
               {"message",
                {{"id", "msg_7"},
                 {"model", "claude-x"},
                 {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}},
              "\r\n") +
        frame("ping", {{"type", "ping"}}) +
        frame("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
              "\r\n") +
        frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "好€"}}}}) +
        frame("content_block_stop", {{"index", 0}}) +
        frame("content_block_start",
              {{"index", 1},
               {"content_block",
                {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}}}}) +
        frame("content_block_delta",
              {{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"pa"}}}}) +
        frame("content_block_delta",
              {{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "th\":\"/tmp\"}"}}}}) +
        frame("content_block_stop", {{"index", 1}}) +
        frame("message_delta",
              {{"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 25}}}}) +
        frame("message_stop", json::object());
    // Cut inside the 3-byte "€", between CR and LF, and inside the tool input's key.
    std::size_t euro = body.find("€") + 1;
    // The first CRLF ends the very first event line; adding 1 puts the cut after the CR.
    std::size_t crlf = body.find("\r\n") + 1;
    // The fragment is a JSON string inside JSON, so its quote appears in the body as a backslash
    // and a quote. Skipping brace, backslash and quote puts the cut just before "pa".
    std::size_t key = body.find("{\\\"pa") + 3;
    std::vector<std::size_t> cuts{crlf, euro, key};
    std::sort(cuts.begin(), cuts.end());
    server.on("POST", "/v1/messages", ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(5)));

    ProviderRequest request = test::user_request("claude-x", 64);
    request.provider_options = json{{"effort", "high"}};
    auto response = provider().create_message(request, CancellationToken::none());
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->id, "msg_7");
    EXPECT_EQ(response->model, "claude-x");
    EXPECT_EQ(response->stop_reason, StopReason::tool_use());
    // The start reported 10 and 1, the delta 25 output tokens: 26 would mean the counts were
    // added, and an input of 0 that the delta wiped the start's value.
    EXPECT_EQ(response->usage, (UsageInfo{10, 25, 0, 0}));  // delta counts are totals
    ASSERT_EQ(response->content.size(), 2U);
    EXPECT_EQ(response->content[0], ContentBlock::text("好€"));
    const auto* tool = response->content[1].get_if<ContentBlock::ToolUse>();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->id, "toolu_1");
    // Neither fragment is valid JSON alone; the input parses once `{"pa` and `th":"/tmp"}` are
    // joined.
    EXPECT_EQ(tool->input, (json{{"path", "/tmp"}}));

    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.header("x-api-key"), "sk-ant");
    auto sent_body = json::parse(sent.body);
    EXPECT_EQ(sent_body["stream"], true);
    EXPECT_EQ(sent_body["output_config"], (json{{"effort", "high"}}));
    // user_request's tool list is empty here, and the field must then be absent, not an empty
    // array.
    EXPECT_FALSE(sent_body.contains("tools"));
}

TEST_F(AnthropicFixture, StreamEventsMapOneToOneAndPingsAreSkipped) {
    // Leaves out message_stop on purpose: the body ends after the second delta, which is what
    // produces the error event expected last.
    std::string body =
        frame("message_start",
              {{"type", "message_start"},
               {"message",
                {{"id", "m"}, {"model", "x"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 0}}}}}}) +
        frame("ping", {{"type", "ping"}}) +
        frame("message_delta",
              {{"delta", {{"stop_reason", "END_TURN"}}}, {"usage", {{"output_tokens", 2}}}}) +
        frame("message_delta", {{"delta", {{"stop_reason", ""}}}, {"usage", {{"output_tokens", 3}}}});
    server.on("POST", "/v1/messages", ScriptedResponse::sse(body, {}, std::chrono::milliseconds(0)));
    auto stream = provider().create_message_stream(test::user_request("x", 8), CancellationToken::none());
    ASSERT_TRUE(stream);
    auto items = test::drain(**stream);
    // Start, two deltas and the error for the early end; the ping adds no item.
    ASSERT_EQ(items.size(), 4U);
    EXPECT_EQ(*items[0], E(E::MessageStart{"m", "x", UsageInfo{1, 0, 0, 0}}));
    // Matching is case-sensitive: the upper-case text is kept as an other reason and not read as
    // end_turn.
    EXPECT_EQ(*items[1], E(E::MessageDelta{StopReason::make_other("END_TURN"), UsageInfo{0, 2, 0, 0}}));
    // An empty reason is still a reason, distinct from an absent one.
    EXPECT_EQ(*items[2], E(E::MessageDelta{StopReason::make_other(""), UsageInfo{0, 3, 0, 0}}));
    // The failure is an event inside a good item, which is why the item can be dereferenced like
    // the others.
    EXPECT_EQ(*items[3], E(E::Error{"stream_incomplete", "stream ended before message_stop"}));

    // The same body folded: the early end fails the call with the in-band error.
    auto folded = provider().create_message(test::user_request("x", 8), CancellationToken::none());
    ASSERT_FALSE(folded);
    EXPECT_EQ(folded.error(), ProviderError::stream_error(
                                  {"anthropic"}, "[stream_incomplete] stream ended before message_stop"));
}

TEST_F(AnthropicFixture, RefusedCallsBecomeProviderErrors) {
    // The error type is the same for every case below, so the differing results come from the
    // status, the message and the headers.
    auto error_body = [](std::string_view type, std::string_view message) {
        return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
    };
    struct Case {
        int status;
        std::string message;
        std::vector<std::pair<std::string, std::string>> headers;
        ProviderError::Variant want;
    };
    // The two 429 cases differ in message and header: the fatal message must win over the status
    // and give a ServerError that is not retryable.
    std::vector<Case> cases = {
        {429, "slow down", {{"retry-after", "7"}}, ProviderError::RateLimited{std::chrono::seconds(7)}},
        {429,
         "insufficient_quota: top up",
         {},
         ProviderError::ServerError{429, "insufficient_quota: top up", false, std::nullopt}},
        {503, "busy", {}, ProviderError::ServerError{503, "busy", true, std::nullopt}},
        {501, "no", {}, ProviderError::ServerError{501, "no", false, std::nullopt}},
        {401, "bad key", {}, ProviderError::AuthenticationFailed{"bad key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedResponse answer = ScriptedResponse::json(c.status, error_body("x_error", c.message));
        answer.headers = c.headers;
        // Scripts the same route again on each pass; the new answer has to replace the last one
        // for the case to be met.
        server.on("POST", "/v1/messages", answer);
        auto r =
            provider().create_message_stream(test::user_request("claude-x", 8), CancellationToken::none());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ProviderError{{"anthropic"}, c.want})) << r.error().display();
    }

    // Taken after the loop, so the comparison below covers the keyless call alone. Its provider is
    // marked broken in the constructor and fails before a request is built.
    std::size_t sent = server.request_count();
    auto keyless = provider("").create_message(test::user_request("claude-x", 8), CancellationToken::none());
    ASSERT_FALSE(keyless);
    EXPECT_TRUE(keyless.error().is<ProviderError::AuthenticationFailed>());
    EXPECT_EQ(server.request_count(), sent);
}

TEST_F(AnthropicFixture, KeyWithALineBreakFailsEveryCallWithoutShowingIt) {
    // Opened before the provider is built, so that anything logged while the key is being refused
    // is captured too.
    tolm::base::log::ScopedCapture logs;
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "sk-x\n";
    config.api_base = server.base_url();
    // from_config works here without the test CA because the key is refused before a client
    // exists, and no connection is tried.
    auto provider = AnthropicProvider::from_config(config);
    const ProviderError want{
        {"anthropic"},
        ProviderError::AuthenticationFailed{"API key contains characters not allowed in an HTTP header"}};
    auto streamed = provider.create_message_stream(test::user_request("x", 8), CancellationToken::none());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), want);
    auto whole = provider.create_message(test::user_request("x", 8), CancellationToken::none());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), want);
    // Model discovery differs from the two calls above: the same refusal gives an empty list, not
    // an error.
    EXPECT_EQ(provider.discover_models(CancellationToken::none()).value(), std::vector<ModelInfo>{});
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_FALSE(logs.contains("sk-x"));
}

TEST_F(AnthropicFixture, ModelListInBothKeyModes) {
    server.on("GET", "/v1/models",
              ScriptedResponse::json(
                  200, R"({"data":[{"id":"claude-a","display_name":"Claude A"},{"id":"claude-b"}]})"));
    auto listed = provider().discover_models(CancellationToken::none());
    ASSERT_TRUE(listed);
    // The second entry has no display name and takes its id as its name.
    EXPECT_EQ(*listed,
              (std::vector<ModelInfo>{{"claude-a", {"anthropic"}, "Claude A", 200000, 64000, {}, {}},
                                      {"claude-b", {"anthropic"}, "claude-b", 200000, 64000, {}, {}}}));
    auto oauth = AnthropicProvider(client("tok", true)).discover_models(CancellationToken::none());
    ASSERT_TRUE(oauth);
    EXPECT_EQ(oauth->size(), 2U);
    // Requests are recorded in call order: index 0 is the key-mode call, index 1 the OAuth one.
    // Each must carry its own credential header and not the other's.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
    EXPECT_FALSE(requests[1].header("x-api-key"));

    // Replaces the good listing, so a refused request is seen to give an empty list in a
    // successful Result.
    server.on("GET", "/v1/models", ScriptedResponse::json(401, R"({"error":{"message":"no"}})"));
    EXPECT_EQ(provider().discover_models(CancellationToken::none()).value(), std::vector<ModelInfo>{});
    // The empty key marks this provider broken, yet the health check still answers healthy,
    // because it looks at neither the key nor the server.
    EXPECT_EQ(provider("").health_check(CancellationToken::none()).value(), ProviderStatus::healthy());
}

}  // namespace
}  // namespace ostrel::api
