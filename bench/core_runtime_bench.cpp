// The proxy-core installation and supervision costs, each beside the yardstick it is held to, in one run:
// - hashing a 256 MiB file with sha256_file against `sha256sum` (goal: within 10%, with flat memory);
// - unpacking a 30 MB tar.gz with the release-archive extractor against `tar xzf` (goal: at most 1.5x);
// - the supervisor's own CPU while it watches a running stand-in core for 60 s (goal: under 1% of one core;
//   TOLM_BENCH_SUPERVISE_SECONDS shortens the watch).
// Needs the `sing-box` target built in the same build directory (or TOLM_SINGBOX set).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "base/process.hpp"
#include "src/runtime/archive.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_start.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Peak resident size of this process, or of its largest finished child, in MiB.
double peak_rss_mib(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

base::ProcessOutput run_tool(const std::string& program, const std::vector<std::string>& args) {
    base::ProcessOptions options;
    options.search_path = {"/usr/bin", "/bin"};
    options.stdout_cap = 4096;
    auto out = base::run(program, args, options);
    if (!out || !out->status.success()) {
        std::fprintf(stderr, "%s failed\n", program.c_str());
        std::abort();
    }
    return std::move(*out);
}

// Fills `path` with `size` bytes of random data, written in 1 MiB pieces.
void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::string block(kMiB, '\0');
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
    }
}

// ---- sha256_file against sha256sum ----

const fs::path& big_file() {
    static testing::TempDir dir;
    static const fs::path path = [] {
        fs::path p = dir.path() / "256MiB.bin";
        write_random(p, 256 * kMiB, 1);
        return p;
    }();
    return path;
}

void BM_Sha256File256MiB(benchmark::State& state) {
    const fs::path& file = big_file();
    const double rss_before = peak_rss_mib(RUSAGE_SELF);
    for (auto _ : state) {
        auto digest = fsutil::sha256_file(file);
        if (!digest)
            state.SkipWithError("sha256_file failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 256 * kMiB));
    state.counters["peak_rss_growth_MiB"] = peak_rss_mib(RUSAGE_SELF) - rss_before;
}
BENCHMARK(BM_Sha256File256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256sum256MiB(benchmark::State& state) {
    const fs::path& file = big_file();
    for (auto _ : state)
        benchmark::DoNotOptimize(run_tool("sha256sum", {file.string()}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 256 * kMiB));
    state.counters["child_peak_rss_MiB"] = peak_rss_mib(RUSAGE_CHILDREN);
}
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- the release-archive extractor against tar xzf ----

// About 30 MB of tar.gz: thirty 1 MiB files of random data (which gzip cannot shrink) and thirty 1 MiB text
// files (which it can), in one top folder as a release archive has.
struct TarGz {
    testing::TempDir dir;
    fs::path archive = dir.path() / "release.tar.gz";
    TarGz() {
        const fs::path payload = dir.path() / "payload";
        fs::create_directories(payload / "bin");
        const std::string line = "sing-box 1.14.4 release notes and licence text, line after line\n";
        for (int i = 0; i < 30; ++i) {
            write_random(payload / "bin" / ("blob-" + std::to_string(i)), kMiB,
                         static_cast<std::uint32_t>(i + 2));
            std::ofstream text(payload / ("notes-" + std::to_string(i) + ".txt"));
            for (std::uint64_t n = 0; n < kMiB / line.size(); ++n)
                text << line;
        }
        run_tool("tar", {"czf", archive.string(), "-C", dir.path().string(), "payload"});
        fs::remove_all(payload);
    }
};

const TarGz& release_archive() {
    static const TarGz archive;
    return archive;
}

void BM_ExtractTarGz30MB(benchmark::State& state) {
    const TarGz& a = release_archive();
    testing::TempDir out;
    int round = 0;
    for (auto _ : state) {
        const fs::path dest = out.path() / std::to_string(round++);
        auto files = archive::extract(a.archive, dest, ArchiveFormat::TarGz);
        if (!files)
            state.SkipWithError(files.error().display().c_str());
        else
            state.counters["files"] = static_cast<double>(files->size());
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
    }
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(a.archive)) / 1e6;
}
BENCHMARK(BM_ExtractTarGz30MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TarXzf30MB(benchmark::State& state) {
    const TarGz& a = release_archive();
    testing::TempDir out;
    int round = 0;
    for (auto _ : state) {
        const fs::path dest = out.path() / std::to_string(round++);
        fs::create_directories(dest);
        run_tool("tar", {"xzf", a.archive.string(), "-C", dest.string()});
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TarXzf30MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- the supervisor's own CPU ----

// The supervisor with the product's timings watching a stand-in core: its loop, the Clash API health
// checks, the data-plane and latency probes (to a loopback server in this process, counted too). The child
// core's CPU is its own and not counted.
void BM_SupervisorCpu(benchmark::State& state) {
    const char* env = std::getenv("TOLM_BENCH_SUPERVISE_SECONDS");
    const auto watch = std::chrono::seconds(env != nullptr ? std::atoi(env) : 60);
    for (auto _ : state) {
        state.PauseTiming();
        testing::TempHome home;
        testing::ScriptedHttpServer web;
        web.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
        RuntimeConfig config = RuntimeConfig::make(home.path() / ".tolm",
                                                   [](const char*) { return std::optional<std::string>(); });
        config.connectivity_check_url = web.url("/generate_204");
        config.exit_ip_url.reset();
        config.direct_ip_url.reset();
        auto manager = RuntimeManager::make(std::move(config));
        StartPlan plan;
        plan.version = "1.14.4";
        plan.binary = testing::standin_core();
        plan.config = manager->config.data_dir / "configs" / "bench.json";
        plan.work_dir = manager->config.data_dir;
        plan.log = StartPlan::log_path(manager->config.data_dir, plan.version);
        plan.mixed_port = testing::free_port();
        plan.controller = "127.0.0.1:" + std::to_string(testing::free_port());
        plan.secret = "bench-secret";
        plan.node_id = "n-1";
        fs::create_directories(plan.config.parent_path());
        std::ofstream(plan.config)
            << testing::standin_config(plan.mixed_port, plan.controller, plan.secret).dump();
        auto started = start(manager, plan);
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            break;
        }
        state.ResumeTiming();

        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(watch);
        const double cpu = cpu_seconds() - cpu_before;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

        state.PauseTiming();
        const RuntimeState at_end = status(manager).state;
        (void)stop(manager);
        state.ResumeTiming();
        if (at_end != RuntimeState::Running)
            state.SkipWithError("the core did not stay running");
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["watched_s"] = wall;
    }
}
BENCHMARK(BM_SupervisorCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tolm::runtime

int main(int argc, char** argv) {
    // The stand-in is found beside this program's build directory (<build>/bench/<this>).
    if (std::getenv("TOLM_BUILD_DIR") == nullptr && std::getenv("TOLM_SINGBOX") == nullptr) {
        const auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
        ::setenv("TOLM_BUILD_DIR", build.c_str(), 0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
