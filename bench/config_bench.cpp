// The per-connect configuration chain: load the active rules set from disk, build the routing plan and the
// configuration document. Goal: under 10 ms per connect.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "src/config/builder.hpp"
#include "src/rules/install.hpp"
#include "src/rules/memory_state_store.hpp"
#include "src/rules/plan.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolm;

// Rules installed into a temporary directory, with the store that load_active later reads
// alongside it. `ok` stays false if the install fails, and the benchmark checks it before use.
struct Installed {
    testing::TempDir tmp;
    rules::MemoryStateStore store;
    bool ok = false;

    Installed() {
        // The archive the build ships (data/rules), found the way the application finds it.
        auto set = rules::install_bundled(store, tmp.path(), std::nullopt);
        ok = set.ok();
    }
};

// The function-local static installs on the first call only; both benchmarks and their repeated
// runs share the result, and the install is never timed.
Installed& installed() {
    static Installed i;
    return i;
}

void BM_ConnectChain(benchmark::State& state, const char* mode) {
    auto& inst = installed();
    if (!inst.ok) {
        state.SkipWithError("rules archive not built (target tolm-rules-archive)");
        return;
    }
    std::vector<config::builder::NodeDescriptor> nodes;
    // Twenty nodes, "n0" to "n19", whose last address octet is the index plus one: "n3" ends in 4.
    for (int i = 0; i < 20; ++i) {
        nodes.push_back({"n" + std::to_string(i), "node", "203.0.113." + std::to_string(i + 1), 8388,
                         config::builder::Shadowsocks{"password", "aes-256-gcm"}});
    }
    const std::vector<std::string> targets = {"ai", "video", "dev"};
    const std::vector<std::string> suffixes = {"corp.example", "control.example"};
    const rules::Region region = rules::Region::cn();
    for (auto _ : state) {
        // Loaded anew on each pass, because reading the set from disk is part of the measured
        // chain.
        auto set = rules::load_active(inst.store, inst.tmp.path());
        auto plan = rules::plan::build({mode, region, targets, *set, suffixes});
        // nodes[3] is the entry named "n3", the name passed to the build below; change both
        // together.
        auto input = config::builder::BuildInput::create(nodes[3], 7890, 9090, "secret");
        auto doc = config::builder::build_routed_multi(input, nodes, "n3", *plan);
        benchmark::DoNotOptimize(doc);
    }
}

// The last argument arrives as `mode`. Results are in microseconds, so the 10 ms goal reads as
// 10,000.
BENCHMARK_CAPTURE(BM_ConnectChain, smart, "direct")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConnectChain, selected, "proxy_selected")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
