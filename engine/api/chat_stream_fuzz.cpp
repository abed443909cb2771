// Feeds arbitrary bytes as a streamed Chat Completions body. However the body is cut, and whichever push
// takes the chunks (views of them or chunks given up), the byte decoder gives the same lines, the line parser
// the same frames, the decoder the same events and the accumulator the same blocks and invalid tool inputs;
// every text that comes out is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/stream_parser.hpp"
#include "testing/fuzz_check.hpp"

using namespace ostrel::api;
using tolm::testing::cut;
using tolm::testing::fuzz_check;

namespace {

struct Decoded {
    std::vector<std::string> lines;
    std::vector<SseFrame> frames;
    std::vector<StreamEvent> events;
    AccumulatedBlocks blocks;
};

Decoded decode(const std::vector<std::string_view>& pieces, bool owned, bool deepseek) {
    Decoded out;
    SseByteDecoder bytes;
    std::vector<std::string_view> views;
    for (auto piece : pieces) {
        views.clear();
        if (owned)
            bytes.push(std::string(piece), views);
        else
            bytes.push(piece, views);
        out.lines.insert(out.lines.end(), views.begin(), views.end());
    }

    SseLineParser parser;
    OpenAiChatDecoder decoder;
    if (deepseek)
        decoder.dsml.emplace();
    decoder.reasoning_field = "thought";
    StreamBlockAccumulator acc;
    bool done = false;
    for (const auto& line : out.lines) {
        fuzz_check(tolm::base::utf8::is_valid(line));
        std::string_view stripped = line;
        while (!stripped.empty() && stripped.back() == '\r')
            stripped.remove_suffix(1);
        if (auto frame = parser.feed_line(stripped))
            out.frames.push_back(std::move(*frame));
        if (done)
            continue;
        const std::size_t before = out.events.size();
        done = decoder.feed_line(line, out.events);
        for (std::size_t i = before; i < out.events.size(); ++i)
            acc.on_event(out.events[i]);
    }
    if (!done) {
        const std::size_t before = out.events.size();
        decoder.finish(out.events);
        for (std::size_t i = before; i < out.events.size(); ++i)
            acc.on_event(out.events[i]);
    }
    for (const auto& e : out.events)
        if (const auto* t = e.get_if<StreamEvent::TextDelta>())
            fuzz_check(tolm::base::utf8::is_valid(t->text));
    out.blocks = std::move(acc).finish_with_invalid_tools();
    return out;
}

// An in-text tool call gets a fresh id ("call_" and 32 hex digits) each time: such ids are numbered in the
// order they first come, so that two decodings compare.
void number_fresh_ids(Decoded& d) {
    std::vector<std::string> seen;
    const auto renumber = [&](std::string& id) {
        if (id.size() != 37 || !id.starts_with("call_") ||
            id.find_first_not_of("0123456789abcdef", 5) != std::string::npos)
            return;
        auto at = std::find(seen.begin(), seen.end(), id);
        if (at == seen.end())
            at = seen.insert(seen.end(), id);
        id = "fresh#" + std::to_string(at - seen.begin());
    };
    for (auto& e : d.events)
        if (auto* start = std::get_if<StreamEvent::ContentBlockStart>(&e.value))
            if (auto* use = std::get_if<ContentBlock::ToolUse>(&start->content_block.value))
                renumber(use->id);
    for (auto& b : d.blocks.blocks)
        if (auto* use = std::get_if<ContentBlock::ToolUse>(&b.value))
            renumber(use->id);
    std::map<std::string, std::string> invalid;
    for (const auto& [given, error] : d.blocks.invalid_tool_inputs) {
        std::string id = given;
        renumber(id);
        invalid.emplace(std::move(id), error);
    }
    d.blocks.invalid_tool_inputs = std::move(invalid);
}

bool same(Decoded a, Decoded b) {
    number_fresh_ids(a);
    number_fresh_ids(b);
    return a.lines == b.lines && a.frames == b.frames && a.events == b.events &&
           a.blocks.blocks == b.blocks.blocks && a.blocks.invalid_tool_inputs == b.blocks.invalid_tool_inputs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t cut_size = data[0] % 16 + 1;
    const bool deepseek = data[0] & 0x80;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string seed(1, static_cast<char>(cut_size - 1));

    const Decoded whole = decode({body}, false, deepseek);
    fuzz_check(same(decode(cut(body, seed, 16), false, deepseek), whole));
    fuzz_check(same(decode(cut(body, seed, 16), true, deepseek), whole));
    fuzz_check(same(decode(cut(body, body.substr(0, 8), 40), true, deepseek), whole));
    return 0;
}
