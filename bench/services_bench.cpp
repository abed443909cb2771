// The connection services over a temporary home, the stand-in core, the networksetup stand-in and a real
// ss-server on loopback.
//   BM_ConnectToProxySet: one runtime_start, from the call until it answers (the core is up, its port answers
//     and the system proxy points at it); the runtime_stop after it is not timed.
//   BM_SsLocalStart: ss-local started directly on the same node, from the spawn until its port answers (the
//     harness looks every 20 ms), as the reference.
//   BM_StatusPolling: runtime_status called 1,000 times a second for 60 s while connected; the counters give
//     the threads and the resident memory before and after, and the calls made.
// Run from the build directory with TOLM_BUILD_DIR set to it (the stand-ins are found there).
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "src/services/services_test_support.hpp"
#include "testing/proc_status.hpp"
#include "testing/shadowsocks.hpp"

namespace {

using namespace tolm;
using namespace std::chrono_literals;

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long proc_status(const std::string& field) {
    return tolm::testing::proc_status_field(field);
}

struct Connected {
    tolm::testing::SsServer node;
    services::test::World world;
    Connected() {
        world.add_profile("p", "system_proxy", "proxy_all", true);
        world.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    }
};

void BM_ConnectToProxySet(benchmark::State& state) {
    Connected c;
    for (auto _ : state) {
        auto connected = c.world.services->runtime_start("p");
        if (!connected) {
            state.SkipWithError(connected.error().display().c_str());
            return;
        }
        state.PauseTiming();
        if (auto stopped = c.world.services->runtime_stop(); !stopped) {
            state.SkipWithError(stopped.error().display().c_str());
            return;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectToProxySet)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_SsLocalStart(benchmark::State& state) {
    tolm::testing::SsServer node;
    std::optional<tolm::testing::SsLocal> local;
    for (auto _ : state) {
        local.emplace(node);
        benchmark::DoNotOptimize(local->port());
        // The stop is not timed.
        state.PauseTiming();
        local.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SsLocalStart)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_StatusPolling(benchmark::State& state) {
    Connected c;
    if (auto connected = c.world.services->runtime_start("p"); !connected) {
        state.SkipWithError(connected.error().display().c_str());
        return;
    }
    // Warm-up: the first calls fill caches that then stay.
    for (int i = 0; i < 1000; ++i)
        (void)c.world.services->runtime_status();
    const long threads_before = proc_status("Threads");
    const long rss_before = proc_status("VmRSS");
    long calls = 0;
    long failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + 60s;
        auto next = start;
        while (std::chrono::steady_clock::now() < end) {
            if (!c.world.services->runtime_status())
                ++failures;
            ++calls;
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_after"] = static_cast<double>(proc_status("Threads"));
    state.counters["rss_kb_before"] = static_cast<double>(rss_before);
    state.counters["rss_kb_after"] = static_cast<double>(proc_status("VmRSS"));
    (void)c.world.services->runtime_stop();
}
BENCHMARK(BM_StatusPolling)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
