/*
 * Each test feeds whole lines to a fresh decoder and looks at the events it appends, usually
 * against one complete expected list, so that an extra or reordered event fails too. The helper
 * feed plays the reading caller, while data_line and delta_chunk build well-formed payloads. Raw
 * strings serve where key order, repeated keys or damage matter, because a json value could not
 * carry them. Where a payload should lead to no event, the log text can show that it was noticed.
 */
#include "engine/api/openai_chat_decoder.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using E = StreamEvent;

// Stops at the end marker, so lines after it are not fed. The flag is only ever set to true; the
// caller has to start it at false.
std::vector<StreamEvent> feed(OpenAiChatDecoder& d, const std::vector<std::string>& lines,
                              bool* done = nullptr) {
    std::vector<StreamEvent> out;
    for (const auto& line : lines) {
        if (d.feed_line(line, out)) {
            if (done != nullptr)
                *done = true;
            break;
        }
    }
    return out;
}

std::string data_line(const json& chunk) {
    return "data: " + chunk.dump();
}

// A finish of nullptr becomes a JSON null, which the decoder reads as no finish reason. The
// explicit json::array keeps the single choice inside an array.
json delta_chunk(json delta, json finish = nullptr) {
    return json{
        {"choices", json::array({json{{"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

TEST(OpenAiChatDecoder, TextAnswer) {
    OpenAiChatDecoder d;
    json last = delta_chunk(json::object(), "stop");
    last["usage"] = json{{"prompt_tokens", 10}, {"completion_tokens", 2}};
    json first = delta_chunk(json{{"content", "你好"}});
    first["id"] = "chatcmpl-1";
    first["model"] = "gpt-x";
    bool done = false;
    // The comment line and the event line give nothing. "data:[DONE]  " shows that the space after
    // the colon is optional and trailing blanks are dropped; it ends the feed, so the payload
    // after it is not read.
    auto out = feed(
        d,
        {": keep-alive", "event: message", data_line(first), data_line(delta_chunk(json{{"content", "!"}})),
         data_line(last), "data:[DONE]  ", "data: {\"never\":1}"},
        &done);
    EXPECT_TRUE(done);
    // The chunk with the finish reason closes block 0 and brings the usage along; the end marker
    // adds only MessageStop.
    std::vector<StreamEvent> expected{E::MessageStart{"chatcmpl-1", "gpt-x", {}},
                                      E::ContentBlockStart{0, ContentBlock::text("")},
                                      E::TextDelta{0, "你好"},
                                      E::TextDelta{0, "!"},
                                      E::ContentBlockStop{0},
                                      E::MessageDelta{StopReason::end_turn(), UsageInfo{10, 2, 0, 0}},
                                      E::MessageStop{}};
    EXPECT_EQ(out, expected);
}

TEST(OpenAiChatDecoder, ReasoningThenNativeToolCall) {
    OpenAiChatDecoder d;
    // The key is now both the vendor's own and a common spelling. Slot 0 is tried first, so
    // "think" wins although "reasoning_content" ranks first among the common ones.
    d.reasoning_field = "reasoning";
    auto out = feed(
        d, {data_line(delta_chunk(json{{"reasoning", "think"}, {"reasoning_content", "ignored"}})),
            data_line(delta_chunk(json{
                {"tool_calls",
                 json::array({json{
                     {"index", 2}, {"id", "c1"}, {"function", {{"name", "Read"}, {"arguments", ""}}}}})}})),
            data_line(delta_chunk(json{
                {"tool_calls", json::array({json{{"index", 2}, {"function", {{"arguments", "{\"a\""}}}}})}})),
            data_line(
                delta_chunk(json{{"tool_calls", json::array({json{{"function", {{"arguments", ":1}"}}}}})}})),
            data_line(delta_chunk(json::object(), "tool_calls"))});
    // Index 2 becomes block 3. The empty arguments beside the name give no delta, and the thinking
    // block is stopped before the tool block starts.
    std::vector<StreamEvent> expected{
        E::MessageStart{"unknown", "", {}},
        E::ContentBlockStart{0, ContentBlock::text("")},
        E::ContentBlockStart{kThinkingBlockIndex, ContentBlock::Thinking{"", ""}},
        E::ReasoningDelta{kThinkingBlockIndex, "think"},
        E::ContentBlockStop{kThinkingBlockIndex},
        E::ContentBlockStart{3, ContentBlock::ToolUse{"c1", "Read", json::object(), std::nullopt}},
        E::InputJsonDelta{3, "{\"a\""},
        E::InputJsonDelta{1, ":1}"},  // no index: block 1
        E::ContentBlockStop{0},
        E::ContentBlockStop{3},
        E::MessageDelta{StopReason::tool_use(), std::nullopt}};
    EXPECT_EQ(out, expected);
    // There was no [DONE], so MessageStop is left to finish, which adds it because a finish reason
    // was seen.
    std::vector<StreamEvent> tail;
    d.finish(tail);
    EXPECT_EQ(tail, (std::vector<StreamEvent>{E::MessageStop{}}));
}

TEST(OpenAiChatDecoder, DeepSeekModelTurnsOnInTextCallsAndStopBecomesToolUse) {
    OpenAiChatDecoder d;
    json first =
        delta_chunk(json{{"content", "看一下 <|tool_call|>{\"name\":\"Read\",\"arguments\":{\"p\":\"x\"}}"}});
    // The mixed case matters: the model name is lower-cased before the search.
    first["model"] = "DeepSeek-Chat";
    auto out =
        feed(d, {data_line(first), data_line(delta_chunk(json{{"content", "</|tool_call|>"}}, "stop"))});
    ASSERT_TRUE(d.dsml.has_value());
    // MessageStart, the start of block 0, the text, the tool start, its arguments, two stops and
    // the final delta. The markup itself must not show up as text.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[2], (E::TextDelta{0, "看一下 "}));
    const auto* start = out[3].get_if<E::ContentBlockStart>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->index, kTextToolCallBase);
    EXPECT_EQ(start->content_block.get_if<ContentBlock::ToolUse>()->name, "Read");
    // The id is generated, so only its prefix is compared.
    EXPECT_EQ(start->content_block.get_if<ContentBlock::ToolUse>()->id.substr(0, 5), "call_");
    EXPECT_EQ(out[4], (E::InputJsonDelta{kTextToolCallBase, "{\"p\":\"x\"}"}));
    EXPECT_EQ(out[5], (E::ContentBlockStop{0}));
    EXPECT_EQ(out[6], (E::ContentBlockStop{kTextToolCallBase}));
    // The vendor said "stop"; the one call found in the text turns it into tool use.
    EXPECT_EQ(out[7], (E::MessageDelta{StopReason::tool_use(), std::nullopt}));
}

TEST(OpenAiChatDecoder, IgnoredAndUsageOnlyChunks) {
    tolm::base::log::ScopedCapture logs;
    OpenAiChatDecoder d;
    // The upper-case prefix is not matched, so that [DONE] does not end the feed. The unreadable
    // second line opens no message; the payload with the empty choices array does. The reasons
    // "null" and "" end nothing, nor does "stop" in a choice without a delta.
    auto out =
        feed(d, {"DATA: [DONE]", "data: {",
                 data_line(json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 1}}}}),
                 data_line(json{{"usage", {{"prompt_tokens", 5}}}}),
                 data_line(delta_chunk(json::object(), "null")), data_line(delta_chunk(json::object(), "")),
                 data_line(json{{"choices", json::array({json{{"finish_reason", "stop"}}})}}),
                 R"(data: {"error":{"message":"The server had an error","type":"server_error"}})"});
    EXPECT_TRUE(logs.contains("Failed to parse SSE chunk: "));
    EXPECT_TRUE(
        logs.contains(R"(The stream reported an error: {"error":{"message":"The server had an error")"));
    // The usage of a chunk with no choices is read too: it is how streams asked for usage report it.
    std::vector<StreamEvent> expected{E::MessageStart{"unknown", "", {}},
                                      E::ContentBlockStart{0, ContentBlock::text("")},
                                      E::MessageDelta{std::nullopt, UsageInfo{1, 0, 0, 0}},
                                      E::MessageDelta{std::nullopt, UsageInfo{5, 0, 0, 0}}};
    EXPECT_EQ(out, expected);
    std::vector<StreamEvent> tail;
    d.finish(tail);
    EXPECT_TRUE(tail.empty());  // no finish reason was seen
}

// Moonshot's last chunk, as its documentation shows it: the usage inside the choice, beside the finish
// reason. Read only for a vendor whose entry says so; usage beside the choices still wins.
TEST(OpenAiChatDecoder, UsageInsideTheChoiceIsReadForVendorsThatPutItThere) {
    const std::string last =
        R"(data: {"id":"cmpl-1","object":"chat.completion.chunk","created":1698999575,"model":"moonshot-v1-8k",)"
        R"("choices":[{"index":0,"delta":{},"finish_reason":"stop",)"
        R"("usage":{"prompt_tokens":19,"completion_tokens":13,"total_tokens":32,"cached_tokens":4}}]})";
    const std::string both =
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop","usage":{"prompt_tokens":19}}],)"
        R"("usage":{"prompt_tokens":7,"completion_tokens":1}})";
    // Reads the usage off the last event, which is the delta sent with the finish reason because
    // no end marker is fed.
    const auto stop_usage = [](bool in_choice, const std::string& line) {
        OpenAiChatDecoder d;
        d.usage_in_choice = in_choice;
        auto out = feed(d, {line});
        const auto* delta = out.back().get_if<E::MessageDelta>();
        return delta ? delta->usage : std::nullopt;
    };
    EXPECT_EQ(stop_usage(true, last), (UsageInfo{19, 13, 0, 0}));
    EXPECT_EQ(stop_usage(false, last), std::nullopt);
    // The 7 beside the choices is taken, not the 19 inside.
    EXPECT_EQ(stop_usage(true, both), (UsageInfo{7, 1, 0, 0}));
}

TEST(OpenAiChatDecoder, FirstPayloadThatIsNoObjectOpensTheMessageAndHugeToolIndexSparesTheText) {
    auto tool_call = [](json index) {
        json call = {{"id", "t"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
        if (!index.is_null())
            call["index"] = std::move(index);
        return data_line(delta_chunk(json{{"tool_calls", json::array({call})}}));
    };
    // The first payload opens the message, so the id and model of the next chunk come too late.
    json second = delta_chunk(json{{"content", "a"}});
    second["id"] = "c2";
    second["model"] = "m2";
    OpenAiChatDecoder d;
    // [1] is valid JSON without members, so the message opens with the defaults. The largest index
    // would wrap to 0 when one is added and so counts as missing, giving block 1; one less gives
    // the largest block number.
    auto out =
        feed(d, {"data: [1]", data_line(second), tool_call(json(std::numeric_limits<std::uint64_t>::max())),
                 tool_call(json(std::numeric_limits<std::uint64_t>::max() - 1))});
    const auto tool = ContentBlock::ToolUse{"t", "f", json::object(), std::nullopt};
    const std::size_t last = std::numeric_limits<std::size_t>::max();
    std::vector<StreamEvent> expected{E::MessageStart{"unknown", "", {}},
                                      E::ContentBlockStart{0, ContentBlock::text("")},
                                      E::TextDelta{0, "a"},
                                      E::ContentBlockStart{1, tool},
                                      E::InputJsonDelta{1, "{}"},
                                      E::ContentBlockStart{last, tool},
                                      E::InputJsonDelta{last, "{}"}};
    EXPECT_EQ(out, expected);
}

TEST(OpenAiChatDecoder, ChunksAreReadWhateverTheirKeyOrder) {
    OpenAiChatDecoder d;
    auto out = feed(
        d,
        {// Members in any order, unused ones skipped, only the first choice used.
         R"(data: {"object":"chunk","choices":[{"finish_reason":null,"delta":{"role":"assistant","content":"a"},)"
         R"("logprobs":{"x":[1,2]}},{"delta":{"content":"second choice"}}],"model":"m1","id":"c9"})",
         // A repeated key counts as its last occurrence, as in a parsed tree.
         R"(data: {"choices":[{"delta":{"content":"lost"}}],"choices":[{"delta":{"content":"b","content":"c"}}]})",
         // A chunk damaged after its useful part gives nothing at all.
         R"(data: {"choices":[{"delta":{"content":"never"}}],"usage":{"prompt_tokens":1,}})",
         R"(data: {"usage":{"prompt_tokens":3},"choices":[{"finish_reason":"length","delta":{}}]})"});
    // The last payload names its usage before the choices, yet both end up in one delta, as events
    // are made after the whole payload is read. With no end marker fed, there is no MessageStop.
    std::vector<StreamEvent> expected{E::MessageStart{"c9", "m1", {}},
                                      E::ContentBlockStart{0, ContentBlock::text("")},
                                      E::TextDelta{0, "a"},
                                      E::TextDelta{0, "c"},
                                      E::ContentBlockStop{0},
                                      E::MessageDelta{StopReason::max_tokens(), UsageInfo{3, 0, 0, 0}}};
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace ostrel::api
