/*
 * Runs the Chat Completions provider against a scripted local HTTP server and checks both what
 * goes out and what comes back. The tests register an answer per method and path, call the
 * provider, then compare the decoded events, errors or model lists with exact expected values.
 * Where the request itself matters, they read it back from the server's record. Message building
 * and id scrubbing are checked without a server, by calling build_messages and scrub_tool_id
 * directly. One test changes the process-wide REQUEST_TIMEOUT_SECS and has to restore it, because
 * other tests read limits derived from it.
 */
#include "engine/api/compat_provider.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/provider_test_support.hpp"
#include "testing/http_server.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using E = StreamEvent;
using test::chat_delta;
using test::drain;
using test::sse;

// reasoning_field works in both directions: it names the delta member decoded as reasoning, and
// the member under which build_messages sends earlier thinking back on tool turns.
OpenAiCompatProvider deepseek_like(const std::string& base_url) {
    ProviderQuirks q;
    q.reasoning_field = "reasoning_content";
    q.stream_usage = true;
    q.reasoning_on_tool_turns = true;
    q.always_dsml = true;
    return OpenAiCompatProvider("deepseek", "DeepSeek", base_url).with_quirks(q).with_api_key("sk-test");
}

ProviderRequest simple_request(std::string model = "deepseek-chat") {
    return test::user_request(std::move(model), 100);
}

// A failed item is reported as a non-fatal failure and left out, so the caller can still compare
// the remaining events. Tests that expect an error item must use drain directly, as the stall test
// does.
std::vector<StreamEvent> events_of(const std::vector<StreamItem>& items) {
    std::vector<StreamEvent> events;
    for (const auto& item : items) {
        EXPECT_TRUE(item.has_value()) << (item.has_value() ? "" : item.error().display());
        if (item)
            events.push_back(*item);
    }
    return events;
}

// Combines two kinds of splitting: the tool call markup is spread over two content deltas, and the
// raw bytes are also cut inside characters. The decoder must join both before any text or
// arguments come out.
TEST(CompatStream, DeepSeekTurnSplitMidCharacter) {
    ScriptedHttpServer server;
    json first = chat_delta(json{{"reasoning_content", "想想"}});
    first["id"] = "r1";
    first["model"] = "deepseek-chat";
    std::string body =
        sse(first) + sse(chat_delta(json{{"content", "我来读：<|tool_call|>{\"name\":\"Read\","}})) +
        sse(chat_delta(json{{"content", "\"arguments\":{\"path\":\"/文件\"}}</|tool_call|>"}})) +
        sse(chat_delta(json::object(), "stop")) + "data: [DONE]\n\n";
    // Cut inside every multi-byte character.
    std::vector<std::size_t> cuts;
    // A cut goes before each continuation byte (10xxxxxx) that follows another non-ASCII byte. The
    // three-byte 想 (E6 83 B3) therefore gives two cuts, before 83 and before B3.
    for (std::size_t i = 1; i < body.size(); ++i)
        if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(body[i - 1]) & 0x80))
            cuts.push_back(i);
    server.on("POST", "/v1/chat/completions",
              ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(0)));

    // The base ends in a slash while the route is registered as /v1/chat/completions, so the
    // provider must not produce a double slash when it joins the two.
    auto provider = deepseek_like(server.url("/v1/"));
    auto stream = provider.create_message_stream(simple_request(), tolm::base::CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto events = events_of(drain(**stream));

    std::string thinking, text, args, name;
    for (const auto& e : events) {
        if (auto* r = e.get_if<E::ReasoningDelta>())
            thinking += r->text;
        if (auto* t = e.get_if<E::TextDelta>())
            text += t->text;
        if (auto* j = e.get_if<E::InputJsonDelta>())
            args += j->partial_json;
        if (auto* s = e.get_if<E::ContentBlockStart>())
            if (auto* use = s->content_block.get_if<ContentBlock::ToolUse>())
                name = use->name;
    }
    EXPECT_EQ(thinking, "想想");
    EXPECT_EQ(text, "我来读：");
    EXPECT_EQ(name, "Read");
    EXPECT_EQ(json::parse(args), json({{"path", "/文件"}}));
    ASSERT_GE(events.size(), 2u);
    // The server's finish reason was "stop", but a call found in the text turns it into tool_use.
    // Usage stays nullopt because no chunk carried any.
    EXPECT_EQ(events[events.size() - 2], (E::MessageDelta{StopReason::tool_use(), std::nullopt}));
    EXPECT_EQ(events.back(), E::MessageStop{});

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The body can be compared as a plain string because nlohmann::json keeps object keys sorted.
    // stream_options is there because of the stream_usage quirk.
    EXPECT_EQ(requests[0].body,
              R"({"max_tokens":100,"messages":[{"content":"你好","role":"user"}],"model":"deepseek-chat",)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
}

// Pins where a stream ends: after a finish reason with no [DONE], at [DONE] itself, and at a body
// whose last line has no newline.
TEST(CompatStream, LineHandlingAcrossChunksAndEnds) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::size_t> cuts;
        std::vector<StreamEvent> tail;  // the last events expected
    };
    std::string text = sse(chat_delta(json{{"content", "ab"}}));
    std::string stop = sse(chat_delta(json::object(), "length"));
    // In the first case MessageStop still comes, since a finish reason was seen before the body
    // ended. In the last, [DONE] lacks its newline and there was no finish reason, so the events
    // simply stop after the text, with no error item either.
    std::vector<Case> cases{
        {"line split across chunks, body ends without [DONE]",
         text + stop,
         {7, 20},
         {E::TextDelta{0, "ab"}, E::ContentBlockStop{0},
          E::MessageDelta{StopReason::max_tokens(), std::nullopt}, E::MessageStop{}}},
        {"[DONE] ends at once even with more lines in the chunk",
         text + stop + "data: [DONE]\n" + sse(chat_delta(json{{"content", "zz"}})),
         {},
         {E::MessageDelta{StopReason::max_tokens(), std::nullopt}, E::MessageStop{}}},
        {"unterminated last line is never fed", text + "data: [DONE]", {}, {E::TextDelta{0, "ab"}}},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server;
        server.on("POST", "/chat/completions",
                  ScriptedResponse::sse(c.body, c.cuts, std::chrono::milliseconds(0)));
        OpenAiCompatProvider provider("groq", "Groq", server.base_url());
        auto stream =
            provider.create_message_stream(simple_request("llama"), tolm::base::CancellationToken::none());
        ASSERT_TRUE(stream) << c.what;
        auto events = events_of(drain(**stream));
        ASSERT_GE(events.size(), c.tail.size()) << c.what;
        // Comparing the end of the list, not just searching it, also proves that nothing follows
        // MessageStop: the "zz" chunk sent after [DONE] must leave no event.
        std::vector<StreamEvent> tail(events.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                      events.end());
        EXPECT_EQ(tail, c.tail) << c.what;
        // The second case's tail does not include the text, so this count is what shows there that
        // "ab" arrived, and arrived once.
        EXPECT_EQ(std::count(events.begin(), events.end(), StreamEvent(E::TextDelta{0, "ab"})), 1) << c.what;
    }
}

// The server sends one chunk and then goes quiet, so the one-second limit has to end the wait. The
// text received earlier stays in the items; the error comes after it, as the last one.
TEST(CompatStream, StallGivesStreamErrorAsLastItem) {
    ScriptedHttpServer server;
    ScriptedResponse silent =
        ScriptedResponse::sse(sse(chat_delta(json{{"content", "x"}})), {}, std::chrono::milliseconds(0));
    silent.stall_after = true;
    server.on("POST", "/chat/completions", silent);
    auto provider =
        OpenAiCompatProvider("groq", "Groq", server.base_url()).with_stall_limit(std::chrono::seconds(1));
    auto stream = provider.create_message_stream(simple_request("m"), tolm::base::CancellationToken::none());
    ASSERT_TRUE(stream);
    auto items = drain(**stream);
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back().has_value());
    EXPECT_EQ(items.back().error().display(),
              "[groq] Stream error: Stream stalled: no data received for 1s; aborting to avoid hanging");
    // Holds while REQUEST_TIMEOUT_SECS has its default value, since the default stall limit is
    // derived from that global.
    EXPECT_EQ(default_stall_limit(), std::chrono::seconds(600));
}

TEST(CompatStream, HugeRequestTimeoutSaturatesInsteadOfWrapping) {
    const auto longest = std::chrono::seconds(kMaxRequestTimeoutSecs);
    struct Case {
        std::uint64_t secs;
        std::chrono::seconds want;
    };
    // The first row is an ordinary value that must pass unchanged, the second the smallest one
    // above the cap. The remaining rows would turn small or negative if they were converted before
    // being limited.
    const Case cases[] = {
        {900, std::chrono::seconds(900)},
        {kMaxRequestTimeoutSecs + 1, longest},
        {18446744073709552ULL, longest},    // times 1000 wraps to 384
        {std::uint64_t{1} << 63, longest},  // negative as signed seconds
        {std::numeric_limits<std::uint64_t>::max(), longest},
    };
    for (const auto& c : cases) {
        // The client is fetched again after each store because a client keeps the limit it was
        // built with. Three separate readers of the global must agree on the same capped value.
        REQUEST_TIMEOUT_SECS.store(c.secs);
        EXPECT_EQ(provider_http_client().options().total_timeout, c.want) << c.secs;
        EXPECT_EQ(default_stall_limit(), c.want) << c.secs;
        EXPECT_EQ(ClientConfig::defaults().request_timeout, c.want) << c.secs;
    }
    // Reached even when a check above fails, since EXPECT does not leave the test as ASSERT would.
    REQUEST_TIMEOUT_SECS.store(kDefaultRequestTimeoutSecs);
}

TEST(CompatRequests, ErrorAnswers) {
    ScriptedHttpServer server;
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})");
    limited.headers.emplace_back("retry-after", "7");
    server.on("POST", "/chat/completions", limited);
    OpenAiCompatProvider provider("groq", "Groq", server.base_url());

    // An error status makes the call itself fail, so the caller gets no stream at all and can read
    // the retry delay from the error.
    auto stream = provider.create_message_stream(simple_request("m"), tolm::base::CancellationToken::none());
    ASSERT_FALSE(stream);
    const auto* rate = stream.error().get_if<ProviderError::RateLimited>();
    ASSERT_NE(rate, nullptr) << stream.error().display();
    EXPECT_EQ(rate->retry_after, std::chrono::seconds(7));

    // Registering the same route again replaces the earlier 429 answer for the next request.
    server.on("POST", "/chat/completions", ScriptedResponse::text(200, "<html>oops</html>", "text/html"));
    auto html = provider.create_message(simple_request("m"), tolm::base::CancellationToken::none());
    ASSERT_FALSE(html);
    const auto* other = html.error().get_if<ProviderError::Other>();
    ASSERT_NE(other, nullptr);
    // A success status does not make the answer valid: a body that is not JSON becomes an error
    // that keeps both the status and the whole body for diagnosis.
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, "<html>oops</html>");
    EXPECT_EQ(other->message.rfind("Failed to parse response JSON: ", 0), 0u);

    // A line break cannot be part of a header value, so the request fails in the client and the
    // server's count stays at the two earlier requests.
    auto bad_key = provider.with_api_key("k\r\nX-Evil: 1")
                       .create_message(simple_request("m"), tolm::base::CancellationToken::none());
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().get_if<ProviderError::Other>()->message.rfind("HTTP request failed: ", 0), 0u);
    EXPECT_EQ(server.request_count(), 2u);  // the bad header never left
}

TEST(CompatRequests, NonStreamingInTextCallsAndBody) {
    ScriptedHttpServer server;
    server.on(
        "POST", "/v1/chat/completions",
        ScriptedResponse::json(200, R"({"id":"x","choices":[{"finish_reason":"stop","message":{"content":)"
                                    R"("ok <|tool_call|>{\"name\":\"Ls\"}</|tool_call|>"}}]})"));
    // always_dsml stays off here, and the markup must still be read for the model deepseek-r1. The
    // default temperature applies because the request sets none.
    ProviderQuirks q;
    q.default_temperature = 0.55;
    auto provider =
        OpenAiCompatProvider("qwen", "Qwen", server.url("/v1")).with_quirks(q).with_header("X-A", "1");
    ProviderRequest request = simple_request("deepseek-r1");
    request.stop_sequences = {"END"};
    request.provider_options = json{{"reasoningEffort", "low"}};
    auto response = provider.create_message(request, tolm::base::CancellationToken::none());
    ASSERT_TRUE(response) << response.error().display();
    // As in the stream, an in-text call overrides the finish reason "stop". The text before the
    // markup remains a block of its own, with its trailing space.
    EXPECT_EQ(response->stop_reason, StopReason::tool_use());
    ASSERT_EQ(response->content.size(), 2u);
    EXPECT_EQ(response->content[0], ContentBlock::text("ok "));
    EXPECT_EQ(response->content[1].get_if<ContentBlock::ToolUse>()->name, "Ls");

    auto sent = server.requests().at(0);
    // Without a key the Authorization header is left out altogether, not sent with a bare
    // "Bearer".
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_NE(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("X-A"), "1");
    EXPECT_EQ(sent.body,
              R"({"max_tokens":100,"messages":[{"content":"你好","role":"user"}],"model":"deepseek-r1",)"
              R"("reasoning_effort":"low","stop":["END"],"stream":false,"temperature":0.55})");
}

// Feeds one history through different quirk sets. The user message holds a tool result and a text,
// which become two messages on the wire, so three messages give four, or five when a filler
// assistant turn is required between them.
TEST(CompatMessages, VendorQuirks) {
    ProviderRequest request;
    request.messages = {
        Message::assistant(
            {ContentBlock(ContentBlock::Thinking{"a", "s"}), ContentBlock(ContentBlock::Thinking{"b", ""}),
             ContentBlock(ContentBlock::ToolUse{"call_ab-12", "Read", json::object(), std::nullopt})}),
        Message{core::Role::User,
                std::vector<ContentBlock>{
                    ContentBlock(ContentBlock::ToolResult{"call_ab-12", std::string("r"), {}}),
                    ContentBlock::text("next")},
                {},
                {},
                {}},
        Message::assistant({ContentBlock(ContentBlock::Thinking{"only", ""}), ContentBlock::text("t")}),
    };

    ProviderQuirks mistral;
    mistral.tool_id_length = 9;
    mistral.alphanumeric_tool_ids = true;
    mistral.assistant_between_tool_and_user = true;
    auto m = OpenAiCompatProvider("mistral", "Mistral", "http://x").with_quirks(mistral);
    // The underscore goes first, then the id is cut to nine characters: toolu01ABCDEFGHIJK becomes
    // toolu01AB.
    EXPECT_EQ(m.scrub_tool_id("toolu_01ABCDEFGHIJK"), "toolu01AB");
    EXPECT_EQ(m.scrub_tool_id(""), "000000000");
    auto list = m.build_messages(request);
    ASSERT_EQ(list.size(), 5u);
    // call_ab-12 loses its two punctuation marks, leaving eight characters, and is padded with one
    // "0" to nine. The call and its result must be scrubbed alike, or the vendor could not match
    // them.
    EXPECT_EQ(list[0]["tool_calls"][0]["id"], "callab120");
    EXPECT_EQ(list[1]["tool_call_id"], "callab120");
    EXPECT_EQ(list[2], json({{"role", "assistant"}, {"content", "Done."}}));
    EXPECT_EQ(list[0]["content"], nullptr);

    // Letters and numbers in the Unicode sense, other numbers ("²", "½", "①") and letter numbers ("Ⅻ")
    // included; punctuation of any script goes.
    ProviderQuirks alnum_only;
    alnum_only.alphanumeric_tool_ids = true;
    EXPECT_EQ(
        OpenAiCompatProvider("x", "X", "http://x").with_quirks(alnum_only).scrub_tool_id("call_²½①Ⅻ-é中٣؟।"),
        "call²½①Ⅻé中٣");

    ProviderQuirks short_ids;
    short_ids.tool_id_length = 6;
    // The length rule works without the alphanumeric one: the underscore stays and two zeros fill
    // ab_c up to six.
    EXPECT_EQ(OpenAiCompatProvider("x", "X", "http://x").with_quirks(short_ids).scrub_tool_id("ab_c"),
              "ab_c00");

    auto ds = deepseek_like("http://x").build_messages(request);
    ASSERT_EQ(ds.size(), 4u);
    // Both thinking blocks of the tool turn are joined into one string. The last assistant message
    // also has thinking but no tool call, so it carries no reasoning_content.
    EXPECT_EQ(ds[0]["reasoning_content"], "ab");
    EXPECT_EQ(ds[0]["content"], "");
    EXPECT_FALSE(ds[3].contains("reasoning_content"));
    EXPECT_TRUE(deepseek_like("http://x").capabilities().supports_thinking);
    EXPECT_FALSE(m.capabilities().supports_thinking);
}

TEST(CompatProvider, BaseUrlRootsAndHealth) {
    ProviderQuirks ollama;
    ollama.local_server = true;
    ollama.ollama_native_base = "http://old";
    auto p = OpenAiCompatProvider("ollama", "Ollama", "http://old/v1").with_quirks(ollama);
    // The base URL is kept exactly as given, trailing slash included; the slash and "/v1" are
    // removed just for the native root.
    auto moved = p.with_base_url("http://localhost:11434/v1/");
    EXPECT_EQ(moved.base_url(), "http://localhost:11434/v1/");
    EXPECT_EQ(moved.quirks().ollama_native_base, "http://localhost:11434");
    EXPECT_EQ(p.with_base_url("http://h/v1/v1").quirks().ollama_native_base, "http://h");
    // A native root moves with the base when the quirk is already set; with_base_url does not
    // create one for a provider that had none.
    EXPECT_FALSE(
        OpenAiCompatProvider("a", "A", "u").with_base_url("http://h/v1").quirks().lm_studio_native_base);
    EXPECT_FALSE(OpenAiCompatProvider("a", "A", "u").with_api_key("k").with_api_key("").api_key());

    // The .invalid domain never resolves, so this answer must come from the missing key and not
    // from a request.
    auto cloud = OpenAiCompatProvider("groq", "Groq", "https://api.example.invalid/v1");
    EXPECT_EQ(cloud.health_check(tolm::base::CancellationToken::none()).value(),
              ProviderStatus::unavailable("No API key configured"));

    ScriptedHttpServer server;
    server.on("GET", "/api/tags", ScriptedResponse::json(200, "{}"));
    // The two routes disagree on purpose: the local provider is healthy because it asks /api/tags
    // under its native root, while the plain one asks /v1/models and reports the 401 as a status,
    // not as an error.
    server.on("GET", "/v1/models", ScriptedResponse::json(401, "{}"));
    auto local = p.with_base_url(server.url("/v1"));
    EXPECT_EQ(local.health_check(tolm::base::CancellationToken::none()).value(), ProviderStatus::healthy());
    auto plain = OpenAiCompatProvider("x", "X", server.url("/v1")).with_api_key("k");
    EXPECT_EQ(plain.health_check(tolm::base::CancellationToken::none()).value(),
              ProviderStatus::unavailable("models endpoint returned 401 Unauthorized"));
}

TEST(CompatProvider, ModelsRoute) {
    ScriptedHttpServer server;
    server.on(
        "GET", "/v1/models",
        ScriptedResponse::json(200, R"({"data":[{"id":"o3"},{"id":7},{"id":"gpt-5"},{"id":"llama"}]})"));
    auto models = OpenAiCompatProvider("x", "X", server.url("/v1/"))
                      .with_api_key("k")
                      .discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(models) << models.error().display();
    // Four entries give three models: the one whose id is the number 7 is skipped without failing
    // the list.
    ASSERT_EQ(models->size(), 3u);
    EXPECT_EQ((*models)[0],
              (ModelInfo{"o3", ProviderId{"x"}, "o3", 200000, 16384, std::nullopt, std::nullopt}));
    // The server sent no limits, so they are derived from the id; an id with no known family, such
    // as llama, gets 128000.
    EXPECT_EQ((*models)[1].context_window, 400000u);
    EXPECT_EQ((*models)[2].context_window, 128000u);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k");

    server.on("GET", "/v1/models", ScriptedResponse::text(200, "not json"));
    auto bad = OpenAiCompatProvider("x", "X", server.url("/v1"))
                   .discover_models(tolm::base::CancellationToken::none());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display().rfind("[x] Error 200: Failed to parse models JSON: ", 0), 0u);
    server.on("GET", "/v1/models", ScriptedResponse::json(200, R"({"object":"list"})"));
    // Valid JSON without a "data" list counts as an empty result, unlike the unparsable body
    // before it.
    EXPECT_TRUE(OpenAiCompatProvider("x", "X", server.url("/v1"))
                    .discover_models(tolm::base::CancellationToken::none())
                    ->empty());
}

}  // namespace
}  // namespace ostrel::api
