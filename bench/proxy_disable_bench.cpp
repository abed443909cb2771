// Withdrawing the system proxy (what Disconnect waits for) on 1, 5 and 20 network services of the
// networksetup stand-in, two ways side by side in one run:
//   - "per step", as the program did before the stand-in took batches: the stand-in is put behind a
//     networksetup that refuses "-batch", so that each step is one run of the tool (6 runs per saved service
//     to restore, 1 + 3 per service to check), and the disconnect read the services once more afterwards
//     (1 + 3 per service): 2 + 12n runs;
//   - "batch": the disconnect as it is now, ProxyController::disable alone, whose restore and check go to the
//     stand-in in one run.
// "runs" is each way's count of tool runs, counted once per size through a wrapper that notes each run. The
// enable before each withdrawal is not timed. The machine is kept busy (busy_machine.hpp, TOLM_BENCH_LOAD) as
// a user's would be; two references price one run: a single stand-in run (BM_StandinRun) and /bin/true
// started the same way (BM_SpawnTrue). Goal: batch, median under 300 ms.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/paths.hpp"
#include "base/system_command.hpp"
#include "bench/busy_machine.hpp"
#include "src/proxy/controller.hpp"
#include "src/proxy_shared/macos_wire.hpp"
#include "src/store/db.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;
namespace fs = std::filesystem;

std::vector<std::string> service_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("Service " + std::to_string(i + 1));
    return names;
}

std::unique_ptr<proxy::ProxyController> make_controller(const fs::path& data_dir) {
    auto db = std::make_shared<store::Store>(store::Store::open_in_memory().value());
    proxy::ControllerOptions o;
    o.data_dir = data_dir;
    return std::make_unique<proxy::ProxyController>(
        std::move(o), std::make_unique<proxy::SqliteBackupStore>(db), std::make_shared<proxy::MacProxy>());
}

// A networksetup in `dir` that notes each run in `dir`/runs, refuses batches when asked to, and otherwise
// runs the stand-in.
void write_wrapper(const fs::path& dir, bool refuse_batches) {
    fs::create_directories(dir);
    std::ofstream(dir / "networksetup")
        << "#!/bin/sh\n[ -n \"$TOLM_BENCH_COUNT\" ] && echo >> '" << (dir / "runs").string() << "'\n"
        << (refuse_batches ? "[ \"$1\" = -batch ] && { echo 'networksetup: unknown command' >&2; exit 1; }\n"
                           : "")
        << "exec '" << testing::NetworksetupStandin::program().string() << "' \"$@\"\n";
    ::chmod((dir / "networksetup").c_str(), 0755);
}

long count_lines(const fs::path& file) {
    std::ifstream in(file);
    long lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

// One withdrawal the way `per_step` says.
bool withdraw(proxy::ProxyController& controller, bool per_step) {
    auto disabled = controller.disable();
    if (!disabled)
        return false;
    if (per_step)
        return static_cast<bool>(controller.endpoint_in_use(proxy::Endpoint{"127.0.0.1", 7890}));
    return true;
}

void BM_Withdraw(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool per_step = state.range(1) == 0;
    bench::BusyMachine busy;
    testing::TempHome home;
    testing::NetworksetupStandin standin(service_names(n));
    standin.run({"-setwebproxy", "Service 1", "10.0.0.2", "3128"});
    const fs::path tools = home.path() / "tools";
    write_wrapper(tools, per_step);
    base::set_system_command_path({tools.string()});
    proxy_shared::macos_wire::forget_tool();
    auto controller = make_controller(home.path() / ".tolm");

    auto enable = [&] {
        if (auto enabled = controller->enable(7890); !enabled) {
            state.SkipWithError(enabled.error().display().c_str());
            return false;
        }
        return true;
    };
    if (!enable())
        return;
    {
        testing::ScopedEnv counting("TOLM_BENCH_COUNT", "1");
        if (!withdraw(*controller, per_step)) {
            state.SkipWithError("the withdrawal failed");
            return;
        }
    }
    const long runs = count_lines(tools / "runs");
    for (auto _ : state) {
        state.PauseTiming();
        if (!enable())
            break;
        state.ResumeTiming();
        if (!withdraw(*controller, per_step)) {
            state.SkipWithError("the withdrawal failed");
            break;
        }
    }
    state.SetLabel(per_step ? "per step" : "batch");
    state.counters["services"] = n;
    state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_Withdraw)
    ->ArgsProduct({{1, 5, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_StandinRun(benchmark::State& state) {
    bench::BusyMachine busy;
    testing::NetworksetupStandin standin({"Wi-Fi"});
    for (auto _ : state) {
        auto r = proxy_shared::macos_wire::read("Wi-Fi", proxy_shared::macos_wire::ProxyKind::Http);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_StandinRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnTrue(benchmark::State& state) {
    bench::BusyMachine busy;
    for (auto _ : state) {
        auto r = base::run_system_command("true", {}, std::chrono::seconds(15));
        if (!r || !r->status.success()) {
            state.SkipWithError("true did not run");
            break;
        }
    }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The stand-in is found in the build tree: <build>/bench/<this program>.
    if (std::getenv("TOLM_BUILD_DIR") == nullptr) {
        auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
        ::setenv("TOLM_BUILD_DIR", build.c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
