// The system-command runner of the TUN client against base::run itself.
//   BM_RunWithTimeoutTrue / BM_BareRunTrue: one run of /bin/true through run_with_timeout (the name looked up
//     in the system-command path, standard error discarded, 2-second limit) and through base::run with the
//     same search path; the goal is at most 1.1 times the bare run's median (--benchmark_repetitions for the
//     medians).
//   BM_HungChildEnds: a child that never ends, from the start until run_with_timeout has killed and reaped it
//     (goal: 2.0 to 2.1 s).
//   BM_TenThousandRuns: 10,000 runs; the counters give the threads and open descriptors before and after
//     (goal: flat).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "base/process.hpp"
#include "base/system_command.hpp"
#include "testing/proc_status.hpp"
#include "tun/netcfg/netcfg.hpp"

namespace {

using namespace tolm;
using namespace std::chrono_literals;

long open_fds() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

void BM_RunWithTimeoutTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto r = tun::netcfg::run_with_timeout("/bin/true", {}, 2s);
        if (!r)
            state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_RunWithTimeoutTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareRunTrue(benchmark::State& state) {
    base::ProcessOptions o;
    o.search_path = base::system_command_path();
    o.timeout = 2s;
    for (auto _ : state) {
        auto r = base::run("true", {}, o);
        if (!r)
            state.SkipWithError(r.error().message().c_str());
    }
}
BENCHMARK(BM_BareRunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HungChildEnds(benchmark::State& state) {
    for (auto _ : state) {
        auto r = tun::netcfg::run_with_timeout("/bin/sleep", {"60"}, 2s);
        if (r)
            state.SkipWithError("the hung child was not ended");
    }
}
BENCHMARK(BM_HungChildEnds)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TenThousandRuns(benchmark::State& state) {
    const long threads_before = testing::proc_status_field("Threads");
    const long fds_before = open_fds();
    for (auto _ : state) {
        for (int i = 0; i < 10'000; ++i)
            (void)tun::netcfg::run_with_timeout("/bin/true", {}, 2s);
    }
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_after"] = static_cast<double>(testing::proc_status_field("Threads"));
    state.counters["fds_before"] = static_cast<double>(fds_before);
    state.counters["fds_after"] = static_cast<double>(open_fds());
}
BENCHMARK(BM_TenThousandRuns)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
