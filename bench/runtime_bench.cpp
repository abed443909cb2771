// Costs of the concurrency primitives and of running a child process.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace tolm::base {
namespace {

void BM_SpawnJoin(benchmark::State& state) {
    // Built once, before the timed loop, so starting the runtime is not counted. get() waits for
    // each task before the next is spawned, so the figure is one full round trip.
    Runtime rt({.name = "bench"});
    for (auto _ : state)
        benchmark::DoNotOptimize(rt.spawn([] { return 1; }).get());
}
BENCHMARK(BM_SpawnJoin);

void BM_FifoMutexUncontended(benchmark::State& state) {
    FifoMutex m;
    for (auto _ : state) {
        // The guard is released at the end of each pass, before the next lock, so the one thread
        // never waits for itself.
        auto g = m.lock();
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(BM_FifoMutexUncontended);

void BM_MpscThroughput(benchmark::State& state) {
    constexpr int kItems = 10000;
    for (auto _ : state) {
        // The argument is the channel's capacity: 1, 64 or 1024. Making the channel and starting
        // and joining the thread are timed too, spread over 10,000 items.
        auto [tx, rx] = channel<int>(static_cast<std::size_t>(state.range(0)));
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < kItems; ++i)
                (void)tx.send(i);
        });
        long sum = 0;
        // Nothing counts items here: the loop ends only when recv comes back empty, which is why
        // the sender was moved into the producer.
        while (auto v = rx.recv())
            sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MpscThroughput)->Arg(1)->Arg(64)->Arg(1024);

void BM_BroadcastToFourReceivers(benchmark::State& state) {
    // rx and three subscribers make the four. Each takes one value per send, so no backlog builds
    // up.
    auto [tx, rx] = broadcast<int>(1024);
    std::vector<BroadcastReceiver<int>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(tx.subscribe());
    for (auto _ : state) {
        tx.send(1);
        benchmark::DoNotOptimize(rx.try_recv());
        for (auto& o : others)
            benchmark::DoNotOptimize(o.try_recv());
    }
}
BENCHMARK(BM_BroadcastToFourReceivers);

void BM_RunTrue(benchmark::State& state) {
    ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    for (auto _ : state)
        benchmark::DoNotOptimize(run("true", {}, o));
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolm::base

BENCHMARK_MAIN();
