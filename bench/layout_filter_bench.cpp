// The answer layout filter over a 1 MiB answer: streamed in 1-, 4- and 64-byte deltas against the whole-text
// pass (the goal: linear, at most 3x strip), and an unclosed brace followed by 10 MB, whose held text must
// stay within the bare limit (reported as held_max).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "src/ai_session/layout_filter.hpp"

namespace {

using tolm::ai_session::layout::Filter;
using tolm::ai_session::layout::strip;

// Chat text in Chinese and English, code fences of other languages, a JSON fence that is not a layout, and a
// layout fence and a bare layout now and then.
const std::string& answer() {
    static const std::string text = [] {
        const std::string layout = R"({"version":1,"blocks":[{"type":"empty_hint"}]})";
        std::string out;
        int i = 0;
        while (out.size() < (1u << 20)) {
            out += "这是第 " + std::to_string(i) +
                   " 段回答，说明当前的连接状态和下一步。Some English words follow.\n";
            if (i % 7 == 0)
                out += "```python\nprint({'a': 1})\n```\n";
            if (i % 11 == 0)
                out += "```json\n{\"name\": \"x\", \"value\": [1, 2, 3]}\n```\n";
            if (i % 29 == 0)
                out += "```layout\n" + layout + "\n```\n";
            if (i % 31 == 0)
                out += layout + "\n";
            ++i;
        }
        return out;
    }();
    return text;
}

void BM_Strip(benchmark::State& state) {
    const auto& text = answer();
    for (auto _ : state)
        benchmark::DoNotOptimize(strip(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Strip)->Unit(benchmark::kMillisecond);

void BM_FilterDeltas(benchmark::State& state) {
    const auto& text = answer();
    auto step = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Filter f;
        std::size_t shown = 0;
        for (std::size_t pos = 0; pos < text.size(); pos += step)
            shown += f.push(std::string_view(text).substr(pos, step)).size();
        shown += f.finish().size();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterDeltas)->Arg(1)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_UnclosedBrace10MB(benchmark::State& state) {
    std::string chunk(4096, 'z');
    chunk += '\n';
    std::size_t held_max = 0;
    for (auto _ : state) {
        Filter f;
        std::size_t shown = f.push("{\"a\": ").size();
        for (std::size_t total = 0; total < 10'000'000; total += chunk.size()) {
            shown += f.push(chunk).size();
            held_max = std::max(held_max, f.held_bytes());
        }
        shown += f.finish().size();
        benchmark::DoNotOptimize(shown);
    }
    state.counters["held_max"] = static_cast<double>(held_max);
}
BENCHMARK(BM_UnclosedBrace10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
