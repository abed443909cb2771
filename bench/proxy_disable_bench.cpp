// Disabling the system proxy on 1, 5 and 20 network services of the networksetup stand-in. Each disable runs
// the tool once per step and caches nothing: restore is 6 runs per saved service and the check after it is
// 1 + 3 per service, so 1 + 9n runs in all. "runs" is that model, checked once per size against a count of
// the real runs; "runs_per_s" is the pace of the runs inside a disable. The enable before each disable is
// not timed. Two references price one run: a single stand-in run (BM_StandinRun) and /bin/true started the
// same way (BM_SpawnTrue), the floor any tool run pays on this machine.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/paths.hpp"
#include "base/system_command.hpp"
#include "src/proxy/controller.hpp"
#include "src/proxy_shared/macos_wire.hpp"
#include "src/store/db.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;

std::vector<std::string> service_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("Service " + std::to_string(i + 1));
    return names;
}

std::unique_ptr<proxy::ProxyController> make_controller(const std::filesystem::path& data_dir) {
    auto db = std::make_shared<store::Store>(store::Store::open_in_memory().value());
    proxy::ControllerOptions o;
    o.data_dir = data_dir;
    return std::make_unique<proxy::ProxyController>(
        std::move(o), std::make_unique<proxy::SqliteBackupStore>(db), std::make_shared<proxy::MacProxy>());
}

// Counts the runs of one disable through a wrapper that notes each run, then calls the stand-in.
long counted_runs(proxy::ProxyController& controller, const std::filesystem::path& scratch) {
    const auto wrapper_dir = scratch / "counting";
    std::filesystem::create_directories(wrapper_dir);
    const auto count_file = scratch / "runs";
    std::ofstream(wrapper_dir / "networksetup")
        << "#!/bin/sh\necho >> '" << count_file.string() << "'\nexec '"
        << testing::NetworksetupStandin::program().string() << "' \"$@\"\n";
    ::chmod((wrapper_dir / "networksetup").c_str(), 0755);
    std::filesystem::remove(count_file);
    base::set_system_command_path({wrapper_dir.string()});
    (void)controller.disable();
    base::set_system_command_path({testing::NetworksetupStandin::program().parent_path().string()});
    std::ifstream in(count_file);
    long lines = 0;
    std::string line;
    while (std::getline(in, line))
        ++lines;
    return lines;
}

void BM_Disable(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testing::TempHome home;
    testing::NetworksetupStandin standin(service_names(n));
    standin.run({"-setwebproxy", "Service 1", "10.0.0.2", "3128"});
    auto controller = make_controller(home.path() / ".tolm");

    if (auto enabled = controller->enable(7890); !enabled) {
        state.SkipWithError(enabled.error().display().c_str());
        return;
    }
    const long counted = counted_runs(*controller, home.path());
    const long model = 1 + 9L * n;
    if (counted != model) {
        state.SkipWithError(
            ("counted " + std::to_string(counted) + " runs, model " + std::to_string(model)).c_str());
        return;
    }

    for (auto _ : state) {
        state.PauseTiming();
        if (auto enabled = controller->enable(7890); !enabled) {
            state.SkipWithError(enabled.error().display().c_str());
            break;
        }
        state.ResumeTiming();
        if (auto disabled = controller->disable(); !disabled) {
            state.SkipWithError(disabled.error().display().c_str());
            break;
        }
    }
    state.counters["services"] = n;
    state.counters["runs"] = static_cast<double>(model);
    state.counters["runs_per_s"] =
        benchmark::Counter(static_cast<double>(model) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Disable)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandinRun(benchmark::State& state) {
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
