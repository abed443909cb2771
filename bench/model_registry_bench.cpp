// Filling the model catalogue from a 1.9 MB document (the large variant that scripts/write-model-snapshot
// writes): the registry's one-pass import against nlohmann::json::parse of the same bytes, which only builds
// a tree and converts nothing. Counters: bytes per second, and the peak of live heap bytes during one run
// above what was live before it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.hpp"
#include "engine/api/model_registry.hpp"

namespace {

// Usable bytes of the blocks held through operator new at this moment. The replaced operators
// below keep the figure, so memory taken straight from malloc is not in it.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Counts the usable size of the block, which may be larger than the size asked for, because delete
// can read that same figure back from the pointer alone.
void note_alloc(void* p) {
    const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
    // fetch_add returns the value from before the addition, so n is added again to get the total
    // with this block in it.
    const std::int64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    // A request for zero bytes must still give a non-null pointer, hence malloc(1).
    if (void* p = std::malloc(n ? n : 1)) {
        note_alloc(p);
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    // The size has to be read before free, after which the block may no longer be touched.
    if (p != nullptr)
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

const std::string& large_document() {
    static const std::string text = [] {
        const std::filesystem::path out =
            std::filesystem::temp_directory_path() / "tolm-model-snapshot-large.json";
        const std::string script = std::string(TOLM_SOURCE_DIR) + "/scripts/write-model-snapshot";
        if (std::system((script + " --large-variant " + out.string()).c_str()) != 0)
            std::abort();
        auto read = tolm::base::read_file(out);
        if (!read)
            std::abort();
        return *read;
    }();
    return text;
}

template <class Run>
void measure(benchmark::State& state, Run run) {
    const std::string& doc = large_document();
    std::int64_t worst = 0;
    for (auto _ : state) {
        const std::int64_t before = g_live.load();
        // The peak restarts from the live level, so each pass reports only its own growth: 50 MiB
        // live before and 62 at the highest gives 12.
        g_peak.store(before);
        run(doc);
        worst = std::max(worst, g_peak.load() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["peak_heap_MiB"] = static_cast<double>(worst) / (1024.0 * 1024.0);
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_RegistryFromSnapshot(benchmark::State& state) {
    measure(state, [](const std::string& doc) {
        auto registry = ostrel::api::ModelRegistry::from_snapshot(doc);
        // A short import aborts the run, so that it cannot pass for a fast one.
        if (registry.entries().size() < 4000)
            std::abort();
        benchmark::DoNotOptimize(registry);
    });
}

void BM_NlohmannParse(benchmark::State& state) {
    measure(state, [](const std::string& doc) {
        auto tree = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(tree);
    });
}

}  // namespace

BENCHMARK(BM_RegistryFromSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
