// Chat Completions streaming cost: the full path (byte decoder, chunk decoder, block accumulator) against
// the least any reader must do (split lines, parse each JSON chunk into a tree), at 7.5 MB and 30 MB. Also
// the in-text tool-call parser fed one byte at a time, at three sizes, to show it stays linear.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/markup_dsml.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/stream_parser.hpp"

namespace {

using ostrel::api::StreamEvent;

// About `bytes` of "data: {...}" lines, each carrying a piece of Chinese and ASCII text.
const std::string& streamed_answer(std::size_t bytes) {
    static std::map<std::size_t, std::string> bodies;
    std::string& body = bodies[bytes];
    if (!body.empty())
        return body;
    body.reserve(bytes + 4096);
    body +=
        R"(data: {"id":"c1","model":"m","choices":[{"delta":{"role":"assistant"},"finish_reason":null}]})";
    body += "\n\n";
    std::size_t n = 0;
    while (body.size() < bytes) {
        nlohmann::json chunk{
            {"id", "c1"},
            {"choices",
             nlohmann::json::array({{{"delta", {{"content", "你好，世界 hello " + std::to_string(n++)}}},
                                     {"finish_reason", nullptr}}})}};
        body += "data: " + chunk.dump() + "\n\n";
    }
    body += R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})";
    body += "\n\ndata: [DONE]\n\n";
    return body;
}

constexpr std::size_t kChunk = 16 * 1024;

// Feeds the body through the byte decoder and the chunk decoder in network-sized pieces; `on_events` sees the
// events of each line.
template <class OnEvents>
void decode(const std::string& body, OnEvents&& on_events) {
    ostrel::api::SseByteDecoder bytes;
    ostrel::api::OpenAiChatDecoder decoder;
    std::vector<std::string_view> lines;
    std::vector<StreamEvent> events;
    for (std::size_t pos = 0; pos < body.size(); pos += kChunk) {
        lines.clear();
        bytes.push(std::string_view(body).substr(pos, kChunk), lines);
        for (const auto& line : lines) {
            events.clear();
            decoder.feed_line(line, events);
            on_events(events);
        }
    }
}

void BM_FullStreamPath(benchmark::State& state) {
    const std::string& body = streamed_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ostrel::api::StreamBlockAccumulator acc;
        decode(body, [&](const std::vector<StreamEvent>& events) {
            for (const auto& e : events)
                acc.on_event(e);
        });
        auto blocks = std::move(acc).finish_with_invalid_tools();
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FullStreamPath)->Arg(30 << 18)->Arg(30 << 20)->Unit(benchmark::kMillisecond);

// The same without the accumulator: what the decoders themselves cost.
void BM_DecodeOnly(benchmark::State& state) {
    const std::string& body = streamed_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t n = 0;
        decode(body, [&](const std::vector<StreamEvent>& events) { n += events.size(); });
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOnly)->Arg(30 << 18)->Arg(30 << 20)->Unit(benchmark::kMillisecond);

void BM_BareLinesAndJson(benchmark::State& state) {
    const std::string& body = streamed_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t start = 0;
        std::size_t parsed = 0;
        while (start < body.size()) {
            std::size_t end = body.find('\n', start);
            if (end == std::string::npos)
                break;
            std::string_view line(body.data() + start, end - start);
            if (line.size() > 6 && line[6] == '{')
                parsed += tolm::base::parse_json(line.substr(6)).has_value();
            start = end + 1;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BareLinesAndJson)->Arg(30 << 18)->Arg(30 << 20)->Unit(benchmark::kMillisecond);

// Plain text with an envelope every few kilobytes, fed one byte per push.
void BM_MarkupBytewise(benchmark::State& state) {
    std::string text;
    auto size = static_cast<std::size_t>(state.range(0));
    while (text.size() < size) {
        text += std::string(4000, 'a') +
                "中文 <|tool_call|>{\"name\":\"Read\",\"arguments\":{\"p\":\"x\"}}</|tool_call|>";
        text += "<|DSML|tool_calls>" + std::string(2000, 'b');  // long open envelope closed below
        text += "</|DSML|tool_calls>";
    }
    for (auto _ : state) {
        ostrel::api::DsmlStreamParser parser;
        std::vector<ostrel::api::DsmlSegment> out;
        for (char c : text) {
            parser.push(std::string_view(&c, 1), out);
            if (out.size() > 1024)
                out.clear();
        }
        parser.finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkupBytewise)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
