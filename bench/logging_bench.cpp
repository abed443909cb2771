#include <benchmark/benchmark.h>

#include <string>

#include "base/log.hpp"
#include "src/logging/logger.hpp"
#include "src/logging/redact.hpp"
#include "testing/temp_home.hpp"

namespace {

using tolm::base::log::Level;
using tolm::base::log::LevelFilter;

// A record above the maximum level costs one relaxed load; its arguments are never formatted.
void BM_DroppedRecord(benchmark::State& state) {
    tolm::base::log::ScopedCapture capture(LevelFilter::Info);
    tolm::base::log::set_max_level(LevelFilter::Info);
    const std::string arg = "a somewhat long argument";
    for (auto _ : state)
        tolm::base::log::debug("tolm_lib", "value {} {}", arg, 42);
}
BENCHMARK(BM_DroppedRecord);

// One line into the day file: format, mask, lock, one write.
void BM_LoggerLine(benchmark::State& state) {
    tolm::testing::TempDir dir;
    tolm::logging::LoggerOptions options;
    options.log_dir = dir.path();
    options.size_limit = std::uint64_t{1} << 40;  // measure writing, not moving aside
    tolm::logging::Logger logger(options);
    const std::string message = "connected to node hk-01 in 123 ms via 127.0.0.1:7890";
    for (auto _ : state)
        logger.log({Level::Info, "tolm_lib::runtime::manager", message});
}
BENCHMARK(BM_LoggerLine);

void BM_MaskSecretLike(benchmark::State& state) {
    const std::string text =
        "request to https://user:pw@api.example/v1 with key sk-abcdefABCDEF0123456789 returned 200 in 35 ms";
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::logging::mask_secret_like(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskSecretLike);

}  // namespace

BENCHMARK_MAIN();
