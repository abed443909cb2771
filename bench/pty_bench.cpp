// The Bash tool's pseudo-terminal runner against bash alone on a pipe and against a bare pseudo-terminal
// (util-linux script), and the memory a run takes while the output far exceeds what the runner keeps (64 KiB
// of head, 1 MiB of tail, the rest to the spill file).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "base/process.hpp"
#include "engine/tools/pty_runner.hpp"
#include "engine/tools/shell_state.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools {
namespace {

using namespace std::chrono_literals;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    return tolm::testing::proc_status_field(field);
}

// Resets the process's peak resident size to its current size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string seq_command(std::int64_t n) {
    return "seq 1 " + std::to_string(n);
}

void BM_PtyRunnerSeq(benchmark::State& state) {
    tolm::testing::TempDir out;
    const auto command = seq_command(state.range(0));
    long growth = 0;
    for (auto _ : state) {
        SharedShellState shell;
        reset_peak();
        const long before = status_kib("VmRSS");
        auto result =
            run_pty_foreground(600s, command, shell, out.path(), out.path(), tolm::base::CancellationToken());
        growth = std::max(growth, status_kib("VmHWM") - before);
        if (result.is_error)
            state.SkipWithError(result.content.c_str());
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
    state.SetLabel(command);
}
BENCHMARK(BM_PtyRunnerSeq)
    ->Arg(300000)
    ->Arg(3000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs `program` with `args` to its end each iteration, its output read and dropped.
void run_dropping_output(benchmark::State& state, const std::string& program,
                         const std::vector<std::string>& args) {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.stdout_cap = 0;
    o.timeout = 600s;
    for (auto _ : state) {
        auto r = tolm::base::run(program, args, o);
        if (!r)
            state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(args.back() == "/dev/null" ? args[1] : args.back());
}

// The same output through bash on a pipe: the cost of the command itself.
void BM_BashAloneSeq(benchmark::State& state) {
    run_dropping_output(state, "bash", {"-c", seq_command(state.range(0))});
}
BENCHMARK(BM_BashAloneSeq)->Arg(3000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The terminal alone: util-linux's script runs the same command on a bare pseudo-terminal.
void BM_ScriptPtySeq(benchmark::State& state) {
    run_dropping_output(state, "script", {"-qc", seq_command(state.range(0)), "/dev/null"});
}
BENCHMARK(BM_ScriptPtySeq)->Arg(3000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::tools

BENCHMARK_MAIN();
