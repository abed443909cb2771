// The cost of the command channel for a small command: name lookup, argument decoding, the masked argument
// text of the log line, the log line and the answer, against calling the body directly. Goal: the overhead
// under 20 us at the median.
#include <benchmark/benchmark.h>

#include "src/app_commands/commands.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"

namespace {

using namespace tolm;

void BM_BodyDirect(benchmark::State& state) {
    for (auto _ : state) {
        auto result = app_commands::commands::os_platform();
        benchmark::DoNotOptimize(result);
    }
}

void BM_ThroughDispatch(benchmark::State& state) {
    const auto registry = commands::built_registry();
    const commands::Context context;
    const nlohmann::json args = {{"extra", "ignored"}, {"apiKey", "sk-not-logged"}};
    for (auto _ : state) {
        nlohmann::json answer;
        commands::Invocation call{
            "os_platform", args,
            commands::Reply("os_platform", [&](bool, nlohmann::json v) { answer = std::move(v); })};
        const bool handled = commands::handle_invoke(*registry, context, std::move(call));
        benchmark::DoNotOptimize(handled);
        benchmark::DoNotOptimize(answer);
    }
}

void BM_DecodeRejection(benchmark::State& state) {
    const auto registry = commands::built_registry();
    const commands::Context context;
    const nlohmann::json args = {{"url", 5}};
    for (auto _ : state) {
        nlohmann::json answer;
        commands::Invocation call{"ui_log", args, commands::Reply("ui_log", [&](bool, nlohmann::json v) {
                                      answer = std::move(v);
                                  })};
        const bool handled = commands::handle_invoke(*registry, context, std::move(call));
        benchmark::DoNotOptimize(handled);
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(BM_BodyDirect)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ThroughDispatch)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeRejection)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
