// Applying a large subscription with passwords going to the encrypted secret store on disk. The store
// rewrites its whole file on every write, so writing one password per node grows with the square of the node
// count; the apply hands all of a subscription's passwords over as one batch instead. Both are measured here.
#include <benchmark/benchmark.h>

#include "src/community_nodes/real_seams.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;

std::string body_of(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += community_nodes::test::ss_link(
                   "node " + std::to_string(i),
                   "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1", 8000 + i % 1000,
                   "password-" + std::to_string(i)) +
               "\n";
    return out;
}

void apply_large(benchmark::State& state, bool batched) {
    const int count = static_cast<int>(state.range(0));
    const std::string text = body_of(count);
    for (auto _ : state) {
        state.PauseTiming();
        testing::TempDir dir;
        auto store = store::Store::open_file(dir.path());
        auto vault = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench-machine");
        if (!store || !vault) {
            state.SkipWithError("set-up failed");
            return;
        }
        community_nodes::StoreSecrets direct(**vault);
        community_nodes::test::OneEntryPerWrite single(direct);
        community_nodes::Secrets* secrets =
            batched ? static_cast<community_nodes::Secrets*>(&direct) : &single;
        subscriptions::Env env{&*store, secrets, nullptr};
        community_nodes::test::ScriptFetch fetch;
        fetch.push_ok(text);
        state.ResumeTiming();

        auto made = subscriptions::create_with(env, "https://sub.example.com/list", std::nullopt, fetch.fn());
        if (!made.ok() || (*made)["node_count"] != count)
            state.SkipWithError("apply failed");
    }
    state.counters["nodes"] = count;
}

void BM_ApplyBatchedSecrets(benchmark::State& state) {
    apply_large(state, true);
}
void BM_ApplyOneSecretPerNode(benchmark::State& state) {
    apply_large(state, false);
}

BENCHMARK(BM_ApplyBatchedSecrets)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyOneSecretPerNode)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
