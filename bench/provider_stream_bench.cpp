// A streamed Chat Completions answer of Chinese text, cut into network-sized chunks: the whole provider path
// (byte decoder, Chat Completions decoder, block accumulator) against bare line splitting plus one JSON parse
// per data line. Sizes 3 MB and 30 MB show whether the cost stays linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/stream_parser.hpp"

namespace {

using namespace ostrel::api;

constexpr std::size_t kChunk = 16 * 1024;

std::string make_stream(std::size_t bytes) {
    const std::string piece = "你好，这是一段用于测试的流式回答文本。";
    std::string out;
    out.reserve(bytes + 512);
    while (out.size() < bytes) {
        out +=
            R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":")";
        out += piece;
        out += "\"},\"finish_reason\":null}]}\n\n";
    }
    out += R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
    out += "\n\ndata: [DONE]\n\n";
    return out;
}

const std::string& stream_of(std::size_t mb) {
    static std::string three = make_stream(3u << 20);
    static std::string thirty = make_stream(30u << 20);
    return mb == 3 ? three : thirty;
}

void BM_ProviderPath(benchmark::State& state) {
    const auto& body = stream_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SseByteDecoder bytes;
        OpenAiChatDecoder decoder;
        StreamBlockAccumulator acc;
        std::vector<std::string> lines;
        std::vector<StreamEvent> events;
        bool done = false;
        for (std::size_t at = 0; at < body.size() && !done; at += kChunk) {
            lines.clear();
            bytes.push(std::string_view(body).substr(at, kChunk), lines);
            for (auto& line : lines) {
                while (!line.empty() && line.back() == '\r')
                    line.pop_back();
                events.clear();
                done = decoder.feed_line(line, events);
                for (const auto& e : events)
                    acc.on_event(e);
                if (done)
                    break;
            }
        }
        auto out = std::move(acc).finish_with_invalid_tools();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ProviderPath)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

// The byte decoder alone, for locating the cost of the whole path.
void BM_ByteDecoderOnly(benchmark::State& state) {
    const auto& body = stream_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SseByteDecoder bytes;
        std::vector<std::string> lines;
        std::size_t count = 0;
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            lines.clear();
            bytes.push(std::string_view(body).substr(at, kChunk), lines);
            count += lines.size();
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ByteDecoderOnly)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_BareLinesAndJson(benchmark::State& state) {
    const auto& body = stream_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t parsed = 0;
        std::string_view rest(body);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            if (!line.starts_with("data: ") || line == "data: [DONE]")
                continue;
            auto value = tolm::base::parse_json(line.substr(6));
            parsed += value ? 1 : 0;
            benchmark::DoNotOptimize(value);
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BareLinesAndJson)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
