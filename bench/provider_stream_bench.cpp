// The byte-to-line decoder every streaming provider uses, over a streamed Chat Completions answer of Chinese
// text cut into network-sized chunks, at 3 MB and 30 MB (the cost should stay linear). The whole stream path
// against bare parsing is measured in openai_bench.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/sse_baseline.hpp"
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

void BM_ByteDecoderOnly(benchmark::State& state) {
    const auto& body = stream_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::bench::lines_in_chunks(body, kChunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ByteDecoderOnly)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
