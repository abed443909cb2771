// Node probes of 200 nodes while disconnected, over a temporary home, the stand-in core (one probe instance)
// and a real ss-server on loopback; every delay test fetches a loopback page that answers after 100 ms.
//   BM_BatchProbe200: one node_probe_all over the 200 nodes, from the call until "node-probe-finished".
//     Counters: peak (the most delay requests the page saw at once), ok (nodes measured in the last batch),
//     wall/start/probing _min and _med over the iterations: wall from the call until "node-probe-finished",
//     start from the call until the "probing" progress event (the batch's own instance is up), probing from
//     then until "node-probe-finished". With 16 in flight the probing floor is 13 waves of 100 ms.
//   BM_Sequential200: the same 200 delay tests one after another (node_probe per node, the probe instance
//     kept between them), as the reference.
// A run where a node goes unmeasured (no shipped core or rules in the build tree, say) is an error, not a
// fast figure. Run from the build directory with TOLM_BUILD_DIR set to it (the stand-ins are found there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/services/nodes/probe_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/shadowsocks.hpp"

namespace {

using namespace tolm;
using namespace std::chrono_literals;
using services::test::DelayTarget;
using services::test::World;

constexpr int kNodes = 200;

void add_min_median(benchmark::State& state, const std::string& name, std::vector<double> values) {
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_med"] = values[values.size() / 2];
}

struct Nodes {
    DelayTarget target{100ms};
    tolm::testing::SsServer node{"aes-256-gcm", "pw-bench"};
    std::unique_ptr<World> world = std::make_unique<World>(services::test::probe_world(target));
    Nodes() {
        world->add_profile("p", "system_proxy", "proxy_all", true);
        for (int i = 0; i < kNodes; ++i)
            world->add_node("p", "n" + std::to_string(i), node.host(), node.port(), node.method(),
                            node.password());
    }
};

void BM_BatchProbe200(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Nodes n;
    std::mutex mu;
    Clock::time_point probing, finished;
    n.world->ui->set_hook([&](const std::string& name, const nlohmann::json& payload) {
        std::lock_guard lock(mu);
        if (name == "node-probe-progress" && payload.value("phase", "") == "probing" &&
            payload.value("done", -1) == 0)
            probing = Clock::now();
        if (name == "node-probe-finished")
            finished = Clock::now();
    });
    int ok = 0;
    std::vector<double> wall_ms, start_ms, probing_ms;
    for (auto _ : state) {
        n.world->ui->clear();
        const auto called = Clock::now();
        auto started = n.world->services->node_probe_all(std::nullopt, std::nullopt);
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            return;
        }
        const bool done = World::eventually(
            [&] { return !n.world->ui->named("node-probe-finished").empty(); }, std::chrono::seconds(120));
        if (!done) {
            state.SkipWithError("the batch did not finish");
            return;
        }
        ok = n.world->ui->named("node-probe-finished").front()["ok"].get<int>();
        if (ok != kNodes) {
            state.SkipWithError("not every node was measured");
            return;
        }
        std::lock_guard lock(mu);
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        wall_ms.push_back(ms(finished - called));
        start_ms.push_back(ms(probing - called));
        probing_ms.push_back(ms(finished - probing));
    }
    n.world->ui->set_hook(nullptr);
    state.counters["peak"] = n.target.peak.load();
    state.counters["ok"] = ok;
    add_min_median(state, "wall_ms", wall_ms);
    add_min_median(state, "start_ms", start_ms);
    add_min_median(state, "probing_ms", probing_ms);
}
BENCHMARK(BM_BatchProbe200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sequential200(benchmark::State& state) {
    Nodes n;
    // The probe instance is started once before the clock runs, as the batch starts its own inside it.
    if (auto warm = n.world->services->node_probe("n0"); !warm || (*warm)["status"] != "ok") {
        state.SkipWithError("the first probe failed");
        return;
    }
    int ok = 0;
    for (auto _ : state) {
        ok = 0;
        for (int i = 0; i < kNodes; ++i) {
            auto r = n.world->services->node_probe("n" + std::to_string(i));
            ok += r && (*r)["status"] == "ok" ? 1 : 0;
        }
        if (ok != kNodes) {
            state.SkipWithError("not every node was measured");
            return;
        }
    }
    state.counters["peak"] = n.target.peak.load();
    state.counters["ok"] = ok;
}
BENCHMARK(BM_Sequential200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
