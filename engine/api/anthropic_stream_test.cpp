// The Messages API stream: frames to events, the stream task and the pulled stream over a chunked body,
// and the fold into a message.
#include "engine/api/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/log.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "testing/http_server.hpp"

namespace ostrel::api::anthropic {
namespace {

using core::ContentBlock;
using core::UsageInfo;
using nlohmann::json;

// A body served from fixed chunks, optionally failing after the last one.
BodyReader chunks_of(std::vector<std::string> chunks, std::optional<std::string> fail = std::nullopt) {
    // The chunks and the read position sit behind one shared pointer, so copies of the returned
    // function go on from the same place instead of starting the body again.
    auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
    return [state, fail]() -> tolm::base::Result<std::optional<std::string>, std::string> {
        // The chunks come first, then the failure if one was given, else the end. Calls past the
        // last chunk give that same failure or end again, however often they are made.
        if (state->second < state->first.size())
            return std::optional<std::string>(state->first[state->second++]);
        if (fail)
            return tolm::base::err(*fail);
        // A good result that holds no string is the end of the body. It differs from a chunk that
        // is an empty string, which the split tests below do serve.
        return std::optional<std::string>();
    };
}

// Keeps a copy of what the handler is shown, in order, so that a test can compare it with what
// came through the channel. The two differ on a read failure.
struct Recording : StreamHandler {
    std::vector<AnthropicStreamEvent> seen;
    void on_event(const AnthropicStreamEvent& e) override { seen.push_back(e); }
};

// Takes what is already in the channel without waiting, and stops at the first try that gives
// nothing. That is enough only once the sender has finished; receive_all is the form that waits.
std::vector<AnthropicStreamEvent> drain(tolm::base::Receiver<AnthropicStreamEvent>& rx) {
    std::vector<AnthropicStreamEvent> out;
    while (auto e = rx.try_recv())
        out.push_back(std::move(e).value());
    return out;
}

// Runs the stream task over the chunks; gives what the channel received and what the handler saw.
std::pair<std::vector<AnthropicStreamEvent>, std::vector<AnthropicStreamEvent>> run(
    std::vector<std::string> chunks, std::optional<std::string> fail = std::nullopt) {
    // Nothing is received until the task has returned, so the channel has to hold the whole
    // answer. The longest body run here makes eight events, far below 256.
    auto [tx, rx] = tolm::base::channel<AnthropicStreamEvent>(256);
    auto handler = std::make_shared<Recording>();
    // Runs to the end of the body before it returns, which is why the drain below need not wait
    // and the handler's list is already full.
    run_stream_task(chunks_of(std::move(chunks), std::move(fail)), std::move(tx), handler);
    return {drain(rx), handler->seen};
}

// The same body pulled on this thread.
std::vector<AnthropicStreamEvent> pull(std::vector<std::string> chunks,
                                       std::optional<std::string> fail = std::nullopt) {
    // There is no handler and no channel in this form, so errors come out of next() like other
    // events. The tests therefore compare the result with what the channel received, not with what
    // the handler saw.
    PulledStream stream(chunks_of(std::move(chunks), std::move(fail)));
    std::vector<AnthropicStreamEvent> out;
    while (auto e = stream.next())
        out.push_back(std::move(*e));
    // chunks_of would report its failure or its end again if it were read again, so a stream that
    // forgot it had ended would give a second StreamError here.
    EXPECT_FALSE(stream.next());  // ended for good
    return out;
}

// One short answer that mixes what a reader must cope with: CRLF and LF line ends, a comment line,
// a ping without data, and three-byte characters in the text. Apart from the first, the frames
// carry no top-level "type" in their data, so the event line has to decide what they are. The
// blank line after each frame is what closes it.
const std::string kBody =
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-x\","
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":1,\"cache_read_input_tokens\":3}}}\r\n"
    "\r\n"
    ": keep-alive comment\n"
    "event: ping\n"
    "\n"
    "event: content_block_start\n"
    "data: {\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"你好，世界€\"}}\n"
    "\n"
    "event: content_block_stop\n"
    "data: {\"index\":0}\n"
    "\n"
    "event: message_delta\n"
    "data: {\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"input_tokens\":0,\"output_tokens\":9}}\n"
    "\n"
    "event: message_stop\n"
    "data: {}\n"
    "\n";

// The seven events of kBody; the comment line makes none. The counts in UsageInfo stand in the
// order input, output, cache creation, cache read, so the first frame's 12, 1 and 3 become {12, 1,
// 0, 3}, with 0 for the creation count it leaves out.
std::vector<AnthropicStreamEvent> body_events() {
    return {
        MessageStart{"msg_1", "claude-x", UsageInfo{12, 1, 0, 3}},
        Ping{},
        ContentBlockStart{0, ContentBlock::text("")},
        ContentBlockDelta{0, TextDelta{"你好，世界€"}},
        ContentBlockStop{0},
        MessageDelta{"end_turn", UsageInfo{0, 9, 0, 0}},
        MessageStop{},
    };
}

// Runs both forms of the stream, the task and the pulled one, over the same cuts, so that neither
// can drift from the other in how it carries half a line or half a character to the next chunk.
TEST(AnthropicStreamTest, BodySplitAtEveryByteGivesTheSameEventsInOrder) {
    const auto want = body_events();
    // Both ends are included: a cut at 0 makes the first chunk empty and a cut at kBody.size() the
    // last one. An empty chunk must not be taken for the end of the body.
    for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
        auto [got, seen] = run({kBody.substr(0, cut), kBody.substr(cut)});
        ASSERT_EQ(got, want) << "cut at " << cut;
        ASSERT_EQ(seen, want) << "cut at " << cut;
        ASSERT_EQ(pull({kBody.substr(0, cut), kBody.substr(cut)}), want) << "cut at " << cut;
    }
    // With one byte per chunk, a three-byte character spans three reads and a line many more, so
    // unfinished state must survive more than the single boundary tried above.
    std::vector<std::string> bytes;
    for (char c : kBody)
        bytes.emplace_back(1, c);
    EXPECT_EQ(run(bytes).first, want);
    EXPECT_EQ(pull(bytes), want);
}

TEST(AnthropicStreamTest, EndsWithoutStopOrWithReadErrorReportInBand) {
    // The position lies just after the blank line that closes message_delta, so the text before it
    // is whole frames and makes the events of body_events() without the last.
    const auto cut = kBody.find("event: message_stop");
    auto want = body_events();
    want.pop_back();

    // Ended early: the handler and the channel both see "stream_incomplete"; an unclosed frame is dropped.
    auto [got, seen] = run({kBody.substr(0, cut) + "event: message_stop\n"});
    // The added line names message_stop, but no blank line follows to close the frame. It
    // therefore counts neither as an event nor as the proper end of the stream.
    auto incomplete = want;
    incomplete.push_back(StreamError{"stream_incomplete", "stream ended before message_stop"});
    EXPECT_EQ(got, incomplete);
    EXPECT_EQ(seen, incomplete);
    EXPECT_EQ(pull({kBody.substr(0, cut) + "event: message_stop\n"}), incomplete);

    // A read failure: "stream_error" reaches the channel only.
    auto [got2, seen2] = run({kBody.substr(0, cut)}, "connection reset");
    // Stops the test here if the count is wrong, since back() on an empty list below would be
    // undefined.
    ASSERT_EQ(got2.size(), want.size() + 1);
    const auto* e = std::get_if<StreamError>(&got2.back());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_type, "stream_error");
    // The reader's own text, "connection reset", is kept at the end, behind the prefixes that say
    // where it failed.
    EXPECT_EQ(e->message, "API error: stream read error: connection reset");
    // The handler saw the six events before the failure and nothing about the failure itself,
    // unlike the early end above, which it was told of.
    EXPECT_EQ(seen2, want);
    EXPECT_EQ(pull({kBody.substr(0, cut)}, "connection reset"), got2);

    // A line over the cap ends both forms with a read error after the events before it.
    const std::string endless_line = "data: " + std::string(SseByteDecoder::kMaxLineBytes, 'x');
    // The line is six bytes over the cap, by its "data: " prefix, and has no line feed. The cap
    // must thus hold for a line still being gathered, not just for one that has ended.
    auto [got4, seen4] = run({kBody.substr(0, cut), endless_line});
    ASSERT_EQ(got4.size(), want.size() + 1);
    EXPECT_EQ(got4.back(), AnthropicStreamEvent(
                               StreamError{"stream_error", "API error: stream read error: line too long"}));
    EXPECT_EQ(seen4, want);
    EXPECT_EQ(pull({kBody.substr(0, cut), endless_line}), got4);

    // Events after message_stop still arrive, and nothing is added at the end.
    auto [got3, _] = run({kBody + "event: ping\ndata:\n\n"});
    // The last event is now a ping, yet no "stream_incomplete" follows: what counts is that
    // message_stop was seen at some point, not that it came last.
    auto after = body_events();
    after.push_back(Ping{});
    EXPECT_EQ(got3, after);
    EXPECT_EQ(pull({kBody + "event: ping\ndata:\n\n"}), after);
}

TEST(AnthropicStreamTest, DroppedReceiverStopsTheTaskQuietly) {
    auto [tx, receiver] = tolm::base::channel<AnthropicStreamEvent>(256);
    // Owns the receiver from here on, so that the reader below can end its life by moving it out.
    auto rx = std::move(receiver);
    int reads = 0;
    BodyReader endless = [&]() -> tolm::base::Result<std::optional<std::string>, std::string> {
        // The second read moves the receiver into a local that dies at the closing brace, before
        // the chunk is returned. The first ping has then been sent to a live receiver and the
        // second finds none.
        if (++reads == 2) {
            auto dropped = std::move(rx);
        }
        // The body never ends and never fails, so a failed send is the one thing that can stop the
        // loop. If it were ignored, this test would not finish.
        return std::optional<std::string>("event: ping\n\n");
    };
    Recording handler;
    EXPECT_FALSE(process_sse_stream(endless, std::move(tx), handler));
    // No third read takes place: the task gives up at the failed send instead of reading on for
    // nobody.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(handler.seen.size(), 2u);  // the second ping was seen, its send failed
}

TEST(AnthropicStreamTest, TaskReadsALoopbackResponseCutInsideCharacters) {
    tolm::testing::ScriptedHttpServer server;
    // Cuts fall inside the three-byte characters of the text delta and between CR and LF.
    const auto text_at = kBody.find("你好");
    // The first CRLF of the body, so crlf + 1 parts its CR from its LF. In the text, the first
    // character takes bytes 0 to 2 and the second 3 to 5. Cutting at 1 splits the first, while 4
    // and 5 spread the second over three pieces.
    const auto crlf = kBody.find("\r\n");
    server.on("POST", "/v1/messages",
              tolm::testing::ScriptedResponse::sse(kBody, {crlf + 1, text_at + 1, text_at + 4, text_at + 5},
                                                   std::chrono::milliseconds(5)));
    auto client = tolm::base::HttpClient::create({});
    ASSERT_TRUE(client);
    tolm::base::HttpRequest post;
    post.method = "POST";
    post.url = server.url("/v1/messages");
    post.body = "{}";
    auto response = client->open_stream(post);
    ASSERT_TRUE(response) << response.error().message();
    auto handler = std::make_shared<Recording>();
    // The receiver is handed back while the response may still be arriving, so the loop below has
    // to wait for events; drain could find the channel empty too early.
    auto rx = start_stream_task(std::move(response).value(), handler);
    std::vector<AnthropicStreamEvent> got;
    for (;;) {
        // The time limit turns a stalled task into a failed test: an error by timeout also leaves
        // the loop, but is not of the kind closed.
        auto e = rx.recv(std::chrono::seconds(30));
        if (!e) {
            EXPECT_EQ(e.error().kind, tolm::base::RecvErrorKind::closed);  // closed once the task is done
            break;
        }
        got.push_back(std::move(e).value());
    }
    EXPECT_EQ(got, body_events());
}

// The waiting counterpart of drain, for a task that may still be running. It returns at the first
// error, and expects that error to be the closed channel, so a partial list after a timeout is
// reported as well.
std::vector<AnthropicStreamEvent> receive_all(tolm::base::Receiver<AnthropicStreamEvent>& rx) {
    std::vector<AnthropicStreamEvent> got;
    for (;;) {
        auto e = rx.recv(std::chrono::seconds(30));
        if (!e) {
            EXPECT_EQ(e.error().kind, tolm::base::RecvErrorKind::closed);
            return got;
        }
        got.push_back(std::move(e).value());
    }
}

// Takes the path from client to events as a whole: two clients that must be refused before
// anything is sent, then one whose request reaches the server and whose answer comes back through
// both channel and handler.
TEST(AnthropicStreamTest, OpenStreamSendsAStreamingRequestAndDeliversItsEvents) {
    tolm::testing::ScriptedHttpServer server;
    server.on("POST", "/v1/messages", tolm::testing::ScriptedResponse::sse(kBody, {10, 200}, {}));
    auto make = [&](std::string key, bool codex) {
        ClientConfig config = ClientConfig::defaults();
        config.api_base = server.base_url();
        config.api_key = std::move(key);
        config.use_codex = codex;
        // Without retries a call makes at most one request, so the request counts checked below
        // are exact.
        config.retry.max_retries = 0;
        return AnthropicClient::create(std::move(config)).value();
    };
    auto request = [] {
        auto r = CreateMessageRequestBuilder("claude-sonnet-4-5", 64).build();
        // Set to false on purpose: open_stream has to turn streaming on itself, which the last
        // check reads back from the body the server received.
        r.stream = false;
        return r;
    };

    auto codex = open_stream(make("k", true), request(), std::make_shared<NullStreamHandler>());
    ASSERT_FALSE(codex);
    // Compares the displayed text, so the wording of the refusal is fixed here along with its
    // kind.
    EXPECT_EQ(codex.error().display(),
              core::EngineError::other("Codex provider does not support streaming yet").display());
    auto keyless = open_stream(make("", false), request(), std::make_shared<NullStreamHandler>());
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().kind(), core::EngineError::Kind::Authentication);
    // Both refusals were made locally. Had either client sent its request first, the count would
    // not be zero.
    EXPECT_EQ(server.request_count(), 0u);

    auto handler = std::make_shared<Recording>();
    auto rx = open_stream(make("k", false), request(), handler);
    ASSERT_TRUE(rx) << rx.error().display();
    EXPECT_EQ(receive_all(*rx), body_events());
    EXPECT_EQ(handler->seen, body_events());
    // Must hold before requests()[0] is read on the next line.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(json::parse(server.requests()[0].body).at("stream"), true);
}

// Fixes how strictly frames are read. Usage is taken whole or not at all: {"input_tokens":1} lacks
// the output count, so message_start gets zeros instead of a 1, and message_delta gets no usage. A
// cache count that is null reads as 0. A message_delta without a "delta" object makes no event,
// even when its usage is good, while an empty "delta" is enough to make one.
TEST(AnthropicStreamTest, FramesToEvents) {
    struct Case {
        // No value stands for a frame that had no event line.
        std::optional<std::string> event;
        // Passed as raw text. For ping and message_stop it is not looked at, so "not json" and an
        // empty string still give their events.
        std::string data;
        // No value means that the frame makes no event. An error frame fills gaps inside its
        // "error" object with defaults, but without that object it makes none.
        std::optional<AnthropicStreamEvent> want;
    };
    // An index must be an unsigned whole number that fits 64 bits: 18446744073709551615 passes,
    // while -1, 1.5 and "1" do not. A delta may also be an array of its type and its text, as in
    // ["signature_delta","c2ln"], but then of exactly two items, both strings. Unknown members
    // such as "x" are passed over, yet they must still be valid JSON, or the whole frame is
    // refused.
    const Case cases[] = {
        {"ping", "not json", Ping{}},
        {"message_stop", "", MessageStop{}},
        {"message_start", R"({"message":{"id":"m","model":"x"}})", MessageStart{"m", "x", {}}},
        {"message_start", R"({"message":{"id":"m","model":"x","usage":{"input_tokens":1}}})",
         MessageStart{"m", "x", {}}},
        {"message_start", R"({"message":{"id":"m"}})", std::nullopt},
        {"message_start", R"({"message":{"id":7,"model":"x"}})", std::nullopt},
        {"message_start",
         R"({"message":{"id":"m","model":"x","usage":{"input_tokens":5,"output_tokens":1,)"
         R"("cache_creation_input_tokens":null,"cache_read_input_tokens":null}}})",
         MessageStart{"m", "x", {5, 1, 0, 0}}},
        {"message_delta", R"({"delta":{"stop_reason":null},"usage":{"output_tokens":4}})",
         MessageDelta{std::nullopt, UsageInfo{0, 4, 0, 0}}},
        {"message_delta",
         R"({"delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":12,"cache_creation_input_tokens":null,)"
         R"("cache_read_input_tokens":3,"output_tokens":40}})",
         MessageDelta{"end_turn", UsageInfo{12, 40, 0, 3}}},
        {"message_delta", R"({"delta":{},"usage":{"input_tokens":12}})", MessageDelta{}},
        {"message_delta", R"({"delta":{"stop_reason":"tool_use"}})", MessageDelta{"tool_use", std::nullopt}},
        {"message_delta", R"({"usage":{"input_tokens":1,"output_tokens":4}})", std::nullopt},
        {"error", R"({"error":{}})", StreamError{"unknown", "Unknown error"}},
        {"error", R"({"error":{"type":"overloaded_error","message":"busy"}})",
         StreamError{"overloaded_error", "busy"}},
        {"error", R"({"type":"error"})", std::nullopt},
        {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
         ContentBlockDelta{1, InputJsonDelta{"{\"a"}}},
        {"content_block_delta", R"({"index":2,"delta":["signature_delta","c2ln"]})",
         ContentBlockDelta{2, SignatureDelta{"c2ln"}}},
        {"content_block_delta", R"({"index":2,"delta":{"type":"thinking_delta","thinking":"hm","x":1}})",
         ContentBlockDelta{2, ThinkingDelta{"hm"}}},
        {"content_block_delta", R"({"index":0,"delta":{"type":"citations_delta","citation":{}}})",
         std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta"}})", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":5}})", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":["text_delta","a","b"]})", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":["text_delta",1]})", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":"text_delta"})", std::nullopt},
        // The last of repeated keys counts, at both levels and whatever came first.
        {"content_block_delta",
         R"({"delta":{"text":"a","type":"x","type":"text_delta","text":"b"},"index":0,"index":4})",
         ContentBlockDelta{4, TextDelta{"b"}}},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a","text":null}})",
         std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"},"delta":7})",
         std::nullopt},
        {"content_block_delta", R"({"index":3,"delta":{"type":"text_delta","text":"a"},"index":-3})",
         std::nullopt},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":0})", std::nullopt},
        // The whole text must be one JSON value, checked past the members that matter.
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}} x)", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"},"x":[1,}})",
         std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a\ud800"}})",
         std::nullopt},
        {"content_block_delta", R"([{"index":0,"delta":{"type":"text_delta","text":"a"}}])", std::nullopt},
        {"content_block_delta",
         R"({"index":1,"extra":{"deep":[{"a":"b"}]},"delta":{"type":"text_delta",)"
         R"("text":"\u00e9\n"}})",
         ContentBlockDelta{1, TextDelta{"é\n"}}},
        {"content_block_start",
         R"({"index":3,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{}}})",
         ContentBlockStart{3, ContentBlock::ToolUse{"t1", "ls", json::object(), std::nullopt}}},
        // What the vendors leave out of a start event, the deltas fill in: it starts empty.
        {"content_block_start", R"({"index":0,"content_block":{"type":"thinking","thinking":""}})",
         ContentBlockStart{0, ContentBlock::Thinking{"", ""}}},
        {"content_block_start", R"({"index":0,"content_block":{"type":"thinking"}})",
         ContentBlockStart{0, ContentBlock::Thinking{"", ""}}},
        {"content_block_start", R"({"index":1,"content_block":{"type":"text"}})",
         ContentBlockStart{1, ContentBlock::text("")}},
        {"content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"t2","name":"ls"}})",
         ContentBlockStart{2, ContentBlock::ToolUse{"t2", "ls", json::object(), std::nullopt}}},
        {"content_block_start", R"({"index":2,"content_block":{"type":"tool_use","name":"ls"}})",
         std::nullopt},
        {"content_block_start", R"({"index":0,"content_block":{"type":"thinking","signature":7}})",
         std::nullopt},
        {"content_block_start", R"({"index":0,"content_block":{"type":"nonsense"}})", std::nullopt},
        {"content_block_stop", R"({"index":18446744073709551615})",
         ContentBlockStop{18446744073709551615ull}},
        {"content_block_stop", R"({"index":-1})", std::nullopt},
        {"content_block_stop", R"({"index":1.5})", std::nullopt},
        {"content_block_stop", R"({"index":"1"})", std::nullopt},
        {"content_block_stop", "{broken", std::nullopt},
        {"Ping", "", std::nullopt},  // names are case-sensitive
    };
    // A failing row prints its event name and data and the loop goes on, so one run shows every
    // row that is wrong.
    for (const auto& c : cases) {
        EXPECT_EQ(frame_to_event(c.event, c.data), c.want) << c.event.value_or("<none>") << " " << c.data;
    }
}

TEST(AnthropicStreamTest, UnknownEventNamesAreLoggedAtDebugAndUnreadableFramesAsSkipped) {
    tolm::base::log::ScopedCapture logs;
    // The data says "ping", but the frame has no event name, and the type in the data does not
    // stand in for it.
    EXPECT_FALSE(frame_to_event(std::nullopt, R"({"type":"ping"})"));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.contains("Unhandled SSE event type"));
    // A frame of a known event that cannot be read may hold part of the answer: it is never dropped
    // silently.
    EXPECT_FALSE(frame_to_event(std::string("content_block_stop"), "{}"));
    // Here the index is fine and the block's type is the unknown part. The type has to show up in
    // the log, so that a reader can tell what was left out of the answer.
    EXPECT_FALSE(frame_to_event(std::string("content_block_start"),
                                R"({"index":0,"content_block":{"type":"server_tool_use"}})"));
    EXPECT_FALSE(frame_to_event(std::string("content_block_delta"),
                                R"({"index":0,"delta":{"type":"citations_delta","citation":{}}})"));
    const auto records = logs.records();
    // One record from the unnamed frame and one for each of the three unreadable frames, so none
    // of them is logged twice.
    ASSERT_EQ(records.size(), 4u);
    // Starts at 1 because record 0 is the unhandled name, which is not a warning.
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_EQ(records[i].level, tolm::base::log::Level::Warn) << records[i].message;
    EXPECT_TRUE(logs.contains("event=content_block_stop reason=no index"));
    EXPECT_TRUE(logs.contains("event=content_block_start"));
    EXPECT_TRUE(logs.contains("server_tool_use"));
    EXPECT_TRUE(logs.contains("event=content_block_delta"));
}

// ---- accumulation ----

StreamAccumulator fold(const std::vector<AnthropicStreamEvent>& events) {
    // Returned unfinished, so that a test can still take the invalid tool inputs; finish()
    // consumes the accumulator.
    StreamAccumulator acc;
    for (const auto& e : events)
        acc.on_event(e);
    return acc;
}

// Finished blocks are listed in the order of their stops, not of their indexes. The stops come as
// 3, 1, 0, so the message holds the redacted block, the text and then the thinking. Block 2 is
// started but never stopped, and is left out. Deltas are joined per block, "ab" and "cd" to
// "abcd", and a delta of the wrong kind or for an index that is not open changes nothing.
TEST(StreamAccumulatorTest, BlocksInStopOrderWithUsageAndStopReason) {
    auto acc = fold({
        MessageStart{"msg_9", "m", UsageInfo{100, 2, 5, 7}},
        ContentBlockStart{0, ContentBlock::Thinking{"", ""}},
        ContentBlockStart{1, ContentBlock::text("")},
        ContentBlockDelta{0, ThinkingDelta{"think "}},
        ContentBlockDelta{0, ThinkingDelta{"more"}},
        ContentBlockDelta{0, SignatureDelta{"ab"}},
        ContentBlockDelta{0, SignatureDelta{"cd"}},
        ContentBlockDelta{1, TextDelta{"你"}},
        ContentBlockDelta{1, InputJsonDelta{"ignored"}},  // wrong pair
        ContentBlockDelta{7, TextDelta{"nowhere"}},       // no open block
        ContentBlockDelta{1, TextDelta{"好"}},
        ContentBlockStart{2, ContentBlock::text("never stops")},
        ContentBlockStart{3, ContentBlock::RedactedThinking{"x"}},  // kept whole, as it came
        ContentBlockStop{3},
        ContentBlockStop{1},
        ContentBlockStop{0},
        ContentBlockStop{0},  // already gone
        MessageDelta{"end_turn", UsageInfo{100, 10, 5, 7}},
        MessageDelta{std::nullopt, UsageInfo{0, 15, 0, 0}},
        MessageStop{},
    });
    EXPECT_TRUE(acc.take_invalid_tool_inputs().empty());
    auto [message, usage, stop] = std::move(acc).finish();
    EXPECT_EQ(message.role, core::Role::Assistant);
    EXPECT_EQ(message.uuid, std::optional<std::string>("msg_9"));
    EXPECT_EQ(message.content, core::MessageContent(std::vector<ContentBlock>{
                                   ContentBlock::RedactedThinking{"x"}, ContentBlock::text("你好"),
                                   ContentBlock::Thinking{"think more", "abcd"}}));
    // The output count goes from 2 to 10 to 15 and is not summed to 27. The zeros in the last
    // delta mean "not given" and leave 100, 5 and 7 as they were.
    EXPECT_EQ(usage, (UsageInfo{100, 15, 5, 7}));
    // The second message_delta has no stop reason and must not wipe out the one before it.
    EXPECT_EQ(stop, std::optional<std::string>("end_turn"));
}

// The counts in a message_delta are totals so far, and servers differ in which of them they
// repeat. Adding them up would count the input twice: the first row would end at 200 instead of
// 100.
TEST(StreamAccumulatorTest, DeltaUsageIsARunningTotal) {
    struct Case {
        const char* name;
        UsageInfo start;
        std::vector<UsageInfo> deltas;
        UsageInfo want;
    };
    // The last row starts from zeros, so its counts come from the delta alone; the second keeps
    // input 12 and cache read 3 from the start, since its delta gives only the output.
    const Case cases[] = {
        {"input repeated, output total", {100, 1, 5, 7}, {{100, 10, 5, 7}, {0, 15, 0, 0}}, {100, 15, 5, 7}},
        {"output alone", {12, 1, 0, 3}, {{0, 9, 0, 0}}, {12, 9, 0, 3}},
        {"counts only in the delta", {}, {{80, 20, 0, 3}}, {80, 20, 0, 3}},
    };
    for (const auto& c : cases) {
        std::vector<AnthropicStreamEvent> events = {MessageStart{"m", "x", c.start}};
        for (const auto& d : c.deltas)
            events.push_back(MessageDelta{std::nullopt, d});
        auto [message, usage, stop] = fold(events).finish();
        EXPECT_EQ(usage, c.want) << c.name;
    }
}

// Three ends for a tool's input. For t0 the text breaks off after a comma and is repaired to
// {"path":"a.txt"}, which replaces the input the start event gave. For t1 a key has no value, so
// the text is recorded as invalid and the input becomes an empty object. t2 gets no deltas, keeps
// its empty object and is not counted as invalid.
TEST(StreamAccumulatorTest, ToolInputsParsedRepairedOrRecordedAsInvalid) {
    tolm::base::log::ScopedCapture logs;
    auto acc = fold({
        ContentBlockStart{0, ContentBlock::ToolUse{"t0", "read", json{{"from_start", 1}}, std::nullopt}},
        ContentBlockDelta{0, InputJsonDelta{R"({"path":"a.txt",)"}},
        ContentBlockStop{0},
        ContentBlockStart{1, ContentBlock::ToolUse{"t1", "write", json::object(), std::nullopt}},
        ContentBlockDelta{1, InputJsonDelta{R"({"text":)"}},
        ContentBlockStop{1},
        ContentBlockStart{2, ContentBlock::ToolUse{"t2", "ls", json::object(), std::nullopt}},
        ContentBlockStop{2},
        MessageDelta{std::nullopt, UsageInfo{0, 4, 0, 0}},
    });
    // Has to come before finish(), which consumes the accumulator. The entries are keyed by tool
    // id.
    auto invalid = acc.take_invalid_tool_inputs();
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_TRUE(invalid.contains("t1"));
    // Taking the entries also clears them, so a second call finds nothing to report twice.
    EXPECT_TRUE(acc.take_invalid_tool_inputs().empty());
    EXPECT_TRUE(logs.contains("Invalid tool-call JSON"));

    auto [message, usage, stop] = std::move(acc).finish();
    // There was no message_start, so the message has no id; its blocks and the usage of the delta
    // are still kept.
    EXPECT_EQ(message.uuid, std::nullopt);
    EXPECT_EQ(usage, (UsageInfo{0, 4, 0, 0}));
    EXPECT_EQ(stop, std::nullopt);
    // The tool use with the invalid input stays in the message with an empty object. A caller
    // learns that it is not a real empty input only from the entries taken above.
    EXPECT_EQ(message.content, core::MessageContent(std::vector<ContentBlock>{
                                   ContentBlock::ToolUse{"t0", "read", json{{"path", "a.txt"}}, std::nullopt},
                                   ContentBlock::ToolUse{"t1", "write", json::object(), std::nullopt},
                                   ContentBlock::ToolUse{"t2", "ls", json::object(), std::nullopt},
                               }));
}

// With no events at all, finish() still gives a message: its content is a list of blocks with
// nothing in it, and its counts are zero.
TEST(StreamAccumulatorTest, EmptyStreamFinishesWithAnEmptyBlockList) {
    auto [message, usage, stop] = StreamAccumulator{}.finish();
    EXPECT_EQ(message.content, core::MessageContent(std::vector<ContentBlock>{}));
    EXPECT_EQ(usage, UsageInfo{});
}

}  // namespace
}  // namespace ostrel::api::anthropic
