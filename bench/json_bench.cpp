// Strict reader against nlohmann's own parser on the same 10 MB document; the goal is at most 1.5x its time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json.hpp"
#include "base/json_write.hpp"

namespace {

// A log-like document: records with strings (some escaped, some non-ASCII), integers, floats and nesting.
const std::string& document() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        std::string out;
        const char* words[] = {"alpha",
                               "beta",
                               "gamma \"quoted\"",
                               "line\nbreak",
                               "\xE4\xB8\xAD\xE6\x96\x87",
                               "path/to/file.txt",
                               "tab\there",
                               "emoji \xF0\x9F\x98\x80"};
        while (items.size() < 60000) {
            nlohmann::ordered_json rec;
            rec["id"] = rng();
            rec["name"] = words[rng() % 8];
            rec["score"] = static_cast<double>(rng() % 100000) / 7.0;
            rec["delta"] = -static_cast<std::int64_t>(rng() % 1000000);
            rec["ok"] = rng() % 2 == 0;
            rec["note"] = nullptr;
            rec["tags"] = {words[rng() % 8], words[rng() % 8], "x"};
            rec["nested"] = {
                {"a", rng() % 10}, {"b", {1.5, 2.25, -3.125}}, {"c", "some longer text value here"}};
            items.push_back(std::move(rec));
        }
        return items.dump();
    }();
    return text;
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = tolm::base::parse_json(text);
        if (!v)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseOrdered(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParseOrdered(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = tolm::base::parse_json_ordered(text);
        if (!v)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParseNode(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = tolm::base::parse_json_node(text);
        if (!v)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const auto value = nlohmann::json::parse(document());
    for (auto _ : state) {
        auto s = value.dump();
        benchmark::DoNotOptimize(s);
    }
}

void BM_CompactWrite(benchmark::State& state) {
    const auto value = nlohmann::json::parse(document());
    for (auto _ : state) {
        auto s = tolm::base::to_json_text(value);
        benchmark::DoNotOptimize(s);
    }
}

}  // namespace

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
