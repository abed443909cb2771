// The cost of the look that the helper and the service manager take at a peer's threads (whether another
// process of its user may steer it, base/process_hold.hpp) against the number of threads the peer runs: a
// closed child of this program with that many threads that stay, and with some besides that start and end
// threads without pause. Each figure is the time of one look and what it found ("served" or "refused").
// The peer's user may raise it only so far: past kMaxJudgedThreads a look reads no thread, and none takes
// much longer than kJudgementBudget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/process_hold.hpp"
#include "testing/thread_churn.hpp"

namespace {

void BM_LookAtThreads(benchmark::State& state) {
    tolm::testing::ThreadedChild::Threads threads;
    threads.idle = static_cast<int>(state.range(0));
    threads.churning = static_cast<int>(state.range(1));
    const tolm::testing::ThreadedChild peer(threads);
    if (!peer.started()) {
        state.SkipWithError("the peer did not start");
        return;
    }
    std::optional<std::string> found;
    for (auto _ : state)
        found = tolm::base::steerable_by_its_user(
            peer.proc_dir(), peer.pid(), std::chrono::steady_clock::now() + tolm::base::kJudgementBudget);
    state.SetLabel(found ? "refused" : "served");
}
BENCHMARK(BM_LookAtThreads)
    ->ArgNames({"threads", "churning"})
    ->ArgsProduct({{10, 100, 1000, 2000, 4000}, {0}})
    ->ArgsProduct({{100, 1000}, {8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
