#include <benchmark/benchmark.h>

#include <string>

#include "base/hash.hpp"

namespace {

void BM_SipHash13(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'k');
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::siphash13(data, 1, 2));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SipHash13)->Arg(8)->Arg(32)->Arg(1024);

void BM_SipHasher13ByteWrites(benchmark::State& state) {
    const std::string data(64, 'k');
    for (auto _ : state) {
        tolm::base::SipHasher13 h;
        for (char c : data)
            h.write(&c, 1);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SipHasher13ByteWrites);

void BM_Sha256(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::sha256(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

void BM_HmacSha256(benchmark::State& state) {
    const std::string key(32, 'k'), data(64, 'd');
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::hmac_sha256(key, data));
}
BENCHMARK(BM_HmacSha256);

}  // namespace

BENCHMARK_MAIN();
