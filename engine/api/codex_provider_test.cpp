/*
 * Checks the Codex stream decoder, response parser, token and header rules, request bodies and
 * whole provider calls over loopback HTTPS. Stream items are rendered as short text lines, so a
 * run of events compares with a plain list of strings; the decoder tests feed raw bytes, while the
 * server tests send the same bodies over the wire. The live model catalogue is shared by the whole
 * process, so tests that depend on it reset it before and after. The server tests also share the
 * stored tokens of a temporary home, and one of them drives a second process through marker files,
 * which makes the order of its steps matter.
 */
#include "engine/api/codex_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/provider_test_support.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "engine/core/oauth_config.hpp"
#include "testing/helper_process.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using core::test::unsigned_jwt;
using tolm::base::CancellationToken;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// Token expiry claims count wall-clock seconds since the Unix epoch, hence the system clock and
// not a steady one.
std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// An access token expiring `in` seconds from now for the ChatGPT account `account`.
std::string jwt(std::int64_t in, std::string_view account) {
    // Both sides of the sum are signed, so an offset below zero would give a token that has
    // already expired. With the clock at 1000, jwt(300, "a") carries "exp":1300. The doubled
    // braces are fmt's escape for literal ones.
    return unsigned_jwt(
        fmt::format(R"({{"exp":{},"https://api.openai.com/auth":{{"chatgpt_account_id":"{}"}}}})",
                    static_cast<std::int64_t>(now_secs()) + in, account));
}

// Sets the two token strings and nothing else. An account id that later shows up in a header or in
// the store must therefore have been read from the access token's own claims.
core::CodexTokens tokens(std::string access, std::optional<std::string> refresh = std::nullopt) {
    core::CodexTokens t;
    t.access_token = std::move(access);
    t.refresh_token = std::move(refresh);
    return t;
}

// The shared description, with what the Codex stream adds: usage windows, thinking, tool ids, reasoning
// texts, full usage and the raw text of a stream error.
std::string describe_with_raw(const StreamItem& item) {
    // The raw text of a stream error follows " | ", so an expected line pins both the message and
    // the data that caused it. Other errors, and stream errors without raw text, keep the shared
    // description.
    if (!item) {
        const auto* stream = item.error().get_if<ProviderError::StreamError>();
        return test::describe(item) + (stream && stream->raw ? " | " + *stream->raw : "");
    }
    // A usage window that was not reported prints as -1, which keeps it apart from a real 0: a
    // lone primary value of 12.5 becomes "limits 12.5 -1".
    if (const auto* limits = item->get_if<StreamEvent::RateLimits>())
        return fmt::format("limits {} {}", limits->primary_used_percent.value_or(-1),
                           limits->secondary_used_percent.value_or(-1));
    if (const auto* thinking = item->get_if<StreamEvent::ThinkingDelta>())
        return "think " + std::to_string(thinking->index) + " " + thinking->thinking;
    // Both optionals are read unchecked, so this relies on the decoder filling in the stop reason
    // and the usage on each message delta. The three numbers are input, output and cached input
    // tokens.
    if (const auto* delta = item->get_if<StreamEvent::MessageDelta>())
        return fmt::format("delta {} {}/{}/{}", delta->stop_reason->forwarded(), delta->usage->input_tokens,
                           delta->usage->output_tokens, delta->usage->cache_read_input_tokens);
    std::string text = test::describe(item);
    // Block starts extend the shared text. A reasoning block shows its summary in brackets and
    // then the encrypted content, with "-" for none, as in "block 0 responses_reasoning [S] -"; an
    // empty string would show as nothing, so the two stay distinct.
    if (const auto* start = item->get_if<StreamEvent::ContentBlockStart>()) {
        if (const auto* use = start->content_block.get_if<ContentBlock::ToolUse>())
            text += " " + use->id + " " + use->name;
        if (const auto* r = start->content_block.get_if<ContentBlock::ResponsesReasoning>())
            text += " [" + r->summary + "] " + r->encrypted_content.value_or("-");
    }
    // Items with no branch above, such as text deltas, block stops and the end, leave with the
    // shared description unchanged.
    return text;
}

std::vector<std::string> describe_all(EventStream& stream) {
    std::vector<std::string> out;
    for (const auto& item : test::drain(stream))
        out.push_back(describe_with_raw(item));
    return out;
}

// The body cut at the given offsets, through the shared line splitter and the decoder, as the stream does.
std::vector<std::string> decode(std::string_view body, const std::vector<std::size_t>& cuts) {
    // Each call starts with a fresh decoder and splitter, so runs cannot affect each other. The
    // cuts must ascend and stay within the body, because the piece length is an unsigned
    // difference. For a 10-byte body, cuts {3, 7} feed bytes 0-2, 3-6 and 7-9.
    CodexStreamDecoder decoder{ProviderId{"codex"}};
    SseByteDecoder bytes;
    std::vector<StreamItem> items;
    std::size_t from = 0;
    auto feed = [&](std::string_view chunk) {
        // The lines are views, not copies, so they are handed to the decoder before the next chunk
        // is pushed into the splitter.
        std::vector<std::string_view> lines;
        bytes.push(chunk, lines);
        // One chunk can hold lines from beyond the completion event. They are dropped here, which
        // is what makes the result the same whether the tail arrives with that event or in a later
        // chunk.
        for (auto line : lines)
            if (!decoder.finished())
                decoder.on_line(line, items);
    };
    for (std::size_t cut : cuts) {
        feed(body.substr(from, cut - from));
        from = cut;
    }
    // The rest after the last cut. With no cuts this is the whole body in one piece.
    feed(body.substr(from));
    // The end of the body is reported just to a decoder still waiting for completion; that is
    // where the "ended before response.completed" error comes from.
    if (!decoder.finished())
        decoder.on_end(items);
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(describe_with_raw(item));
    return out;
}

// Element by element, so that a failure names the first item that differs.
::testing::AssertionResult same_events(const std::vector<std::string>& got,
                                       const std::vector<std::string>& want) {
    // Runs to the longer of the two lists, so a missing or surplus item also shows up as a
    // difference, with "(none)" on the side that ran out.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "(none)";
        const std::string w = i < want.size() ? want[i] : "(none)";
        if (g != w)
            return ::testing::AssertionFailure()
                   << "item " << i << ": got \"" << g << "\", want \"" << w << "\"";
    }
    return ::testing::AssertionSuccess();
}

// One server-sent event. The blank line at the end is what closes it, so joined results form a
// valid body.
std::string event(std::string_view type, std::string_view json) {
    return fmt::format("event: {}\ndata: {}\n\n", type, json);
}

// A text part, a function call, an apply_patch custom call and a reasoning summary in two parts.
const std::string kFullStream =
    event("response.created", R"({"response":{"id":"resp_1","model":"gpt-5.5"}})") +
    event("response.output_item.added", R"({"output_index":0,"item":{"type":"reasoning","id":"rs_1"}})") +
    event("response.reasoning_summary_part.added", R"({"output_index":0,"summary_index":0})") +
    event("response.reasoning_summary_text.delta", R"({"output_index":0,"delta":"Plan"})") +
    event("response.reasoning_summary_part.added", R"({"output_index":0,"summary_index":1})") +
    event("response.reasoning_summary_text.delta", R"({"output_index":0,"delta":"Act ✓"})") +
    event(
        "response.output_item.done",
        R"({"output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"}})") +
    "data: "
    "{\"type\":\"response.content_part.added\",\"output_index\":1,\"part\":{\"type\":\"output_text\"}}"
    "\r\n\r\n"
    ": keep-alive\n\n"
    "data:{\"type\":\"response.output_text.delta\",\"output_index\":1,\"delta\":\"Héllo \"}\n\n" +
    event("response.output_text.delta", R"({"output_index":1,"content_index":1,"delta":"wörld"})") +
    "data: [DONE]\n\n" +
    event("response.output_item.done", R"({"output_index":1,"item":{"type":"message"}})") +
    event(
        "response.output_item.added",
        R"({"output_index":2,"item":{"type":"function_call","call_id":"call_a","id":"fc_a","name":"read"}})") +
    event("response.function_call_arguments.delta", R"({"output_index":2,"delta":"{\"path\":"})") +
    event("response.function_call_arguments.delta", R"({"output_index":2,"delta":""})") +
    event("response.function_call_arguments.delta", R"({"output_index":2,"delta":"\"a\"}"})") +
    event("response.output_item.done", R"({"output_index":2,"item":{"type":"function_call"}})") +
    event(
        "response.output_item.added",
        R"({"output_index":3,"item":{"type":"custom_tool_call","call_id":"call_p","name":"apply_patch"}})") +
    event("response.custom_tool_call_input.delta", R"({"output_index":3,"delta":"*** Begin Patch\n"})") +
    event("response.custom_tool_call_input.delta", R"({"output_index":3,"delta":"*** End Patch"})") +
    event("response.output_item.done", R"({"output_index":3,"item":{"type":"custom_tool_call"}})") +
    event(
        "response.completed",
        R"({"response":{"id":"resp_1","output":[{"type":"reasoning","summary":[{"text":"S"}]}],)"
        R"("incomplete_details":{"reason":"max_output_tokens"},)"
        R"("usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":60}}}})") +
    event("response.output_text.delta", R"({"output_index":9,"delta":"after the end"})");

// What the full stream must give. The second summary part adds a "\n\n" delta, and the finished
// item then repeats the joined summary as a reasoning block of its own. The empty arguments delta,
// the keep-alive and [DONE] leave no line. Patch text is collected and comes out as one JSON
// object when its item is done. The reasoning in the final output is emitted once more, and the
// stop reason is tool_use although max_output_tokens was given.
const std::vector<std::string> kFullEvents = {
    "start resp_1 gpt-5.5",
    "block 0 thinking",
    "think 0 Plan",
    "think 0 \n\n",
    "think 0 Act ✓",
    "stop 0",
    "block 0 responses_reasoning [Plan\n\nAct ✓] enc",
    "stop 0",
    "block 1 text",
    "text 1 Héllo ",
    "text 1 wörld",
    "stop 1",
    "block 2 tool_use call_a read",
    "json 2 {\"path\":",
    "json 2 \"a\"}",
    "stop 2",
    "block 3 tool_use call_p ApplyPatch",
    "json 3 {\"patch\":\"*** Begin Patch\\n*** End Patch\"}",
    "stop 3",
    "block 0 responses_reasoning [S] -",
    "delta tool_use 100/20/60",
    "end",
};

// Cuts fall inside event names, between "\r" and "\n", and inside the multi-byte characters "é",
// "ö" and "✓", so both line splitting and text have to survive partial input.
TEST(CodexStream, EventsAreTheSameWhereverTheBodyIsCut) {
    EXPECT_TRUE(same_events(decode(kFullStream, {}), kFullEvents));
    // An assertion, not an expectation: the loop ends at the first bad offset instead of printing
    // a near-identical failure for each later one.
    for (std::size_t cut = 1; cut < kFullStream.size(); ++cut)
        ASSERT_TRUE(same_events(decode(kFullStream, {cut}), kFullEvents)) << "cut at " << cut;
    // One byte per chunk, so that state has to carry over many consecutive pushes and not just a
    // single break.
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < kFullStream.size(); ++cut)
        every_byte.push_back(cut);
    EXPECT_TRUE(same_events(decode(kFullStream, every_byte), kFullEvents));
}

TEST(CodexStream, EdgesOfTheEventRules) {
    // One body and the lines it must decode to; the name is printed when they differ.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> events;
    };
    // The smallest valid completion. Its response has no usage and no reason, so it yields counts
    // 0/0/0 and end_turn, or tool_use once a tool call has been seen.
    const std::string done = event("response.completed", R"({"response":{}})");
    // Some outcomes worth knowing. A tool block goes out without a start event, so "start" can
    // follow it, while text forces the start first. With response.incomplete the given reason wins
    // over a tool call, unlike with response.completed. A bad index such as -1 or 2.0 counts as 0,
    // and text and thinking may both hold block 0. Parse error columns count from 1 and point at
    // the last character read: in {"delta":"a","delta":"b"} the second key's closing quote is
    // column 20.
    const Case cases[] = {
        {"delta before any created: fallbacks; a later created changes nothing sent",
         event("response.output_text.delta", R"({"delta":"x"})") +
             event("response.created", R"({"response":{"id":"late","model":"m"}})") + done,
         {"start unknown gpt-5.5", "block 0 text", "text 0 x", "stop 0", "delta end_turn 0/0/0", "end"}},
        {"the event name wins over the type member",
         "event: response.output_text.delta\ndata: {\"type\":\"response.completed\",\"delta\":\"d\"}\n\n" +
             done,
         {"start unknown gpt-5.5", "block 0 text", "text 0 d", "stop 0", "delta end_turn 0/0/0", "end"}},
        {"thinking blocks close before text blocks",
         event("response.output_text.delta", R"({"output_index":0,"delta":"t"})") +
             event("response.reasoning_summary_text.delta", R"({"output_index":1,"delta":"r"})") +
             event("response.completed",
                   R"({"response":{"incomplete_details":{"reason":"content_filter"}}})"),
         {"start unknown gpt-5.5", "block 0 text", "text 0 t", "block 1 thinking", "think 1 r", "stop 1",
          "stop 0", "delta content_filtered 0/0/0", "end"}},
        {"other incomplete reasons are carried",
         event("response.completed", R"({"response":{"incomplete_details":{"reason":"odd"}}})"),
         {"start unknown gpt-5.5", "delta odd 0/0/0", "end"}},
        {"response.incomplete ends the answer with its reason, over a cut tool call too",
         event("response.output_item.added",
               R"({"output_index":0,"item":{"type":"function_call","call_id":"c","name":"f"}})") +
             event("response.function_call_arguments.delta", R"({"output_index":0,"delta":"{\"a\":"})") +
             event(
                 "response.incomplete",
                 R"({"response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
                 R"("usage":{"input_tokens":5,"output_tokens":7}}})") +
             event("response.output_text.delta", R"({"delta":"after the end"})"),
         {"block 0 tool_use c f", "json 0 {\"a\":", "start unknown gpt-5.5", "stop 0",
          "delta max_tokens 5/7/0", "end"}},
        {"response.incomplete for a filter",
         event("response.incomplete", R"({"response":{"incomplete_details":{"reason":"content_filter"}}})"),
         {"start unknown gpt-5.5", "delta content_filtered 0/0/0", "end"}},
        {"a custom call's done item with input wins over the streamed text",
         event("response.output_item.added",
               R"({"output_index":4,"item":{"type":"custom_tool_call","id":"ct","name":"other"}})") +
             event("response.custom_tool_call_input.delta", R"({"output_index":4,"delta":"streamed"})") +
             event("response.output_item.done", R"({"output_index":4,"item":{"input":"final"}})") + done,
         {"block 4 tool_use ct other", "json 4 {\"patch\":\"final\"}", "stop 4", "start unknown gpt-5.5",
          "delta tool_use 0/0/0", "end"}},
        {"completed without a response is ignored; the body then ends too early",
         event("response.completed", "{}"),
         {"error: [codex] Stream error: Codex stream ended before response.completed"}},
        {"an error event ends the stream with its data",
         event("error", R"({"error":{"message":"overloaded"}})") + event("response.output_text.delta", "{}"),
         {"error: [codex] Stream error: overloaded | {\"error\":{\"message\":\"overloaded\"}}"}},
        {"data that is not JSON ends the stream with the data",
         "data: {not json\n\n" + done,
         {"error: [codex] Stream error: Failed to parse Codex stream JSON: key must be a string at line 1 "
          "column 2 | {not json"}},
        // Deltas are read in one pass; these must come out as the whole parse gives them.
        {"a delta's repeated key is the parse error it always was",
         event("response.output_text.delta", R"({"delta":"a","delta":"b"})"),
         {"error: [codex] Stream error: Failed to parse Codex stream JSON: duplicate field `delta` at line 1 "
          "column 20 | {\"delta\":\"a\",\"delta\":\"b\"}"}},
        {"so is a repeated key inside a member the delta does not use",
         event("response.output_text.delta", R"({"delta":"a","logprobs":[{"k":1,"k":2}]})"),
         {"error: [codex] Stream error: Failed to parse Codex stream JSON: duplicate field `k` at line 1 "
          "column 35 | {\"delta\":\"a\",\"logprobs\":[{\"k\":1,\"k\":2}]}"}},
        {"and text after the object",
         event("response.function_call_arguments.delta", R"({"delta":"a"} x)"),
         {"error: [codex] Stream error: Failed to parse Codex stream JSON: trailing characters at line 1 "
          "column 15 | {\"delta\":\"a\"} x"}},
        {"a delta that is no string, an index that is no unsigned integer, data that is no object",
         event("response.output_text.delta", R"({"output_index":-1,"delta":5})") +
             event("response.output_text.delta", R"({"output_index":2.0,"delta":"x"})") +
             event("response.reasoning_summary_text.delta", R"(["r"])") + done,
         {"start unknown gpt-5.5", "block 0 text", "text 0 x", "block 0 thinking", "stop 0", "stop 0",
          "delta end_turn 0/0/0", "end"}},
        {"white space around the event name and the data, Unicode's too, is trimmed",
         "event:\t response.output_text.delta\xC2\xA0\ndata:  \xE2\x80\x83{\"delta\":\"w\"} \t\n\n" + done,
         {"start unknown gpt-5.5", "block 0 text", "text 0 w", "stop 0", "delta end_turn 0/0/0", "end"}},
        {"without an event name the type member names the delta; another type is not a delta",
         "data: {\"delta\":\"d\",\"output_index\":3,\"type\":\"response.output_text.delta\"}\n\n"
         "data: {\"type\":\"response.output_item.done\",\"output_index\":3,\"delta\":\"no\"}\n\n"
         "data: {\"delta\":\"none\"}\n\n" +
             done,
         {"start unknown gpt-5.5", "block 3 text", "text 3 d", "stop 3", "delta end_turn 0/0/0", "end"}},
    };
    // These bodies are decoded in one piece, since the cut positions have a test of their own.
    for (const auto& c : cases)
        EXPECT_TRUE(same_events(decode(c.body, {}), c.events)) << c.name;
}

TEST(CodexAnswer, ResponsesRateLimitsAndErrorTexts) {
    const ProviderId id{"codex"};
    // Seven parts go in and four blocks come out: the refusal, the empty text and the unknown item
    // leave nothing. Arguments that are not JSON become an empty object, and a custom call without
    // input gets an empty patch. Where call_id is absent the item's id stands in, as with "fc" and
    // "co".
    auto parsed = parse_codex_response(nlohmann::json::parse(R"({"output":[
        {"type":"message","content":[{"type":"output_text","text":"hi"},{"type":"refusal","text":"no"},
                                     {"type":"text","text":""}]},
        {"type":"function_call","id":"fc","name":"read","arguments":"not json"},
        {"type":"custom_tool_call","call_id":"cp","name":"apply_patch","input":"*** Begin Patch"},
        {"type":"custom_tool_call","id":"co","name":"other"},
        {"type":"unknown"}],
        "incomplete_details":{"reason":"max_output_tokens"},
        "usage":{"input_tokens":-3,"output_tokens":2.5,"input_tokens_details":{"cached_tokens":9}}})"),
                                       id);
    ASSERT_TRUE(parsed);
    // The payload names neither id nor model, so both take the same fallbacks as a stream that
    // never sent response.created.
    EXPECT_EQ(parsed->id, "unknown");
    EXPECT_EQ(parsed->model, "gpt-5.5");
    // The size is asserted before indexing, as the lines below would otherwise read past the end.
    ASSERT_EQ(parsed->content.size(), 4u);
    EXPECT_EQ(parsed->content[0], ContentBlock::text("hi"));
    EXPECT_EQ(parsed->content[1],
              ContentBlock(ContentBlock::ToolUse{"fc", "read", nlohmann::json::object(), {}}));
    EXPECT_EQ(parsed->content[2],
              ContentBlock(ContentBlock::ToolUse{"cp", "ApplyPatch", {{"patch", "*** Begin Patch"}}, {}}));
    EXPECT_EQ(parsed->content[3], ContentBlock(ContentBlock::ToolUse{"co", "other", {{"patch", ""}}, {}}));
    // A tool call in the output outranks the incomplete reason, since the caller has to run the
    // tool; the next payload has the same reason with no tool call and gives max_tokens.
    EXPECT_EQ(parsed->stop_reason, StopReason::tool_use());
    // Neither the negative nor the fractional count is taken, and the cached count of 9 leaves no
    // trace either, so the usage equals a default one.
    EXPECT_EQ(parsed->usage, UsageInfo{});
    EXPECT_FALSE(parsed->rate_limits);
    auto incomplete = parse_codex_response(
        {{"output", nlohmann::json::array()}, {"incomplete_details", {{"reason", "max_output_tokens"}}}}, id);
    EXPECT_EQ(incomplete->stop_reason, StopReason::max_tokens());
    // An empty output array is a valid answer, as just shown, but a missing one is an error. It
    // has no HTTP status and carries the payload as its body.
    auto missing = parse_codex_response({{"id", "r"}}, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error(),
        (ProviderError{id, ProviderError::Other{std::nullopt, "No output in Codex Responses API response",
                                                R"({"id":"r"})"}}));

    // Header names match in any case and values are trimmed before parsing. Words, overflow such
    // as 1e999, infinities, NaN and trailing non-ASCII bytes count as absent. One usable window is
    // enough for a result with the other left empty; with none there is no result at all, not an
    // empty record.
    const std::pair<tolm::base::HttpHeaders, std::optional<CodexRateLimits>> limits[] = {
        {{{"X-Codex-Primary-Used-Percent", " 12.5 "}, {"x-codex-secondary-used-percent", "80"}},
         CodexRateLimits{12.5f, 80.0f}},
        {{{"x-codex-secondary-used-percent", "3"}}, CodexRateLimits{std::nullopt, 3.0f}},
        {{{"x-codex-primary-used-percent", "lots"}, {"x-codex-secondary-used-percent", "1e999"}},
         std::nullopt},
        {{{"x-codex-primary-used-percent", "inf"}, {"x-codex-secondary-used-percent", "NaN"}}, std::nullopt},
        {{{"x-codex-primary-used-percent", "5\xc3\xa9"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [headers, expected] : limits)
        EXPECT_EQ(parse_codex_rate_limits(headers), expected) << (headers.empty() ? "" : headers[0].second);

    // The places searched for a message. A message that is not a string is passed over, so the
    // number 7 gives way to the top-level "top". When nothing fits, the whole payload is the text,
    // with its keys in sorted order as nlohmann::json keeps them.
    const std::pair<const char*, const char*> messages[] = {
        {R"({"error":{"message":"boom"}})", "boom"},
        {R"({"error":{"message":7},"message":"top"})", "top"},
        {R"({"response":{"error":{"message":"inner"}}})", "inner"},
        {R"({"error":["x"],"code":1})", R"({"code":1,"error":["x"]})"},
    };
    for (const auto& [payload, expected] : messages)
        EXPECT_EQ(extract_stream_error_message(nlohmann::json::parse(payload)), expected) << payload;
}

TEST(CodexTokenRules, RefreshFailuresHeadersAndHealth) {
    // A permanent failure means that signing in again is needed; the rest may succeed later. 401
    // is permanent whatever its body. For 400 the code decides, read in any letter case from
    // "error" itself, from its "code" member or from the top level. An "error" object whose code
    // is not a string does not fall back to the top-level code, as the sixth row shows.
    const std::tuple<std::uint16_t, const char*, bool> failures[] = {
        {400, R"({"error":"invalid_grant"})", true},
        {400, R"({"error":{"code":"REFRESH_TOKEN_REUSED"}})", true},
        {401, "anything", true},
        {400, "not json", false},
        {500, R"({"error":{"code":"server_busy"}})", false},
        {400, R"({"error":{"code":5},"code":"invalid_grant"})", false},
        {400, R"({"code":"refresh_token_expired"})", true},
    };
    for (const auto& [status, body, permanent] : failures)
        EXPECT_EQ(is_permanent_refresh_failure(status, body), permanent) << status << " " << body;

    // Builds the headers for one body and account, and fails if they are refused. The preset
    // Accept header shows that existing headers stay in place and new ones are appended.
    auto headers_of = [](const nlohmann::json& body, std::optional<std::string> account) {
        tolm::base::HttpRequest http;
        http.headers.emplace_back("Accept", "x");
        auto refused = CodexProvider::codex_headers(http, "tok", account, body);
        EXPECT_FALSE(refused);
        return http.headers;
    };
    EXPECT_EQ(headers_of({{"prompt_cache_key", "pk"}}, "acct"),
              (tolm::base::HttpHeaders{{"Accept", "x"},
                                       {"Authorization", "Bearer tok"},
                                       {"User-Agent", "ostrel/0.2.1"},
                                       {"ChatGPT-Account-Id", "acct"},
                                       {"session-id", "pk"}}));
    // Three headers remain: the preset one, the authorization and the user agent. A cache key that
    // is a number gives no session-id, and without an account there is no account header.
    EXPECT_EQ(headers_of({{"prompt_cache_key", 5}}, std::nullopt).size(), 3u);
    tolm::base::HttpRequest http;
    // A carriage return and line feed inside a header value would begin another header line, so
    // such a key is refused instead of being sent or stripped.
    auto refused =
        CodexProvider::codex_headers(http, "tok", std::nullopt, {{"prompt_cache_key", "a\r\nX: y"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->display(),
              "[codex] Invalid request: prompt_cache_key contains characters not allowed in an HTTP header");
    // The account id goes into a header too and falls under the same rule.
    EXPECT_TRUE(CodexProvider::codex_headers(http, "tok", std::string("a\nb"), {}));

    // Being unavailable is a status and not an error, hence value() on each result. A token with
    // 300 seconds left counts as expired, yet the provider is healthy if it holds a refresh token.
    // An opaque token has no readable expiry and is taken as usable.
    const std::pair<core::CodexTokens, ProviderStatus> health[] = {
        {tokens(""), ProviderStatus::unavailable("no Codex access token — run /connect to authenticate")},
        {tokens(jwt(300, "a")),
         ProviderStatus::unavailable("Codex access token expired and no refresh token — re-run /connect")},
        {tokens(jwt(300, "a"), "r"), ProviderStatus::healthy()},
        {tokens("opaque"), ProviderStatus::healthy()},
    };
    for (const auto& [t, expected] : health)
        EXPECT_EQ(CodexProvider(t).health_check(CancellationToken::none()).value(), expected);
    // The refresh margin lies between these two: 300 seconds left is too few, 400 is enough. The
    // gap also absorbs the seconds a slow run may lose between making the token and checking it.
    EXPECT_TRUE(CodexProvider(tokens(jwt(300, "a"))).token_state().needs_refresh);
    EXPECT_FALSE(CodexProvider(tokens(jwt(400, "a"))).token_state().needs_refresh);
    EXPECT_FALSE(CodexProvider(tokens("no-expiry")).token_state().needs_refresh);
    // The token set carries no account id of its own, so this one comes from the claim inside the
    // token.
    EXPECT_EQ(CodexProvider(tokens(jwt(400, "from-jwt"))).account_id(), "from-jwt");
}

TEST(CodexBody, ToolsHistoryAndIncludeFilter) {
    // Catalogue entries left by another test would change what becomes of "include" further down.
    reset_codex_catalog_for_tests();
    // Size and line count add nothing to the hash below, but when the grammar changes they show by
    // how much, which a hash cannot.
    EXPECT_EQ(kApplyPatchGrammar.size(), 578u);
    EXPECT_EQ(std::count(kApplyPatchGrammar.begin(), kApplyPatchGrammar.end(), '\n'), 19);
    EXPECT_TRUE(kApplyPatchGrammar.starts_with("start: begin_patch hunk+ end_patch\n"));
    // The whole grammar, byte for byte: the server compiles exactly this text.
    EXPECT_EQ(tolm::base::sha256_hex(kApplyPatchGrammar),
              "d6367f4826ed608c424b0a308f3d6163527df63c22513d089b91863552f8bfeb");
    // The part after the slash is what counts, so a provider prefix does no harm while "gpt-5/x"
    // is judged as "x". Letter case matters, and "gpt-" without a version does not qualify.
    for (const char* model : {"gpt-5.5", "openai/gpt-5.4-mini", "gpt-6", "x/my-codex-model"})
        EXPECT_TRUE(codex_takes_custom_tools(model)) << model;
    for (const char* model : {"gpt-4.1", "GPT-5", "gpt-5/x", "gpt-"})
        EXPECT_FALSE(codex_takes_custom_tools(model)) << model;
    // The exact lower-case name is mapped to the engine's own tool name; other spellings pass
    // through unchanged.
    EXPECT_EQ(custom_tool_name("apply_patch"), "ApplyPatch");
    EXPECT_EQ(custom_tool_name("Apply_Patch"), "Apply_Patch");

    // The token limit and the temperature are set just so that the body can be shown to leave them
    // out.
    ProviderRequest request;
    request.model = "gpt-5.5";
    request.max_tokens = 999;
    request.temperature = 0.5;
    request.system_prompt = std::string("be brief");
    request.tools = {core::ToolDefinition{"ApplyPatch", "patch files", {{"type", "object"}}},
                     core::ToolDefinition{"Read", "read", {{"type", "object"}}}};
    // Each call names the same tool, so the form it takes in the history depends on its input and
    // not on its name.
    auto use = [](std::string id, nlohmann::json input) {
        return ContentBlock(ContentBlock::ToolUse{std::move(id), "ApplyPatch", std::move(input), {}});
    };
    auto result = [](std::string id) {
        return ContentBlock(
            ContentBlock::ToolResult{std::move(id), core::ToolResultContent(std::string("ok")), {}});
    };
    // The history covers the choices the body builder makes. Reasoning with empty encrypted
    // content (rs_0) is dropped, while rs_1 is replayed. c1 has a patch and becomes a custom call;
    // c2 has none and stays a function call. A result takes the kind of its call, and c9, which
    // has no call here, falls back to the function kind.
    request.messages = {
        Message::user("go"),
        Message::assistant({ContentBlock(ContentBlock::ResponsesReasoning{
                                core::ResponsesReasoningProvider::Codex, "rs_0", "s", std::string()}),
                            ContentBlock(ContentBlock::ResponsesReasoning{
                                core::ResponsesReasoningProvider::Codex, "rs_1", "", std::string("enc")}),
                            use("c1", {{"patch", "*** Begin Patch"}}), use("c2", {{"other", 1}})}),
        Message{core::Role::User,
                std::vector<ContentBlock>{result("c1"), result("c2"), result("c9")},
                {},
                {},
                {}}};
    request.provider_options = {{"include", {"reasoning.encrypted_content", "x"}},
                                {"reasoningEffort", "high"},
                                {"prompt_cache_key", "pk"}};
    // The system prompt becomes a leading developer message, ahead of the history.
    const nlohmann::json body = CodexProvider::build_responses_body(request);
    const std::string expected_input =
        R"([{"content":[{"text":"be brief","type":"input_text"}],"role":"developer"},)"
        R"({"content":[{"text":"go","type":"input_text"}],"role":"user"},)"
        R"({"encrypted_content":"enc","id":"rs_1","summary":[],"type":"reasoning"},)"
        R"({"call_id":"c1","input":"*** Begin Patch","name":"apply_patch","type":"custom_tool_call"},)"
        R"({"arguments":"{\"other\":1}","call_id":"c2","name":"ApplyPatch","type":"function_call"},)"
        R"({"call_id":"c1","output":"ok","type":"custom_tool_call_output"},)"
        R"({"call_id":"c2","output":"ok","type":"function_call_output"},)"
        R"({"call_id":"c9","output":"ok","type":"function_call_output"}])";
    // Compared as text, so the order of the items counts. Object keys are sorted by
    // nlohmann::json, which makes the dump stable.
    EXPECT_EQ(body.at("input").dump(), expected_input);
    // For this model the patch tool loses its JSON schema and its own description and is sent as a
    // free-form tool bound to the grammar; Read remains an ordinary function with its schema.
    EXPECT_EQ(
        body.at("tools").dump(),
        R"([{"description":"The `apply_patch` tool can be used to edit files. This is a FREEFORM tool, so do )"
        R"(not wrap the patch in JSON.","format":{"definition":)" +
            nlohmann::json(std::string(kApplyPatchGrammar)).dump() +
            R"(,"syntax":"lark","type":"grammar"},"name":"apply_patch","type":"custom"},)"
            R"({"description":"read","name":"Read","parameters":{"type":"object"},"strict":false,"type":"function"}])");
    EXPECT_EQ(body.at("tools")[0].at("description").get<std::string>().size(), 108u);
    EXPECT_EQ(body.at("include").dump(), R"(["reasoning.encrypted_content","x"])");  // no catalogue yet
    EXPECT_EQ(body.at("reasoning").dump(), R"({"effort":"high"})");
    EXPECT_EQ(body.at("store"), false);
    // "stream" is absent because the builder serves both kinds of call; the server tests see it
    // added for streaming requests alone.
    EXPECT_FALSE(body.contains("max_output_tokens") || body.contains("temperature") ||
                 body.contains("stream"));

    // gpt-4.1: a function tool, history left as it is.
    request.model = "gpt-4.1";
    // Without the system prompt the developer message is gone and the indices move down by one: 0
    // is the user text, 1 the reasoning, 2 and 3 the calls c1 and c2, and 4 the output of c1.
    request.system_prompt.reset();
    const nlohmann::json plain = CodexProvider::build_responses_body(request);
    EXPECT_EQ(plain.at("input")[0].at("role"), "user");
    EXPECT_EQ(plain.at("input")[2].at("type"), "function_call");
    EXPECT_EQ(plain.at("input")[4].at("type"), "function_call_output");
    // The patch tool is a function again here. Tools and history have to switch together, so that
    // replayed calls match the tools being offered.
    EXPECT_EQ(plain.at("tools")[0].at("type"), "function");

    // A catalogue entry without reasoning levels drops the encrypted reasoning from "include".
    set_live_catalog({CodexCatalogModel{"gpt-4.1", {}, {}, {}, true, "list", false, {}}});
    // The filter removes the one entry and keeps its neighbour.
    EXPECT_EQ(CodexProvider::build_responses_body(request).at("include").dump(), R"(["x"])");
    // When nothing is left after filtering, the key is omitted and not sent as an empty array.
    request.provider_options = {{"include", {"reasoning.encrypted_content"}}};
    EXPECT_FALSE(CodexProvider::build_responses_body(request).contains("include"));
    // The prefix is ignored when the model is looked up, so the same catalogue entry applies.
    request.model = "openai/gpt-4.1";
    EXPECT_FALSE(CodexProvider::build_responses_body(request).contains("include"));
    // The lookup respects letter case. This name finds no entry, and an unknown model keeps the
    // encrypted reasoning, just as before any catalogue was loaded.
    request.model = "GPT-4.1";
    EXPECT_TRUE(CodexProvider::build_responses_body(request).contains("include"));
    reset_codex_catalog_for_tests();
}

// A ChatGPT backend and its token endpoint on loopback HTTPS, with a temporary engine home holding the
// signed-in account.
class CodexServer : public ::testing::Test {
  protected:
    // The catalogue outlives each fixture, and tests here count catalogue requests and look
    // entries up, so both ends of a test clear it.
    void SetUp() override { reset_codex_catalog_for_tests(); }
    void TearDown() override { reset_codex_catalog_for_tests(); }

    // The tokens given here live in the provider and are not written to the store. Tests that need
    // the two to agree save first and use wire() on a provider made by from_stored().
    CodexProvider provider(core::CodexTokens t) const { return wire(CodexProvider(std::move(t))); }
    CodexProvider wire(CodexProvider p) const {
        // The server's certificate comes from the test's own authority, so the client has to be
        // given that CA file or the TLS handshake fails.
        tolm::base::HttpClientOptions options;
        options.ca_file = ca.ca_file().string();
        return p.with_endpoints(server.url(kResponses), server.url("/oauth/token"))
            .with_client_options(options);
    }
    // Compares the path without the query, so catalogue requests match kModels even though their
    // target ends in "?client_version=...".
    std::vector<RecordedRequest> requests_to(std::string_view path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    static constexpr const char* kResponses = "/backend-api/codex/responses";
    static constexpr const char* kModels = "/backend-api/codex/models";
    core::test::EngineHome home;
    tolm::testing::TestCa ca;
    // Built from ca, so it has to stay declared after it; members are also destroyed in reverse
    // order, which ends the server before its authority.
    ScriptedHttpServer server{ca};
};

// The shortest useful answer: created, one text delta, completed. It decodes to six items, from
// "start r gpt-5.5" to "end".
const std::string kTextStream = event("response.created", R"({"response":{"id":"r","model":"gpt-5.5"}})") +
                                event("response.output_text.delta", R"({"delta":"ok"})") +
                                event("response.completed", R"({"response":{}})");

// The body goes out with no cuts and no delay. The usage header is what puts a "limits 12.5 -1"
// item ahead of the first stream event.
ScriptedResponse text_answer() {
    auto answer = ScriptedResponse::sse(kTextStream, {}, std::chrono::milliseconds(0));
    answer.headers = {{"x-codex-primary-used-percent", "12.5"}};
    return answer;
}

// Three of the seven entries are usable: gpt-5.5, mini and the one in array form, whose fields are
// told apart by position. The others fall out for the visibility "List", the lite flag, a context
// window that is a string, and a null in place of the support flag. One bad entry must not spoil
// the rest.
const char* kCatalog = R"({"models":[
    {"slug":"gpt-5.5","display_name":"GPT-5.5","supported_in_api":true,"visibility":"list",
     "supported_reasoning_levels":[{"effort":"low","description":"fast"}]},
    {"slug":"mini","supported_in_api":true,"visibility":"list","context_window":5000000000},
    {"slug":"hidden","supported_in_api":true,"visibility":"List"},
    {"slug":"lite","supported_in_api":true,"visibility":"list","use_responses_lite":true},
    {"slug":"bad","supported_in_api":true,"visibility":"list","context_window":"big"},
    ["arr","Array form",null,null,true,"list"],
    {"slug":"nulls","supported_in_api":null,"visibility":"list"}]})";

// A second engine process: holds the old tokens, waits until the first has refreshed, then asks for a token.
TEST(CodexSecondProcess, DISABLED_AdoptsStoredTokens) {
    // Runs as a helper started by the next test, which supplies the arguments read below; being
    // disabled keeps it out of ordinary runs. The tokens must be loaded before "ready" is written,
    // because the parent refreshes them after seeing that file.
    auto held = CodexProvider::from_stored();
    ASSERT_TRUE(held);
    tolm::base::HttpClientOptions options;
    options.ca_file = tolm::testing::helper_arg("CA_FILE");
    CodexProvider p = held->with_endpoints(tolm::testing::helper_arg("RESPONSES_URL"),
                                           tolm::testing::helper_arg("TOKEN_URL"))
                          .with_client_options(options);
    // Proves that the old token was loaded. With a fresh one the call below would have no reason
    // to look at the store.
    ASSERT_TRUE(p.token_state().needs_refresh);
    core::test::write_text(fs::path(tolm::testing::helper_arg("OSTREL_HOME")) / "ready", "");
    const fs::path go = fs::path(tolm::testing::helper_arg("OSTREL_HOME")) / "go";
    // Polls for at most 60000 × 5 ms, five minutes, so that a parent that dies cannot leave the
    // helper waiting forever.
    for (int i = 0; i < 60000 && !fs::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The provider still holds the old pair, but the store now has the new one. It is expected to
    // take that over and not to spend the refresh token a second time.
    auto token = p.access_token(CancellationToken::none());
    ASSERT_TRUE(token) << token.error().display();
    // Standard output is how the result gets back to the parent, which searches for this text.
    std::printf("ACCOUNT=%s\n", p.account_id().value_or("-").c_str());
}

// A refresh token can be good for a single use, so requests running side by side, in one process
// or in two, have to share one refresh. The test counts calls to the token endpoint to prove it.
TEST_F(CodexServer, TenStreamsRefreshOnceAndAnotherProcessAdoptsTheResult) {
    // 100 seconds left is inside the refresh margin, so each of the ten streams finds the token
    // due for replacement.
    const std::string old_token = jwt(100, "acct-old");
    const std::string new_token = jwt(3600, "acct-new");
    ASSERT_TRUE(core::save_codex_tokens(tokens(old_token, "R1")));
    // Atomic because the handler may run on a server thread while the test thread reads the count.
    std::atomic<int> refreshes{0};
    server.on("POST", "/oauth/token", [&](const RecordedRequest& req) {
        ++refreshes;
        EXPECT_EQ(nlohmann::json::parse(req.body).at("refresh_token"), "R1");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the other requests queue up
        return ScriptedResponse::json(
            200, R"({"access_token":")" + new_token + R"(","refresh_token":"R2","expires_in":3600})");
    });
    server.on("GET", kModels, ScriptedResponse::json(200, kCatalog));
    server.on("POST", kResponses, text_answer());

    tolm::base::ProcessOptions options;
    // Keeps the helper's error output, so that it can be printed if the helper fails.
    options.stderr_mode = tolm::base::Output::pipe;
    // Started before any stream, while the store still holds the old tokens.
    auto second = tolm::testing::spawn_helper("CodexSecondProcess.DISABLED_AdoptsStoredTokens",
                                              {{"OSTREL_HOME", home.path().string()},
                                               {"CA_FILE", ca.ca_file().string()},
                                               {"RESPONSES_URL", server.url(kResponses)},
                                               {"TOKEN_URL", server.url("/oauth/token")}},
                                              options);
    ASSERT_TRUE(second) << second.error().message();
    for (int i = 0; i < 12000 && !fs::exists(home.path() / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives up after 12000 × 5 ms, one minute. Going on without the file would let
    // the refresh happen before the helper had loaded the old tokens.
    ASSERT_TRUE(fs::exists(home.path() / "ready"));

    // Opened before the provider is used, so the records checked at the end include those of the
    // refresh itself.
    tolm::base::log::ScopedCapture capture;
    // A single provider for all ten threads: the refresh has to be coordinated inside it, as the
    // threads share no lock of their own.
    const CodexProvider codex = wire(*CodexProvider::from_stored());
    // The slots exist before the threads start and each thread writes its own, so no lock is
    // needed.
    std::vector<std::vector<std::string>> events(10);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            auto stream =
                codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none());
            // A failed assertion leaves just this lambda. The slot then stays empty and the
            // comparison after the join fails as well.
            ASSERT_TRUE(stream) << stream.error().display();
            events[i] = describe_all(**stream);
        });
    // The results may be read once each writer has finished.
    for (auto& t : threads)
        t.join();
    for (const auto& e : events)
        EXPECT_EQ(e, (std::vector<std::string>{"limits 12.5 -1", "start r gpt-5.5", "block 0 text",
                                               "text 0 ok", "stop 0", "delta end_turn 0/0/0", "end"}));
    EXPECT_EQ(refreshes.load(), 1);
    // The catalogue is also fetched once for all ten streams.
    EXPECT_EQ(requests_to(kModels).size(), 1u);
    auto sent = requests_to(kResponses);
    ASSERT_EQ(sent.size(), 10u);
    // None of the requests went out with the old token, so those that did not refresh waited for
    // the one that did. The account header follows the new token as well.
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + new_token);
        EXPECT_EQ(r.header("ChatGPT-Account-Id"), "acct-new");
        EXPECT_EQ(r.header("Accept"), "text/event-stream");
        EXPECT_EQ(nlohmann::json::parse(r.body).at("stream"), true);
    }
    EXPECT_EQ(requests_to(kModels).at(0).header("Authorization"), "Bearer " + new_token);
    // The whole answer reached the store: the rotated refresh token, and the account id read from
    // the new access token. The second process depends on this.
    auto stored = core::get_codex_tokens();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, new_token);
    EXPECT_EQ(stored->refresh_token, "R2");
    EXPECT_EQ(stored->account_id, "acct-new");
    EXPECT_EQ(codex_catalog_lookup("openai/gpt-5.5")->display_name, "GPT-5.5");

    // Released after the store has been checked, so the helper is sure to find the new tokens
    // there.
    core::test::write_text(home.path() / "go", "");
    auto out =
        second->communicate("", 1 << 20, 1 << 20, std::chrono::seconds(120), CancellationToken::none());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_NE(out->stdout_bytes.find("ACCOUNT=acct-new"), std::string::npos) << out->stdout_bytes;
    // Still one: the helper got its token from the store and not from the endpoint.
    EXPECT_EQ(refreshes.load(), 1);
    // Neither the tokens nor the new refresh token may appear in a log message, whatever the
    // level.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find(old_token), std::string::npos);
        EXPECT_EQ(record.message.find(new_token), std::string::npos);
        EXPECT_EQ(record.message.find("R2"), std::string::npos);
    }
}

// Here the token looks fresh, with an hour left, and it is the server's 401 that triggers the
// refresh. The steps build on each other: later ones count requests from the start and use the
// tokens that earlier ones left behind.
TEST_F(CodexServer, RejectedTokenIsReplacedOnce) {
    const std::string first = jwt(3600, "acct-1");
    const std::string second = jwt(3600, "acct-2");
    ASSERT_TRUE(core::save_codex_tokens(tokens(first, "R1")));
    // A catalogue that cannot be loaded must not stop the message request.
    server.on("GET", kModels, ScriptedResponse::json(500, "down"));
    server.on("POST", "/oauth/token",
              ScriptedResponse::json(200, R"({"access_token":")" + second + R"(","refresh_token":""})"));
    std::atomic<int> answers{0};
    std::atomic<bool> reject_all{false};
    // The first request is rejected and later ones are accepted until reject_all is set, which
    // lets the retry succeed first and fail afterwards.
    server.on("POST", kResponses, [&](const RecordedRequest&) {
        if (answers++ == 0 || reject_all)
            return ScriptedResponse::json(401, R"({"error":{"message":"token expired"}})");
        auto ok = ScriptedResponse::json(200, R"({"id":"r","output":[{"type":"message","content":[
            {"type":"output_text","text":"hi"}]}]})");
        ok.headers = {{"x-codex-secondary-used-percent", "80"}};
        return ok;
    });
    tolm::base::log::ScopedCapture capture;
    CodexProvider codex = wire(*CodexProvider::from_stored());
    auto answer = codex.create_message(test::user_request("gpt-5.5", 10), CancellationToken::none());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->content, std::vector<ContentBlock>{ContentBlock::text("hi")});
    EXPECT_EQ(answer->rate_limits, (CodexRateLimits{std::nullopt, 80.0f}));
    // The rejected request and its retry. The retry is built anew from the refreshed tokens, so
    // the account header changes along with the authorization.
    auto sent = requests_to(kResponses);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + first);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + second);
    EXPECT_EQ(sent[1].header("ChatGPT-Account-Id"), "acct-2");
    EXPECT_EQ(sent[1].header("Accept"), "application/json");
    EXPECT_FALSE(nlohmann::json::parse(sent[1].body).contains("stream"));
    // The empty refresh token of the answer did not replace the stored one.
    EXPECT_EQ(core::get_codex_tokens()->refresh_token, "R1");
    // The refresh body is checked at both ends, leaving the client id between them open. The
    // request authenticates by its body, so the rejected access token is not attached.
    const auto refresh = requests_to("/oauth/token");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_TRUE(refresh[0].body.starts_with(R"({"client_id":")")) << refresh[0].body;
    EXPECT_TRUE(refresh[0].body.ends_with(R"(","grant_type":"refresh_token","refresh_token":"R1"})"));
    EXPECT_EQ(refresh[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(refresh[0].header("Authorization"));

    // Two 401s: the second is the answer; no third request.
    reject_all = true;
    server.on("POST", "/oauth/token",
              ScriptedResponse::json(200, R"({"access_token":")" + jwt(3600, "acct-3") + R"("})"));
    // The new token is rejected as well. One retry per call is the limit; without it a server that
    // keeps saying 401 would cause an endless loop of refreshes.
    auto twice = codex.create_message(test::user_request("gpt-5.5", 10), CancellationToken::none());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(),
              parse_error_response(401, R"({"error":{"message":"token expired"}})", ProviderId{"codex"}));
    // Two requests from the first call and two from this one.
    EXPECT_EQ(requests_to(kResponses).size(), 4u);

    // A refused refresh: the 401's own error, the store untouched, streaming too.
    const auto before = core::get_codex_tokens();
    server.on("POST", "/oauth/token",
              ScriptedResponse::json(400, R"({"error":"invalid_grant","access_token":"leak"})"));
    // With the refresh refused there is nothing to retry with, so this call adds a single request,
    // the fifth.
    auto refused = codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              parse_error_response(401, R"({"error":{"message":"token expired"}})", ProviderId{"codex"}));
    EXPECT_EQ(core::get_codex_tokens(), before);
    EXPECT_EQ(requests_to(kResponses).size(), 5u);
    // The token in use is passed as the one that failed, so the call goes to the token endpoint
    // and returns the refresh error itself, which the message calls above replace with the 401.
    const std::string current = codex.token_state().access_token;
    auto direct = codex.refresh_after_auth_failure(current, CancellationToken::none());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().display(),
              "[codex] Authentication failed: Codex refresh token was rejected (expired, revoked, or already "
              "used); "
              "run /connect to sign in again");
    server.on("POST", "/oauth/token", ScriptedResponse::json(503, R"({"access_token":"leak"})"));
    // The error names the status but leaves the body out, because a token endpoint's answer may
    // contain tokens. The body here holds "leak" to show that it does not come through.
    EXPECT_EQ(codex.refresh_after_auth_failure(current, CancellationToken::none()).error(),
              (ProviderError{ProviderId{"codex"},
                             ProviderError::Other{503, "Token refresh failed (HTTP 503)", {}}}));
    // A successful status with JSON cut short: the message reports the parse failure without
    // quoting the text.
    server.on("POST", "/oauth/token", ScriptedResponse::json(200, R"({"access_token":"leak",)"));
    EXPECT_EQ(codex.refresh_after_auth_failure(current, CancellationToken::none()).error().display(),
              "[codex] Error 200: Failed to parse token refresh response");

    // Adds the comparison as 0 or 1, so the loop counts retry messages while it checks each record
    // for token text.
    std::size_t retries = 0;
    for (const auto& record : capture.records()) {
        retries += record.message == "Codex request hit a 401 — token refreshed, retrying once";
        for (const std::string& secret : {first, second, std::string("leak"), std::string("R1")})
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    // One for the call that recovered and one for the call rejected twice. The refused refresh
    // logged no retry, since none took place.
    EXPECT_EQ(retries, 2u);

    // Without a refresh token (and nothing newer stored) the 401 is the caller's error.
    ASSERT_TRUE(core::save_codex_tokens(tokens(first)));
    CodexProvider bare = provider(tokens(first));
    auto no_refresh = bare.create_message(test::user_request("gpt-5.5", 10), CancellationToken::none());
    EXPECT_EQ(no_refresh.error(),
              parse_error_response(401, R"({"error":{"message":"token expired"}})", ProviderId{"codex"}));
}

TEST_F(CodexServer, StreamErrorsAndRateLimitsComeFirst) {
    server.on("GET", kModels, ScriptedResponse::json(200, kCatalog));
    auto limited = ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})");
    // The wait time of a 429 is in its header and not in its body, so the error has to be built
    // from both.
    limited.headers = {{"retry-after", "7"}};
    server.on("POST", kResponses, limited);
    // An opaque token has no expiry and no account, so neither a refresh nor an account header
    // gets into these requests.
    CodexProvider codex = provider(tokens("opaque"));
    auto refused = codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<ProviderError::RateLimited>()) << refused.error().display();
    EXPECT_EQ(refused.error().get_if<ProviderError::RateLimited>()->retry_after, std::chrono::seconds(7));
    auto bad = ScriptedResponse::json(400, R"({"error":{"message":"bad"}})");
    // The same header on another status changes nothing: the error equals the one made from status
    // and body alone.
    bad.headers = {{"retry-after", "7"}};
    server.on("POST", kResponses, bad);
    EXPECT_EQ(
        codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none()).error(),
        parse_error_response(400, R"({"error":{"message":"bad"}})", ProviderId{"codex"}));

    // Usage windows come before a body that fails at once.
    auto cut = ScriptedResponse::chunks({});
    cut.headers = {{"x-codex-primary-used-percent", "50"}};
    cut.content_type = "text/event-stream";
    server.on("POST", kResponses, cut);
    // The call itself succeeds, because the response has begun. The broken body becomes an item in
    // the stream, behind the usage windows taken from the headers.
    auto stream = codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none());
    ASSERT_TRUE(stream);
    EXPECT_EQ(
        describe_all(**stream),
        (std::vector<std::string>{
            "limits 50 -1", "error: [codex] Stream error: Codex stream ended before response.completed"}));
    // The whole stream over the wire, cut in pieces, ends at completion even though the body goes on.
    server.on(
        "POST", kResponses,
        ScriptedResponse::sse(kFullStream, {7, 100, 101, 102, 500, 1000}, std::chrono::milliseconds(0)));
    // No "limits" item is expected in front this time, because this answer carries no usage
    // headers.
    auto full = codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none());
    ASSERT_TRUE(full);
    EXPECT_TRUE(same_events(describe_all(**full), kFullEvents));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer opaque");
    EXPECT_FALSE(server.requests().back().header("ChatGPT-Account-Id"));
}

// Covers the two ways the catalogue is fetched: once on its own before the first message, and on
// each explicit request for the model list. The scripted answer changes from step to step, so the
// order counts.
TEST_F(CodexServer, ModelListFallbacksAndOneHydration) {
    CodexProvider codex = provider(tokens("opaque"));
    server.on("GET", kModels, ScriptedResponse::json(500, "down"));
    server.on("POST", kResponses, text_answer());
    // The hydration before the first request fails, and is not tried again.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            codex.create_message_stream(test::user_request("gpt-5.5", 10), CancellationToken::none()));
    // Two messages, one attempt. A backend without a catalogue would otherwise slow down each
    // request.
    EXPECT_EQ(requests_to(kModels).size(), 1u);
    EXPECT_FALSE(codex_catalog_lookup("gpt-5.5"));

    tolm::base::log::ScopedCapture capture;
    // An explicit request asks the server again in spite of the earlier failure. A failing
    // catalogue gives the built-in list and a log record, not an error.
    auto builtin = codex.discover_models(CancellationToken::none());
    ASSERT_TRUE(builtin);
    std::vector<std::string> rows;
    for (const auto& m : *builtin)
        rows.push_back(fmt::format("{} {} {} {}", m.id, m.name, m.context_window, m.max_output_tokens));
    EXPECT_EQ(rows, (std::vector<std::string>{"gpt-5.5 GPT-5.5 (default) 400000 128000",
                                              "gpt-5.4 GPT-5.4 400000 128000",
                                              "gpt-5.4-mini GPT-5.4 mini 400000 128000",
                                              "gpt-5.3-codex-spark GPT-5.3 Codex Spark 400000 128000"}));
    EXPECT_TRUE(capture.contains(
        "Codex live model catalog unavailable — using the builtin list error=[codex] Error 500: "
        "Codex model catalog request failed (HTTP 500)"));
    // The last catalogue request is the one made by the call above. The client version travels in
    // the query, and there is no session-id because no prompt cache key is involved.
    const auto query = requests_to(kModels).back();
    EXPECT_EQ(query.target, "/backend-api/codex/models?client_version=0.2.1");
    EXPECT_EQ(query.header("Accept"), "application/json");
    EXPECT_FALSE(query.header("session-id"));

    // An entry with just a slug is not usable, so a valid answer can still leave nothing to offer;
    // the four built-in models are returned then too.
    server.on("GET", kModels, ScriptedResponse::json(200, R"({"models":[{"slug":"x"}]})"));
    EXPECT_EQ(codex.discover_models(CancellationToken::none())->size(), 4u);
    EXPECT_TRUE(capture.contains("Codex model catalog listed no usable models"));

    server.on("GET", kModels, ScriptedResponse::json(200, kCatalog));
    auto live = codex.discover_models(CancellationToken::none());
    ASSERT_TRUE(live);
    rows.clear();
    for (const auto& m : *live)
        rows.push_back(fmt::format("{} {} {} {}", m.id, m.name, m.context_window, m.max_output_tokens));
    // A missing display name falls back to the slug and a missing context window to 400000. The
    // window of 5000000000 does not fit in 32 bits and is capped at 4294967295 instead of wrapping
    // to a small number.
    EXPECT_EQ(rows, (std::vector<std::string>{"gpt-5.5 GPT-5.5 400000 128000", "mini mini 4294967295 128000",
                                              "arr Array form 400000 128000"}));
    // Listing the models also fills the shared catalogue that the request builder consults, here
    // found by its exact name and not in another letter case.
    auto entry = codex_catalog_lookup("gpt-5.5");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->supported_reasoning_levels, std::vector<CodexReasoningLevel>{{"low"}});
    EXPECT_FALSE(codex_catalog_lookup("GPT-5.5"));

    // A base URL with a slash after "responses" keeps "responses" in the list's path.
    CodexProvider slash = codex.with_endpoints(server.url("/api/responses/"), "unused");
    (void)slash.discover_models(CancellationToken::none());
    // Without the final slash "responses" is replaced by "models", as in kModels. The answer is of
    // no interest here, just the path that was asked for.
    EXPECT_EQ(server.requests().back().path, "/api/responses/models");
}

}  // namespace
}  // namespace ostrel::api
