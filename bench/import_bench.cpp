// Node import costs: parsing a 1 MiB link list and a 1 MiB Clash list (goal: under 50 ms each), and writing
// the node passwords of a large subscription into the secret store one by one against one batched write.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "src/nodes/parser.hpp"
#include "src/secrets/store.hpp"
#include "testing/temp_home.hpp"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string link_body() {
    std::string out;
    for (int i = 0; out.size() < kMiB; ++i)
        out += "ss://chacha20-ietf-poly1305:long-password-" + std::to_string(i) + "-abcdefghij@node" +
               std::to_string(i) + ".region-" + std::to_string(i % 17) +
               ".example.net:8388/?udp=1#%E8%8A%82%E7%82%B9%20node-" + std::to_string(i) + "\n";
    return out;
}

std::string clash_body() {
    std::string out = "port: 7890\nproxies:\n";
    for (int i = 0; out.size() < kMiB; ++i)
        out += "  - name: \"node " + std::to_string(i) + "\"\n    type: ss\n    server: node" +
               std::to_string(i) +
               ".example.net\n    port: 8388\n    cipher: chacha20-ietf-poly1305\n    password: 'pw-" +
               std::to_string(i) + "'\n    udp: true\n";
    return out + "rules:\n  - MATCH,DIRECT\n";
}

void run_parse(benchmark::State& state, const std::string& body) {
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto r = tolm::nodes::parse_subscription(body);
        nodes = r.ok() ? r->nodes.size() : 0;
        benchmark::DoNotOptimize(nodes);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseLinks1MiB(benchmark::State& state) {
    run_parse(state, link_body());
}
BENCHMARK(BM_ParseLinks1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseClash1MiB(benchmark::State& state) {
    run_parse(state, clash_body());
}
BENCHMARK(BM_ParseClash1MiB)->Unit(benchmark::kMillisecond);

std::unique_ptr<tolm::secrets::SecretsStore> open_store(const tolm::testing::TempDir& dir) {
    return std::move(
        *tolm::secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench-machine"));
}

std::vector<std::pair<std::string, std::string>> passwords(std::int64_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::int64_t i = 0; i < n; ++i)
        out.emplace_back("node:nod_" + std::to_string(1000000000000000 + i), "password-" + std::to_string(i));
    return out;
}

// One rewrite of the whole file per node: grows with the square of the node count.
void BM_SecretsOneByOne(benchmark::State& state) {
    const auto entries = passwords(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        tolm::testing::TempDir dir;
        auto store = open_store(dir);
        state.ResumeTiming();
        for (const auto& [name, value] : entries)
            benchmark::DoNotOptimize(store->set(name, value).ok());
    }
}
BENCHMARK(BM_SecretsOneByOne)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SecretsBatched(benchmark::State& state) {
    const auto entries = passwords(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        tolm::testing::TempDir dir;
        auto store = open_store(dir);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->set_many(entries).ok());
    }
}
BENCHMARK(BM_SecretsBatched)->Arg(500)->Arg(4000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Reading back what BM_SecretsBatched wrote: one get per name reads and parses the whole file each time,
// get_many reads it once.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.first);
    return out;
}

void BM_SecretsGetOneByOne(benchmark::State& state) {
    const auto entries = passwords(state.range(0));
    tolm::testing::TempDir dir;
    auto store = open_store(dir);
    benchmark::DoNotOptimize(store->set_many(entries).ok());
    for (auto _ : state) {
        for (const auto& [name, value] : entries)
            benchmark::DoNotOptimize(store->get(name).ok());
    }
}
BENCHMARK(BM_SecretsGetOneByOne)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SecretsGetMany(benchmark::State& state) {
    const auto entries = passwords(state.range(0));
    const auto names = names_of(entries);
    tolm::testing::TempDir dir;
    auto store = open_store(dir);
    benchmark::DoNotOptimize(store->set_many(entries).ok());
    for (auto _ : state)
        benchmark::DoNotOptimize(store->get_many(names).ok());
}
BENCHMARK(BM_SecretsGetMany)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
