// The Codex (Responses API) stream decoder. Any body, cut anywhere into the lines its byte decoder gives,
// yields items that stop at the first error or at the stream's end, and never one after the decoder has
// finished. A stream written from the input (a text part, function calls and a reasoning summary whose
// deltas interleave, events named by their "event:" line or by their "type" alone, each event's JSON compact
// or spread over several data lines, CRLF or LF, frames of other kinds between) gives one message start with
// the response's names, the blocks its deltas make, the stop reason its calls make and the usage it reports.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/codex_provider.hpp"
#include "engine/api/stream_parser.hpp"
#include "testing/fuzz_check.hpp"

using namespace ostrel::api;
using nlohmann::json;
using tolm::testing::cut;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;
using tolm::testing::stream_input;

namespace {

// Runs one decoder over the pieces and returns the items it gave. `finished` is read before
// on_end, because on_end marks an unfinished stream as finished when it adds its error; read
// afterwards, it would be true for any body.
std::vector<StreamItem> decode(const std::vector<std::string_view>& pieces, bool& finished) {
    CodexStreamDecoder decoder(ProviderId{"codex"});
    SseByteDecoder bytes;
    std::vector<std::string_view> lines;
    std::vector<StreamItem> out;
    for (auto piece : pieces) {
        lines.clear();
        bytes.push(std::string(piece), lines);
        for (auto line : lines) {
            // Both values are taken before the line is decoded, so the line that finishes the
            // decoder may still add its items. Only the lines after it must add none.
            const std::size_t before = out.size();
            const bool done = decoder.finished();
            decoder.on_line(line, out);
            fuzz_check(!done || out.size() == before);
        }
    }
    finished = decoder.finished();
    decoder.on_end(out);
    return out;
}

// The answer a written stream must decode to. written_stream fills it while it writes the body,
// and the entry point compares it with what the decoder gave.
struct Written {
    std::string id;
    std::vector<ContentBlock> blocks;  // by output index
    StopReason stop = StopReason::end_turn();
    UsageInfo usage;
};

// Writes a body and its expected answer side by side: the names, the opening event of each part,
// the deltas in a mixed order, the closing events, then the usage. The text part gets no closing
// event of its own, so its block is open until "response.completed" closes it.
std::string written_stream(FuzzInput& in, Written& w) {
    std::string body;
    // The type is put into the JSON each time, so the event can still be recognised when the
    // "event:" line is left out.
    const auto event = [&](std::string_view type, json data) {
        data["type"] = std::string(type);
        if (in.flag())
            body += "event: " + std::string(type) + "\n";
        // The indented form breaks lines only between JSON tokens, since a line feed inside a
        // string is escaped. The decoder can therefore join the data lines with line feeds and
        // still parse the same value.
        const std::string text = in.flag() ? data.dump(2) : data.dump();
        // On the last line find gives npos, which min brings down to the text's size. For "{}" the
        // line ends at 2, `at` becomes 3 and the loop stops.
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t lf = std::min(text.find('\n', at), text.size());
            body += (in.flag() ? "data:" : "data: ") + text.substr(at, lf - at) + (in.flag() ? "\r\n" : "\n");
            at = lf + 1;
        }
        body += "\n";
        // Neither frame may change the answer. The first is a line the decoder does not read, and
        // the second has no "response" member, so it returns before it takes a name or starts the
        // message.
        if (in.below(4) == 0)
            body += in.flag() ? ": keep-alive\n\n" : "event: response.in_progress\ndata: {\"x\":1}\n\n";
    };

    w.id = "resp_" + std::to_string(in.byte());
    // This comes before the text item on purpose: the message start goes out here with w.id, so
    // the later "msg_1" can no longer reach it.
    event("response.created", {{"response", {{"id", w.id}, {"model", "gpt-5"}, {"status", "in_progress"}}}});

    // The deltas of each part, waiting to be sent in an order the input picks.
    struct Part {
        std::uint64_t index;
        std::string kind;  // "text", "call", "reasoning"
        std::vector<std::string> deltas;
        std::string call_id;
    };
    std::vector<Part> parts;
    std::vector<std::pair<std::uint64_t, ContentBlock>> by_index;
    if (in.flag()) {
        Part text{0, "text", {}, {}};
        std::string all;
        for (std::size_t n = in.below(4); n > 0; --n)
            all += text.deltas.emplace_back(tolm::base::utf8::lossy(in.text(16)));
        event("response.output_item.added",
              {{"output_index", 0}, {"item", {{"type", "message"}, {"id", "msg_1"}}}});
        event("response.content_part.added", {{"output_index", 0}, {"part", {{"type", "output_text"}}}});
        // When every delta is empty the decoder still opens and closes a text block, but the
        // expected answer holds no block for it.
        if (!all.empty())
            by_index.emplace_back(0, ContentBlock::text(all));
        parts.push_back(std::move(text));
    }
    for (std::size_t n = in.below(3); n > 0; --n) {
        // The offset keeps the indexes apart: with a text part at 0 the calls get 2 and 3, without
        // one they get 1 and 2, and reasoning sits above them at 10.
        Part call{parts.size() + 1, "call", {}, "call_" + std::to_string(parts.size())};
        const json input = {{"cmd", tolm::base::utf8::lossy(in.text(12))}};
        // The last argument escapes everything outside ASCII, so a cut at any byte cannot split a
        // character and each piece is valid text for the event's own JSON.
        const std::string args = input.dump(-1, ' ', true);
        for (auto piece : cut(args, in.text(3), 9))
            call.deltas.emplace_back(piece);
        event("response.output_item.added",
              {{"output_index", call.index},
               {"item", {{"type", "function_call"}, {"call_id", call.call_id}, {"name", "Bash"}}}});
        by_index.emplace_back(call.index, ContentBlock::ToolUse{call.call_id, "Bash", input, std::nullopt});
        w.stop = StopReason::tool_use();
        parts.push_back(std::move(call));
    }
    if (in.flag()) {
        Part reasoning{10, "reasoning", {}, {}};
        std::string summary;
        for (std::size_t n = 1 + in.below(3); n > 0; --n)
            summary += reasoning.deltas.emplace_back(tolm::base::utf8::lossy(in.text(12)));
        ContentBlock::ResponsesReasoning block;
        block.item_id = "rs_1";
        block.summary = summary;
        by_index.emplace_back(reasoning.index, block);
        parts.push_back(std::move(reasoning));
    }
    // Each turn sends the first waiting delta of one part that has any left. Order within a part
    // is kept, order between parts is free, and the loop ends because every turn removes a delta.
    for (;;) {
        std::vector<Part*> open;
        for (auto& p : parts)
            if (!p.deltas.empty())
                open.push_back(&p);
        if (open.empty())
            break;
        Part& p = *open[in.below(open.size())];
        const std::string_view type = p.kind == "text"   ? "response.output_text.delta"
                                      : p.kind == "call" ? "response.function_call_arguments.delta"
                                                         : "response.reasoning_summary_text.delta";
        event(type, {{"output_index", p.index}, {"delta", p.deltas.front()}});
        p.deltas.erase(p.deltas.begin());
    }
    // The reasoning item is closed with an empty summary, so the expected summary can only come
    // from the deltas the decoder gathered.
    for (const auto& p : parts) {
        if (p.kind == "call")
            event("response.output_item.done",
                  {{"output_index", p.index}, {"item", {{"type", "function_call"}, {"call_id", p.call_id}}}});
        else if (p.kind == "reasoning")
            event("response.output_item.done",
                  {{"output_index", p.index},
                   {"item", {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", json::array()}}}});
    }
    std::sort(by_index.begin(), by_index.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, block] : by_index)
        w.blocks.push_back(std::move(block));

    // The third count stays 0 because the event below reports only the other three.
    w.usage = UsageInfo{in.byte(), in.byte(), 0, in.byte()};
    event("response.completed",
          {{"response",
            {{"id", w.id},
             {"model", "gpt-5"},
             {"status", "completed"},
             {"usage",
              {{"input_tokens", w.usage.input_tokens},
               {"output_tokens", w.usage.output_tokens},
               {"input_tokens_details", {{"cached_tokens", w.usage.cache_read_input_tokens}}}}}}}});
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = stream_input<Written>(data, size, written_stream);
    const Written& w = input.answer;

    bool finished = false;
    const auto items = decode(cut(input.bytes, input.seed, 48), finished);
    // An error ends the items; a body that did not finish the stream ends with one.
    const auto failed = std::find_if(items.begin(), items.end(), [](const StreamItem& i) { return !i; });
    fuzz_check(failed == items.end() || failed + 1 == items.end());
    fuzz_check(finished || failed != items.end());
    if (!input.written)
        return 0;

    // A written stream must finish by itself and without an error. The loop below relies on this
    // when it dereferences each item.
    fuzz_check(finished && failed == items.end());
    StreamBlockAccumulator acc;
    std::vector<StreamEvent::MessageStart> starts;
    std::vector<StreamEvent::MessageDelta> deltas;
    for (const auto& item : items) {
        if (const auto* s = item->get_if<StreamEvent::MessageStart>())
            starts.push_back(*s);
        if (const auto* d = item->get_if<StreamEvent::MessageDelta>())
            deltas.push_back(*d);
        acc.on_event(*item);
    }
    fuzz_check(items.front()->is<StreamEvent::MessageStart>() &&
               items.back()->is<StreamEvent::MessageStop>());
    // Comparing with a list of one checks the number of starts as well as their content; the
    // message deltas are checked the same way.
    fuzz_check(starts == std::vector<StreamEvent::MessageStart>{{w.id, "gpt-5", {}}});
    fuzz_check(deltas == std::vector<StreamEvent::MessageDelta>{{w.stop, w.usage}});
    // The argument pieces of each call must join into valid JSON again, so no call may end up
    // among the invalid ones.
    auto finished_blocks = std::move(acc).finish_with_invalid_tools();
    fuzz_check(finished_blocks.invalid_tool_inputs.empty() && finished_blocks.blocks == w.blocks);
    return 0;
}
