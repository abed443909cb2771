// Feeds arbitrary bytes as a streamed Chat Completions body: the byte decoder must give the same lines
// however the body is cut, every text that comes out is valid UTF-8, and decoding and accumulating never
// crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/stream_parser.hpp"

using namespace ostrel::api;

namespace {

std::vector<std::string> lines_of(std::string_view body, std::size_t cut) {
    SseByteDecoder bytes;
    std::vector<std::string_view> views;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < body.size(); at += cut) {
        views.clear();
        bytes.push(body.substr(at, cut), views);
        lines.insert(lines.end(), views.begin(), views.end());
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t cut = data[0] % 16 + 1;
    const bool deepseek = data[0] & 0x80;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto lines = lines_of(body, cut);
    if (lines != lines_of(body, body.size() + 1))
        std::abort();

    OpenAiChatDecoder decoder;
    if (deepseek)
        decoder.dsml.emplace();
    decoder.reasoning_field = "thought";
    StreamBlockAccumulator acc;
    std::vector<StreamEvent> events;
    bool done = false;
    for (const auto& line : lines) {
        if (!tolm::base::utf8::is_valid(line))
            std::abort();
        events.clear();
        done = decoder.feed_line(line, events);
        for (const auto& e : events) {
            if (const auto* t = e.get_if<StreamEvent::TextDelta>(); t && !tolm::base::utf8::is_valid(t->text))
                std::abort();
            acc.on_event(e);
        }
        if (done)
            break;
    }
    if (!done) {
        events.clear();
        decoder.finish(events);
        for (const auto& e : events)
            acc.on_event(e);
    }
    auto blocks = std::move(acc).finish_with_invalid_tools();
    (void)blocks;
    return 0;
}
