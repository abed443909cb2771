// Vendor streams through the conversation loop: each provider against a loopback server that answers in the
// vendor's own wire shape (frames, documents and event order as the vendor sends them), with the turn's
// usage reaching the cost tracker; and the direct path's next request after a reply cut inside a tool call.
#include <gtest/gtest.h>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/bedrock_provider.hpp"
#include "engine/api/bedrock_test_support.hpp"
#include "engine/api/codex_provider.hpp"
#include "engine/api/google_provider.hpp"
#include "engine/api/minimax_provider.hpp"
#include "engine/api/registry.hpp"
#include "engine/api/vendors_table.hpp"
#include "engine/core/cost.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::query {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::EventLog;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// $3 per million input tokens, $15 per million output tokens.
constexpr core::ModelPricing kPricing{3.0, 15.0, 0, 0};

// One run routed to `provider` (registered under its own id), with the Echo tool and a priced tracker.
struct VendorRun {
    // The provider's own id serves both as the registry key and as the configured provider name,
    // so the loop's lookup finds the one registered here and a test needs to name just the model.
    explicit VendorRun(api::SharedProvider provider, std::string model) {
        auto registry = std::make_shared<api::ProviderRegistry>();
        // The id has to be read before the move below, which leaves `provider` null.
        ctx.config.provider = provider->id().id;
        registry->register_provider(std::move(provider));
        config.provider_registry = std::move(registry);
        config.model = std::move(model);
        config.max_tokens = 1000;
        // Millisecond waits keep a retried attempt from slowing the test; with the default waits a
        // test that passes through a retry would sit out the real backoff.
        config.retry.base_delay = 1ms;
        config.retry.max_delay = 5ms;
        config.retry.max_retries = 2;
        ctx.working_dir = std::filesystem::temp_directory_path();
        ctx.session_id = "vendor-session";
        tools.push_back(test::echo_tool());
    }
    QueryOutcome run() {
        // The sender is moved into the loop, so an instance is good for one run. `history` is
        // passed as a member and grows during the run, which lets a test read afterwards what the
        // loop appended.
        return run_query_loop(client, history, tools, ctx, config, cost, std::move(log.sender),
                              tolm::base::CancellationToken());
    }
    // What the tracker's price table makes of the counts.
    double expected_cost() const {
        // Prices are per million tokens, hence the division. In the Bedrock test 290 input and
        // 1030 output tokens give (290 * 3 + 1030 * 15) / 1e6 = 0.01632 dollars. The counts come
        // from the tracker itself, so this checks the pricing alone; each test must compare the
        // counts with literal numbers as well.
        return (static_cast<double>(cost->input_tokens()) * kPricing.input +
                static_cast<double>(cost->output_tokens()) * kPricing.output) /
               1e6;
    }

    // The loop takes a client even when the run is routed. The requests that the tests count reach
    // the scripted server through the provider, so this client points elsewhere and has an empty
    // key.
    api::AnthropicClient client = test::no_retry_client("http://127.0.0.1:9", "");
    tools::ToolList tools;
    tools::ToolContext ctx;
    QueryConfig config;
    // Held here as well as handed to the loop, so the totals can still be read once the run is
    // over.
    std::shared_ptr<core::CostTracker> cost = std::make_shared<core::CostTracker>(kPricing);
    std::vector<core::Message> history{core::Message::user("please")};
    EventLog log;
};

// One run on the direct path (the Messages API at `base_url`), with short retry waits.
struct DirectRun {
    // No provider name and no registry are set, which is what sends the run through `client`.
    // Tools start out empty; a test whose reply calls one has to add it before run().
    DirectRun(const std::string& base_url, std::string prompt)
        : client(test::no_retry_client(base_url, "test-key")),
          history{core::Message::user(std::move(prompt))} {
        config.model = "test-model";
        config.max_tokens = 1000;
        config.retry.base_delay = 1ms;
        config.retry.max_delay = 5ms;
    }
    QueryOutcome run() {
        // The null tracker means that usage is not added up on this path, so tests built on this
        // struct check events, messages and requests but no cost. As above, the moved sender
        // allows a single run.
        return run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                              tolm::base::CancellationToken());
    }

    api::AnthropicClient client;
    std::vector<core::Message> history;
    tools::ToolList tools;
    tools::ToolContext ctx;
    QueryConfig config;
    EventLog log;
};

// The answers of a server, one per request in order; the last repeats.
ScriptedResponse nth(const std::vector<ScriptedResponse>& answers, std::size_t& served) {
    // With two answers, requests 1, 2 and 3 get indexes 0, 1 and 1. `answers` must not be empty,
    // since size() - 1 would wrap around and the index would fall outside the vector. The counter
    // belongs to the caller and keeps rising past the last answer, so it carries the position from
    // one request to the next.
    const std::size_t i = std::min(served++, answers.size() - 1);
    return answers[i];
}

// Keeps turn ends, tool starts and retries in the order they were logged and drops the rest, such
// as streamed text. Because retries are kept, comparing the whole list with one that has no
// "Retry:" line also proves that no attempt was repeated.
std::vector<std::string> turn_lines(const std::vector<QueryEvent>& events) {
    std::vector<std::string> out;
    for (const auto& line : test::outline(events))
        if (line.starts_with("Turn:") || line.starts_with("ToolStart:") || line.starts_with("Retry:"))
            out.push_back(line);
    return out;
}

// One server-sent event as the Responses API and the Messages API write it: the name, then the data that
// repeats it as "type".
std::string named_event(const std::string& type, json data) {
    // Set here so that callers leave "type" out of their data and the two names cannot differ. An
    // empty object for "ping" becomes the data {"type":"ping"}.
    data["type"] = type;
    return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// ---- Amazon Bedrock: event-stream frames, usage in the metadata frame after messageStop ----

std::string bedrock_frames(const std::vector<std::pair<std::string, json>>& events) {
    // The frames are binary and may hold zero bytes, so they are joined as std::string and must
    // not pass through a C string on the way.
    std::string out;
    for (const auto& [type, payload] : events)
        out += api::test::event_frame(type, payload);
    return out;
}

// The cuts need to ascend, so `frames` has to be longer than 139 bytes for size() - 9 to lie past
// 130. The first cut, after 7 bytes, falls inside the 12-byte prelude that opens an event-stream
// frame, so a decoder that reads the lengths before the prelude is complete would fail here.
ScriptedResponse bedrock_answer(const std::string& frames) {
    // Cut inside frames, as the body arrives in TLS records of its own size.
    auto response =
        ScriptedResponse::chunks(tolm::testing::split_at(frames, {7, 130, frames.size() - 9}, 1ms));
    // A Converse stream is sent under this media type, not as server-sent events.
    response.content_type = "application/vnd.amazon.eventstream";
    return response;
}

TEST(VendorLoopTest, BedrockTurnsCountTheUsageOfTheMetadataFrameAfterTheStop) {
    // The server presents a certificate from this authority, and the provider below is given the
    // authority's file; without it the TLS handshake would be refused.
    tolm::testing::TestCa ca;
    ScriptedHttpServer server{ca};
    // The text block has no contentBlockStart, so it has to be opened by its first delta. The tool
    // input comes in two pieces, {"text": and "hi"}, neither of which is valid JSON alone; they
    // can be parsed only once joined, when the block stops.
    const std::string tool_turn = bedrock_frames({
        {"messageStart", {{"role", "assistant"}}},
        {"contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Let me echo."}}}}},
        {"contentBlockStop", {{"contentBlockIndex", 0}}},
        {"contentBlockStart",
         {{"contentBlockIndex", 1},
          {"start", {{"toolUse", {{"toolUseId", "tooluse_1"}, {"name", "Echo"}}}}}}},
        {"contentBlockDelta",
         {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"text\":"}}}}}}},
        {"contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "\"hi\"}"}}}}}}},
        {"contentBlockStop", {{"contentBlockIndex", 1}}},
        {"messageStop", {{"stopReason", "tool_use"}}},
        {"metadata",
         {{"usage", {{"inputTokens", 120}, {"outputTokens", 30}, {"totalTokens", 150}}},
          {"metrics", {{"latencyMs", 412}}}}},
    });
    // The output count equals the run's max_tokens of 1000, in keeping with the stop reason. There
    // is no tool call in this reply, so nothing is left to run after it.
    const std::string cut_turn = bedrock_frames({
        {"messageStart", {{"role", "assistant"}}},
        {"contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "echoed: hi, and then"}}}}},
        {"contentBlockStop", {{"contentBlockIndex", 0}}},
        {"messageStop", {{"stopReason", "max_tokens"}}},
        {"metadata",
         {{"usage", {{"inputTokens", 170}, {"outputTokens", 1000}, {"totalTokens", 1170}}},
          {"metrics", {{"latencyMs", 950}}}}},
    });
    // The handler holds this counter and the answers by reference, so both have to stay in scope
    // until the run has ended.
    std::size_t served = 0;
    const std::vector<ScriptedResponse> answers = {bedrock_answer(tool_turn), bedrock_answer(cut_turn)};
    // Any path is accepted here, so a wrongly built URL still gets an answer and shows up in the
    // comparison of the recorded target further down instead of as a failed request.
    server.on("POST", "*", [&](const RecordedRequest&) { return nth(answers, served); });

    VendorRun r(std::make_shared<api::BedrockProvider>(
                    api::BedrockCredentials{std::nullopt, std::nullopt, std::nullopt, "bedrock-token"},
                    "us-west-2", server.base_url(), ca.ca_file().string()),
                "mistral.mistral-large-2407-v1:0");
    auto outcome = r.run();
    // The second answer was cut at the output limit: the run ends as cut.
    ASSERT_TRUE(outcome.is<QueryOutcome::MaxTokens>());
    // One request for the tool call and one that carries its result. A repeated attempt would
    // raise the count.
    ASSERT_EQ(server.request_count(), 2u);
    // The colon in the model id is percent-encoded as %3A because the id is a path segment, while
    // dots and hyphens stay as they are.
    EXPECT_EQ(server.requests()[0].target, "/model/mistral.mistral-large-2407-v1%3A0/converse-stream");
    // The usage-only delta of the metadata frame leaves the stop reason of messageStop in place.
    EXPECT_EQ(turn_lines(r.log.all()), (std::vector<std::string>{"ToolStart:Echo", "Turn:2:max_tokens"}));
    // 120 from the first reply plus 170 from the second. Both numbers come in after messageStop,
    // so a reader that stops at that frame would leave the tracker at zero.
    EXPECT_EQ(r.cost->input_tokens(), 290u);
    EXPECT_EQ(r.cost->output_tokens(), 1030u);
    // Guards the next check: with no usage recorded, the cost and the expected cost would both be
    // zero and would compare equal.
    EXPECT_GT(r.cost->total_cost_usd(), 0.0);
    EXPECT_DOUBLE_EQ(r.cost->total_cost_usd(), r.expected_cost());
}

// ---- Codex: a stream cut by the output limit ends with response.incomplete ----

TEST(VendorLoopTest, CodexIncompleteResponseEndsTheTurnAtTheOutputLimitWithoutARetry) {
    // Clears the catalog before the run, so that what an earlier test in the same process left
    // there cannot affect this one.
    api::reset_codex_catalog_for_tests();
    tolm::testing::TestCa ca;
    ScriptedHttpServer server{ca};
    // The fields shared by the opening and the closing events. The two copies below differ in
    // status, and only the closing one gets the reason and the usage.
    const json response = {{"id", "resp_7"}, {"object", "response"}, {"model", "gpt-5.5"}};
    json incomplete = response;
    incomplete["status"] = "incomplete";
    incomplete["incomplete_details"] = {{"reason", "max_output_tokens"}};
    // The 200 reasoning tokens are part of the 1000 output tokens, as the total of 800 + 1000 =
    // 1800 shows. Adding them again would make the expected output count 1200.
    incomplete["usage"] = {{"input_tokens", 800},
                           {"input_tokens_details", {{"cached_tokens", 0}}},
                           {"output_tokens", 1000},
                           {"output_tokens_details", {{"reasoning_tokens", 200}}},
                           {"total_tokens", 1800}};
    json created = response;
    created["status"] = "in_progress";
    const json message_item = {
        {"id", "msg_7"}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}};
    // The finished item repeats the id of the added one and is itself marked incomplete, which
    // must not be taken for a failure of the stream.
    json done_item = message_item;
    done_item["status"] = "incomplete";
    // The stream ends at response.incomplete, with neither a response.completed nor a [DONE] after
    // it. A reader that waits for either would see a broken stream and try again.
    const std::string body =
        named_event("response.created", {{"sequence_number", 0}, {"response", created}}) +
        named_event("response.in_progress", {{"sequence_number", 1}, {"response", created}}) +
        named_event("response.output_item.added",
                    {{"sequence_number", 2}, {"output_index", 0}, {"item", message_item}}) +
        named_event("response.content_part.added", {{"sequence_number", 3},
                                                    {"item_id", "msg_7"},
                                                    {"output_index", 0},
                                                    {"content_index", 0},
                                                    {"part", {{"type", "output_text"}, {"text", ""}}}}) +
        named_event("response.output_text.delta", {{"sequence_number", 4},
                                                   {"item_id", "msg_7"},
                                                   {"output_index", 0},
                                                   {"content_index", 0},
                                                   {"delta", "A long answer that"}}) +
        named_event("response.output_item.done",
                    {{"sequence_number", 5}, {"output_index", 0}, {"item", done_item}}) +
        named_event("response.incomplete", {{"sequence_number", 6}, {"response", incomplete}});
    server.on("POST", "/backend-api/codex/responses", ScriptedResponse::sse(body, {101, 600}, 1ms));

    core::CodexTokens tokens;
    tokens.access_token = "codex-access";
    tokens.account_id = "acct";
    // The server's certificate comes from the test authority, so the HTTP client has to be told to
    // accept it.
    tolm::base::HttpClientOptions options;
    options.ca_file = ca.ca_file().string();
    // Both endpoints point at the scripted server, so a token refresh would go there too and not
    // to the real service. Only the first has an answer set up.
    VendorRun r(
        std::make_shared<api::CodexProvider>(
            api::CodexProvider(tokens)
                .with_endpoints(server.url("/backend-api/codex/responses"), server.url("/oauth/token"))
                .with_client_options(options)),
        "gpt-5.5");
    auto outcome = r.run();
    // Placed ahead of the first ASSERT, because a failed ASSERT returns from the test and would
    // otherwise leave the catalog as this run filled it for the tests that follow.
    api::reset_codex_catalog_for_tests();
    // Has to be an ASSERT: get_if gives a null pointer for another outcome, and the next line
    // dereferences it.
    ASSERT_TRUE(outcome.is<QueryOutcome::MaxTokens>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::MaxTokens>()->message.get_all_text(), "A long answer that");
    // Only requests to the responses path are counted, each comparison adding 0 or 1, so a request
    // to some other path would not be mistaken for a retry.
    std::size_t sent = 0;
    for (const auto& request : server.requests())
        sent += request.path == "/backend-api/codex/responses";
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(turn_lines(r.log.all()), (std::vector<std::string>{"Turn:1:max_tokens"}));
    EXPECT_EQ(r.cost->input_tokens(), 800u);
    EXPECT_EQ(r.cost->output_tokens(), 1000u);
    // 800 * 3 + 1000 * 15 = 17400, so 0.0174 dollars.
    EXPECT_DOUBLE_EQ(r.cost->total_cost_usd(), r.expected_cost());
}

// ---- Gemini: whole functionCall parts, each in a document of its own, and thought parts ----

std::string gemini_document(const json& parts, std::optional<std::string> finish, json usage) {
    // finishReason is left out altogether when `finish` is empty, as in the documents before a
    // reply's last one; it is not written as null.
    json candidate = {{"content", {{"role", "model"}, {"parts", parts}}}, {"index", 0}};
    if (finish)
        candidate["finishReason"] = *finish;
    // The list is built with json::array because a braced list of pairs that each start with a
    // string turns into an object, and one around a single value may not make a list at all. The
    // callers build `parts` in the same way.
    const json document = {{"candidates", json::array({candidate})},
                           {"usageMetadata", std::move(usage)},
                           {"modelVersion", "gemini-2.5-flash"},
                           {"responseId", "resp-g"}};
    // Events end in CRLF pairs here, unlike the bare newlines of named_event, so the reader's line
    // splitting is tried with both endings.
    return "data: " + document.dump() + "\r\n\r\n";
}

// The counts are running totals for the reply so far, not amounts to add. The candidates count is
// missing, not zero, while only a thought has been sent; the total treats it as 0, so the first
// document says 90 + 0 + 40 = 130 and the third 90 + 12 + 40 = 142.
json gemini_usage(int prompt, std::optional<int> candidates, int thoughts) {
    json usage = {{"promptTokenCount", prompt}, {"thoughtsTokenCount", thoughts}};
    if (candidates)
        usage["candidatesTokenCount"] = *candidates;
    usage["totalTokenCount"] = prompt + candidates.value_or(0) + thoughts;
    return usage;
}

TEST(VendorLoopTest, GeminiCallsInSeparateDocumentsAreSeparateCallsAndThoughtsAreThinking) {
    tolm::testing::TestCa ca;
    ScriptedHttpServer server{ca};
    // The two calls have the same name and no id, so nothing but their separate parts tells them
    // apart; merging by name would glue their arguments together. The reply finishes with "STOP"
    // and not with a reason that speaks of tools, so the loop has to go on because calls are
    // present.
    const std::string calls =
        gemini_document(json::array({{{"text", "**Planning** I should echo twice."}, {"thought", true}}}),
                        std::nullopt, gemini_usage(90, std::nullopt, 40)) +
        gemini_document(json::array({{{"functionCall", {{"name", "Echo"}, {"args", {{"text", "one"}}}}},
                                      {"thoughtSignature", "c2lnbmF0dXJl"}}}),
                        std::nullopt, gemini_usage(90, 6, 40)) +
        gemini_document(json::array({{{"functionCall", {{"name", "Echo"}, {"args", {{"text", "two"}}}}}}}),
                        "STOP", gemini_usage(90, 12, 40));
    // The final text is split over two documents, and the expected "Both echoed." needs them
    // joined without a separator.
    const std::string answer =
        gemini_document(json::array({{{"text", "Both echoed"}}}), std::nullopt, gemini_usage(140, 2, 0)) +
        gemini_document(json::array({{{"text", "."}}}), "STOP", gemini_usage(140, 3, 0));
    std::size_t served = 0;
    const std::vector<ScriptedResponse> answers = {ScriptedResponse::sse(calls, {50, 400}, 1ms),
                                                   ScriptedResponse::sse(answer, {}, 0ms)};
    // Both turns post to this same path, so the answer is picked by request count.
    server.on("POST", "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
              [&](const RecordedRequest&) { return nth(answers, served); });

    VendorRun r(std::make_shared<api::GoogleProvider>("gemini-key", server.base_url(), ca.ca_file().string()),
                "gemini-2.5-flash");
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "Both echoed.");

    // Two calls, each with its own whole input, run in order.
    std::vector<std::string> ends;
    // Id, output and error flag are folded into one string per call, so a single comparison covers
    // the pairing of results with calls, their order and their number.
    for (const auto& e : r.log.all())
        if (const auto* end = e.get_if<QueryEvent::ToolEnd>())
            ends.push_back(end->tool_use_id + " " + end->result + (end->is_error ? " (error)" : ""));
    // The documents carry no call ids, so these are derived from the tool's name, with a suffix on
    // the repeat. They have to differ, since a result is matched to its call by id.
    EXPECT_EQ(ends, (std::vector<std::string>{"call_Echo echo: one", "call_Echo_2 echo: two"}));

    // The first reply holds the thought as thinking, not as answer text, then both calls.
    ASSERT_EQ(r.history.size(), 4u);
    // The four messages are the prompt, the first reply, the results and the final answer, which
    // puts the first reply at index 1. The blocks are kept in a local because the pointers taken
    // below point into it.
    const auto blocks = r.history[1].content_blocks();
    ASSERT_EQ(blocks.size(), 3u);
    const auto* thought = blocks[0].get_if<core::ContentBlock::Thinking>();
    ASSERT_NE(thought, nullptr);
    EXPECT_EQ(thought->thinking, "**Planning** I should echo twice.");
    // Empty because the thought is not counted as text and the calls contribute none.
    EXPECT_EQ(r.history[1].get_all_text(), "");
    const auto* first = blocks[1].get_if<core::ContentBlock::ToolUse>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->input, (json{{"text", "one"}}));
    // The signature came on the same part as this call and has to stay with it, unchanged.
    EXPECT_EQ(first->thought_signature, std::optional<std::string>("c2lnbmF0dXJl"));
    const auto* second = blocks[2].get_if<core::ContentBlock::ToolUse>();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->input, (json{{"text", "two"}}));

    // The second request answers both calls by name.
    ASSERT_EQ(server.request_count(), 2u);
    // Results go back as the last entry of "contents", one part per call in the order of the
    // calls. `results` is a reference into `sent`, so the parsed document has to stay alive beside
    // it.
    const json sent = json::parse(server.requests()[1].body);
    const json& results = sent["contents"].back()["parts"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["functionResponse"]["response"]["content"], "echo: one");
    EXPECT_EQ(results[1]["functionResponse"]["response"]["content"], "echo: two");

    // The last usage of each reply counts: 90 + 140 = 230 here and 12 + 3 = 15 below. Adding up
    // every document would give 550 and 23.
    EXPECT_EQ(r.cost->input_tokens(), 230u);
    EXPECT_EQ(r.cost->output_tokens(), 15u);
    EXPECT_DOUBLE_EQ(r.cost->total_cost_usd(), r.expected_cost());
}

// ---- MiniMax: message_delta's usage at the event's top level, output_tokens alone ----

TEST(VendorLoopTest, MinimaxTurnsCountTheOutputTokensOfTheTopLevelUsage) {
    // Plain HTTP this time, so there is no test authority and the provider gets no certificate
    // file.
    ScriptedHttpServer server;
    // The input count is given once, in message_start. The usage in message_delta sits beside
    // "delta", not inside it, and names output_tokens alone, so it may replace the output count
    // but must leave the input count standing.
    const std::string body =
        named_event("message_start", {{"message",
                                       {{"id", "msg_mm"},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", "MiniMax-M2"},
                                        {"content", json::array()},
                                        {"stop_reason", nullptr},
                                        {"usage", {{"input_tokens", 64}, {"output_tokens", 0}}}}}}) +
        named_event("ping", json::object()) +
        named_event("content_block_start",
                    {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
        named_event("content_block_delta",
                    {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hello there"}}}}) +
        named_event("content_block_stop", {{"index", 0}}) +
        named_event("message_delta", {{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                      {"usage", {{"output_tokens", 21}}}}) +
        named_event("message_stop", json::object());
    server.on("POST", "/anthropic/v1/messages", ScriptedResponse::sse(body, {77}, 1ms));

    // The base URL ends at /anthropic and the provider adds /v1/messages, which together make the
    // path answered above.
    VendorRun r(std::make_shared<api::MinimaxProvider>(
                    api::MinimaxProvider("mm-key").with_base_url(server.url("/anthropic"))),
                "MiniMax-M2");
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "Hello there");
    // Still 64 after the later usage that has no input count; treating the absent field as zero
    // would lose it.
    EXPECT_EQ(r.cost->input_tokens(), 64u);
    // Replaces the 0 that message_start reported.
    EXPECT_EQ(r.cost->output_tokens(), 21u);
    EXPECT_DOUBLE_EQ(r.cost->total_cost_usd(), r.expected_cost());
}

// ---- Moonshot: the usage inside the choice of the last chunk ----

// One Chat Completions chunk as Moonshot writes it.
std::string moonshot_chunk(json choice) {
    // Filled in here, so callers pass the delta and the finish reason, and for the last chunk the
    // usage, which therefore lands inside the choice and not at the top level of the chunk.
    choice["index"] = 0;
    return "data: " +
           json{{"id", "chatcmpl-m"},
                {"object", "chat.completion.chunk"},
                {"created", 1765000000},
                {"model", "kimi-k2-0905-preview"},
                {"choices", json::array({std::move(choice)})}}
               .dump() +
           "\n\n";
}

TEST(VendorLoopTest, MoonshotUsageInsideTheChoiceReachesTheContextEstimate) {
    // The tool call below comes in two chunks: the first has the id and name with empty arguments,
    // the second just the index and the arguments. The index is what ties them together.
    ScriptedHttpServer server;
    // The first reply calls a tool over a context that nearly fills the model's window (100000 tokens).
    const std::string tool_turn =
        moonshot_chunk({{"delta", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", nullptr}}) +
        moonshot_chunk(
            {{"delta",
              {{"tool_calls", json::array({{{"index", 0},
                                            {"id", "Echo:0"},
                                            {"type", "function"},
                                            {"function", {{"name", "Echo"}, {"arguments", ""}}}}})}}},
             {"finish_reason", nullptr}}) +
        moonshot_chunk(
            {{"delta",
              {{"tool_calls",
                json::array({{{"index", 0}, {"function", {{"arguments", "{\"text\":\"hi\"}"}}}}})}}},
             {"finish_reason", nullptr}}) +
        moonshot_chunk(
            {{"delta", json::object()},
             {"finish_reason", "tool_calls"},
             {"usage", {{"prompt_tokens", 96000}, {"completion_tokens", 20}, {"total_tokens", 96020}}}}) +
        "data: [DONE]\n\n";
    const std::string answer =
        moonshot_chunk(
            {{"delta", {{"role", "assistant"}, {"content", "done"}}}, {"finish_reason", nullptr}}) +
        moonshot_chunk(
            {{"delta", json::object()},
             {"finish_reason", "stop"},
             {"usage", {{"prompt_tokens", 96030}, {"completion_tokens", 1}, {"total_tokens", 96031}}}}) +
        "data: [DONE]\n\n";
    std::size_t served = 0;
    const std::vector<ScriptedResponse> answers = {ScriptedResponse::sse(tool_turn, {50, 300}, 1ms),
                                                   ScriptedResponse::sse(answer, {40}, 1ms)};
    server.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) { return nth(answers, served); });

    VendorRun r(std::make_shared<api::OpenAiCompatProvider>(
                    api::vendors::moonshot().with_api_key("sk-moon").with_base_url(server.url("/v1"))),
                "kimi-k2-0905-preview");
    // The history is not to be compacted at this fill level, so the second request is the plain
    // continuation and the second scripted answer belongs to it.
    r.config.auto_compact = false;
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    // Both replies put their usage in the choice, so a reader that looks only at the top level of
    // the chunk would record nothing.
    EXPECT_EQ(r.cost->input_tokens(), 96000u + 96030u);
    // Before the second request the estimate starts from the first reply's usage: the window is full.
    std::vector<std::string> lines;
    for (const auto& line : test::outline(r.log.all()))
        if (line.starts_with("ContextWarning") || line.starts_with("ToolStart:"))
            lines.push_back(line);
    // Exactly one warning, and after the tool ran: the first request holds little more than a
    // short prompt, and no further request follows the second reply.
    EXPECT_EQ(lines, (std::vector<std::string>{"ToolStart:Echo", "ContextWarning"}));
    // A local copy, because the warning pointer below points into an element of it.
    const auto events = r.log.all();
    // With no warning in the log this loop would check nothing; the list comparison above makes
    // sure there is one.
    for (const auto& e : events)
        if (const auto* warning = e.get_if<QueryEvent::ContextWarning>()) {
            EXPECT_EQ(warning->level, 2);
            // A lower bound, since 96000 of 100000 is 0.96 and the reply's own tokens and the tool
            // result may add to it; with the 20 completion tokens it is already 0.9602.
            EXPECT_GE(warning->ratio, 0.96);
        }
}

// ---- a retried attempt's streamed text ----

// The retry of an attempt that streamed part of its answer says what it streamed, on the direct path
// (Anthropic's error event) and on a provider route (a Chat Completions stream cut short).
TEST(VendorLoopTest, TheRetryOfAnAttemptThatStreamedPartOfItsAnswerDeclaresThatTextVoid) {
    // The thinking block is complete and the text block still open when the error comes, so the
    // attempt leaves both kinds of output to be declared void. The failure arrives as an event
    // inside a stream that had started well.
    const std::string anthropic_failed =
        named_event("message_start", {{"message",
                                       {{"id", "msg_1"},
                                        {"model", "test-model"},
                                        {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}}) +
        named_event("content_block_start",
                    {{"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}) +
        named_event("content_block_delta",
                    {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Hmm."}}}}) +
        named_event("content_block_delta",
                    {{"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}}) +
        named_event("content_block_stop", {{"index", 0}}) +
        named_event("content_block_start",
                    {{"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
        named_event("content_block_delta",
                    {{"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "The answer"}}}}) +
        named_event("error", {{"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
    // One content chunk and then the end of the body, with no finish_reason and no [DONE]. Their
    // absence is the only sign that the reply was cut.
    const std::string chat_failed =
        "data: " +
        json{{"id", "c1"},
             {"model", "m"},
             {"choices", json::array({{{"index", 0}, {"delta", {{"content", "The answer"}}}}})}}
            .dump() +
        "\n\n";
    // The whole reply has both of the things the cut one lacks: a chunk with a finish reason and
    // the closing [DONE].
    const std::string chat_whole =
        "data: " +
        json{{"id", "c1"},
             {"model", "m"},
             {"choices", json::array({{{"index", 0}, {"delta", {{"content", "42"}}}}})}}
            .dump() +
        "\n\ndata: " +
        json{{"id", "c1"},
             {"model", "m"},
             {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}}
            .dump() +
        "\n\ndata: [DONE]\n\n";
    // `route` chooses between the provider route and the direct path; `thinking` is the thinking
    // text that the retry event is expected to give up.
    struct Case {
        const char* name;
        bool route;
        std::string failed;
        std::string whole;
        std::string thinking;
    };
    // The route expects no discarded thinking because its failed stream sent content alone.
    const Case cases[] = {
        {"direct", false, anthropic_failed, test::anthropic_answer(test::text_answer("42")), "Hmm."},
        {"route", true, chat_failed, chat_whole, ""},
    };
    // Each case gets a server and a counter of its own, so its first request meets the failed
    // stream whatever the case before did.
    for (const auto& c : cases) {
        // Names the case in a failure message, since both share the checks below. A failed ASSERT
        // leaves the whole test, not just the current case.
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        std::size_t served = 0;
        const std::vector<ScriptedResponse> answers = {ScriptedResponse::sse(c.failed, {60}, 1ms),
                                                       ScriptedResponse::sse(c.whole, {30}, 1ms)};
        server.on("POST", "*", [&](const RecordedRequest&) { return nth(answers, served); });
        // Declared outside the branches because the run objects end with their branch, while the
        // checks that follow need the outcome and the events.
        QueryOutcome outcome;
        std::vector<QueryEvent> events;
        if (c.route) {
            VendorRun r(std::make_shared<api::OpenAiCompatProvider>(
                            api::OpenAiCompatProvider("compat", "Compat", server.url("/v1"))),
                        "m");
            outcome = r.run();
            events = r.log.all();
        } else {
            DirectRun r(server.base_url(), "what is it?");
            outcome = r.run();
            events = r.log.all();
        }
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
        // The text of the second attempt alone. Had the first attempt's text been kept, this would
        // read "The answer42".
        EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "42");
        // The pointers refer to elements of `events`, which must not be changed while they are in
        // use.
        std::vector<const QueryEvent::RetryScheduled*> retries;
        for (const auto& e : events)
            if (const auto* retry = e.get_if<QueryEvent::RetryScheduled>())
                retries.push_back(retry);
        // One failure, one retry; a second event would mean that the whole reply had been rejected
        // too.
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_EQ(retries[0]->discarded.text, "The answer");
        EXPECT_EQ(retries[0]->discarded.thinking, c.thinking);
    }
}

// ---- the direct path: a reply cut at max_tokens inside a tool call ----

// What the Messages API checks of a history: the user message after tool calls opens with a result for each
// of them. A request that fails the check gets the API's 400.
std::optional<std::string> messages_api_refusal(const json& body) {
    // Each message is checked against the one after it, so calls in the last message pass, having
    // no successor. Writing i + 1 < size() also copes with an empty list, where size() - 1 would
    // wrap around.
    const json& messages = body["messages"];
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        // Collected afresh for each message and in block order. Content may be a plain string as
        // well as a list, and a string cannot hold calls.
        std::vector<std::string> ids;
        if (messages[i]["role"] == "assistant" && messages[i]["content"].is_array())
            for (const auto& block : messages[i]["content"])
                if (block["type"] == "tool_use")
                    ids.push_back(block["id"]);
        if (ids.empty())
            continue;
        // With n calls, the first n blocks have to be results. For one call, [text, tool_result]
        // is refused at k = 0 and [tool_result, text] passes. The array and size tests come first
        // so that a string or a short list is refused without being indexed. Only block types are
        // compared here; the test checks the id itself.
        const json& next = messages[i + 1]["content"];
        for (std::size_t k = 0; k < ids.size(); ++k)
            if (!next.is_array() || k >= next.size() || next[k]["type"] != "tool_result")
                return "messages." + std::to_string(i + 1) +
                       ": `tool_use` ids were found without `tool_result` blocks immediately after: " +
                       ids[k] +
                       ". Each `tool_use` block must have a corresponding `tool_result` block in the next "
                       "message, and the `tool_result` blocks must come first.";
    }
    return std::nullopt;
}

TEST(VendorLoopTest, AReplyCutInsideAToolCallIsContinuedWithItsResultFirst) {
    ScriptedHttpServer server;
    // The tool input stops in the middle of a string, so it can never be parsed, yet the block is
    // closed in the normal way and max_tokens is given as the stop reason. The call therefore has
    // an id that needs a result although it cannot be run as sent.
    const std::string cut =
        named_event("message_start", {{"message",
                                       {{"id", "msg_cut"},
                                        {"model", "test-model"},
                                        {"usage", {{"input_tokens", 40}, {"output_tokens", 1}}}}}}) +
        named_event("content_block_start",
                    {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
        named_event("content_block_delta",
                    {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Writing it:"}}}}) +
        named_event("content_block_stop", {{"index", 0}}) +
        named_event(
            "content_block_start",
            {{"index", 1},
             {"content_block",
              {{"type", "tool_use"}, {"id", "toolu_cut"}, {"name", "Echo"}, {"input", json::object()}}}}) +
        named_event(
            "content_block_delta",
            {{"index", 1},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"text\": \"a very long"}}}}) +
        named_event("content_block_stop", {{"index", 1}}) +
        named_event("message_delta",
                    {{"delta", {{"stop_reason", "max_tokens"}}}, {"usage", {{"output_tokens", 1000}}}}) +
        named_event("message_stop", json::object());
    std::size_t served = 0;
    // The first request gets the cut stream. Later ones are judged as the API would judge them, so
    // a continuation without the result gets a 400 and the run does not end with "done".
    server.on("POST", "/v1/messages", [&](const RecordedRequest& request) {
        if (served++ == 0)
            return ScriptedResponse::text(200, cut, "text/event-stream");
        if (auto refusal = messages_api_refusal(json::parse(request.body)))
            return ScriptedResponse::json(
                400,
                json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", *refusal}}}}
                    .dump());
        return ScriptedResponse::text(200, test::anthropic_answer(test::text_answer("done")),
                                      "text/event-stream");
    });

    DirectRun r(server.base_url(), "write a long file");
    // Added before the run, so that the tool named in the cut reply is one the loop knows.
    r.tools.push_back(test::echo_tool());
    // On this path the reply cut at the limit does not end the run, unlike in the Bedrock and
    // Codex tests: the loop sends a continuation and the second reply ends the turn.
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>())
        << (outcome.is<QueryOutcome::Error>() ? outcome.get_if<QueryOutcome::Error>()->error.display() : "");
    ASSERT_EQ(server.request_count(), 2u);
    const json second = json::parse(server.requests()[1].body);
    // Index 0 is the prompt and 1 the cut reply, so 2 is the message the loop made up to go on.
    const json& continuation = second["messages"][2];
    EXPECT_EQ(continuation["role"], "user");
    ASSERT_EQ(continuation["content"].size(), 2u);
    EXPECT_EQ(continuation["content"][0]["type"], "tool_result");
    // Must be the id of the cut call, which the scripted check does not compare.
    EXPECT_EQ(continuation["content"][0]["tool_use_id"], "toolu_cut");
    EXPECT_EQ(continuation["content"][1]["type"], "text");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the wording free to change.
    EXPECT_EQ(continuation["content"][1]["text"].get<std::string>().rfind("Output token limit hit.", 0), 0u);
}

}  // namespace
}  // namespace ostrel::query
