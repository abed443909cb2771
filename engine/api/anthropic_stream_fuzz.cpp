// The Messages API event stream. An answer written from the input (a message start, text, tool and thinking
// blocks whose deltas interleave and stop in any order, pings and events of other names between, the
// message delta and stop; each frame's JSON compact or spread over several data lines) decodes to the events
// it was written from however the body is cut, and folds into the message, usage and stop reason those
// events make. Any body decodes to the same events however it is cut, and a frame's event depends on its
// JSON's value alone, not on how the value is spelled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/anthropic_stream.hpp"
#include "testing/fuzz_check.hpp"

using namespace ostrel::api::anthropic;
using nlohmann::json;
using ostrel::api::SseByteDecoder;
using ostrel::api::SseFrame;
using ostrel::api::SseLineParser;
using ostrel::core::ContentBlock;
using ostrel::core::UsageInfo;
using tolm::testing::cut;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;
using tolm::testing::stream_input;

namespace {

std::vector<AnthropicStreamEvent> decode(const std::vector<std::string_view>& pieces, bool& complete) {
    StreamDecoder decoder;
    std::vector<AnthropicStreamEvent> events;
    for (auto piece : pieces)
        fuzz_check(decoder.push(std::string(piece), events));
    complete = !decoder.end();
    return events;
}

std::string text_of(std::string_view raw) {
    return tolm::base::utf8::lossy(raw);
}

// An answer chosen by the input, written as a server writes it.
struct Written {
    std::vector<AnthropicStreamEvent> events;
    std::vector<ContentBlock> blocks;  // in the order they stop
    UsageInfo usage;
    std::optional<std::string> stop_reason;
    std::string id;
};

struct Block {
    std::uint64_t index = 0;
    ContentBlock start;
    std::vector<std::pair<ContentDelta, json>> deltas;  // the delta and the frame's "delta" object
    ContentBlock done;
};

Block block_of(FuzzInput& in, std::uint64_t index) {
    Block b;
    b.index = index;
    switch (in.below(3)) {
        case 0: {
            std::string all;
            for (std::size_t n = in.below(4); n > 0; --n) {
                std::string piece = text_of(in.text(24));
                all += piece;
                b.deltas.push_back({TextDelta{piece}, {{"type", "text_delta"}, {"text", piece}}});
            }
            b.start = ContentBlock::Text{""};
            b.done = ContentBlock::Text{all};
            break;
        }
        case 1: {
            const std::string id = "toolu_" + std::to_string(index);
            const json input = {{"path", text_of(in.text(16))}, {"n", in.byte()}};
            // ASCII only, so that a cut anywhere leaves each piece a text a frame can carry.
            const std::string written = input.dump(-1, ' ', true);
            for (auto piece : cut(written, in.text(4), 12))
                b.deltas.push_back({InputJsonDelta{std::string(piece)},
                                    {{"type", "input_json_delta"}, {"partial_json", piece}}});
            b.start = ContentBlock::ToolUse{id, "Read", json::object(), std::nullopt};
            b.done = ContentBlock::ToolUse{id, "Read", input, std::nullopt};
            break;
        }
        default: {
            std::string thinking;
            std::string signature;
            for (std::size_t n = in.below(4); n > 0; --n) {
                std::string piece = text_of(in.text(16));
                if (in.flag()) {
                    signature += piece;
                    b.deltas.push_back(
                        {SignatureDelta{piece}, {{"type", "signature_delta"}, {"signature", piece}}});
                } else {
                    thinking += piece;
                    b.deltas.push_back(
                        {ThinkingDelta{piece}, {{"type", "thinking_delta"}, {"thinking", piece}}});
                }
            }
            b.start = ContentBlock::Thinking{"", ""};
            b.done = ContentBlock::Thinking{thinking, signature};
            break;
        }
    }
    return b;
}

json start_json(const ContentBlock& block) {
    if (const auto* u = block.get_if<ContentBlock::ToolUse>())
        return {{"type", "tool_use"}, {"id", u->id}, {"name", u->name}, {"input", json::object()}};
    if (block.get_if<ContentBlock::Thinking>())
        return {{"type", "thinking"}, {"thinking", ""}};  // the signature comes by deltas only
    return {{"type", "text"}, {"text", ""}};
}

std::string written_answer(FuzzInput& in, Written& w) {
    std::string body;
    const auto frame = [&](std::string_view name, json data) {
        data["type"] = std::string(name);
        body += in.flag() ? "event:" : "event: ";
        body += name;
        body += "\n";
        // Spread over data lines, which the reader joins with line feeds.
        const std::string text = in.flag() ? data.dump(1) : data.dump();
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t lf = std::min(text.find('\n', at), text.size());
            body += "data: " + text.substr(at, lf - at) + (in.flag() ? "\r\n" : "\n");
            at = lf + 1;
        }
        body += "\n";
    };
    const auto noise = [&] {
        switch (in.below(4)) {
            case 0:
                frame("ping", json::object());
                w.events.push_back(Ping{});
                break;
            case 1:
                frame("vendor_note", {{"note", text_of(in.text(8))}});
                break;
            case 2:
                body += ": comment\n\n";
                break;
            default:
                break;
        }
    };

    w.id = "msg_" + std::to_string(in.byte());
    w.usage = UsageInfo{in.byte(), in.byte(), 0, in.byte()};
    frame("message_start", {{"message",
                             {{"id", w.id},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-x"},
                              {"content", json::array()},
                              {"usage",
                               {{"input_tokens", w.usage.input_tokens},
                                {"output_tokens", w.usage.output_tokens},
                                {"cache_read_input_tokens", w.usage.cache_read_input_tokens}}}}}});
    w.events.push_back(MessageStart{w.id, "claude-x", w.usage});

    std::vector<Block> blocks;
    const std::uint64_t first = in.below(3);
    for (std::size_t n = in.below(5); n > 0; --n) {
        blocks.push_back(block_of(in, first + blocks.size()));
        frame("content_block_start",
              {{"index", blocks.back().index}, {"content_block", start_json(blocks.back().start)}});
        w.events.push_back(ContentBlockStart{blocks.back().index, blocks.back().start});
    }
    // Deltas of the open blocks in the order the input picks, each block's own in its order; then the
    // stops, in any order.
    std::vector<std::size_t> next(blocks.size(), 0);
    for (;;) {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < blocks.size(); ++i)
            if (next[i] < blocks[i].deltas.size())
                open.push_back(i);
        if (open.empty())
            break;
        Block& b = blocks[open[in.below(open.size())]];
        auto& [delta, delta_json] = b.deltas[next[&b - blocks.data()]++];
        frame("content_block_delta", {{"index", b.index}, {"delta", delta_json}});
        w.events.push_back(ContentBlockDelta{b.index, delta});
        noise();
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(in.below(order.size() + 1)), i);
    for (std::size_t i : order) {
        frame("content_block_stop", {{"index", blocks[i].index}});
        w.events.push_back(ContentBlockStop{blocks[i].index});
        w.blocks.push_back(blocks[i].done);
    }

    w.stop_reason = in.flag() ? "tool_use" : "end_turn";
    const UsageInfo delta_usage{0, in.byte(), 0, 0};
    frame("message_delta", {{"delta", {{"stop_reason", *w.stop_reason}}},
                            {"usage", {{"output_tokens", delta_usage.output_tokens}}}});
    w.events.push_back(MessageDelta{w.stop_reason, delta_usage});
    fold_delta_usage(w.usage, delta_usage);
    noise();
    frame("message_stop", json::object());
    w.events.push_back(MessageStop{});
    return body;
}

// The frames of the body as the decoder gathers them.
std::vector<SseFrame> frames_of(std::string_view body) {
    SseByteDecoder bytes;
    SseLineParser parser;
    std::vector<SseFrame> out;
    for (std::string_view line : bytes.push(body)) {
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (auto frame = parser.feed_line(line))
            out.push_back(std::move(*frame));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = stream_input<Written>(data, size, written_answer);
    const Written& w = input.answer;

    bool complete = false;
    bool whole_complete = false;
    const auto events = decode(cut(input.bytes, input.seed, 48), complete);
    fuzz_check(events == decode({input.bytes}, whole_complete) && complete == whole_complete);

    StreamAccumulator acc;
    for (const auto& e : events)
        acc.on_event(e);
    auto invalid = acc.take_invalid_tool_inputs();
    auto [message, usage, stop_reason] = std::move(acc).finish();
    const auto tools = message.get_tool_use_blocks();
    for (const auto& entry : invalid)
        fuzz_check(std::any_of(tools.begin(), tools.end(), [&](const ContentBlock* b) {
            return b->get_if<ContentBlock::ToolUse>()->id == entry.first;
        }));

    if (input.written) {
        fuzz_check(events == w.events);
        fuzz_check(complete && invalid.empty());
        fuzz_check(message.content_blocks() == w.blocks);
        fuzz_check(message.uuid == w.id && usage == w.usage && stop_reason == w.stop_reason);
        return 0;
    }

    // The event of a frame is that of its JSON value written out plainly; a text that is no JSON makes
    // none (the two events that carry nothing read no data).
    for (const auto& frame : frames_of(input.bytes)) {
        const auto event = frame_to_event(frame.event, frame.data);
        auto value = tolm::base::parse_json(frame.data, {tolm::base::DuplicateKeys::LastWins, 127});
        if (value)
            fuzz_check(event == frame_to_event(frame.event,
                                               value->dump(-1, ' ', false, json::error_handler_t::replace)));
        else if (frame.event != "ping" && frame.event != "message_stop")
            fuzz_check(!event);
    }
    return 0;
}
