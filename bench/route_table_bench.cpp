// Reading the routing table at scale: missing_takeover's reading of a 100,000-line macOS routing table (the
// netstat stand-in's form) against `ip -j -4 route show` listing the same 100,000 routes, the kernel tool
// itself (in a network namespace of its own: the benchmark starts itself again under `unshare --net` when it
// runs as root; elsewhere the `ip` reference is skipped).
//   BM_MissingTakeover100k: missing_in_table over the text, the eight takeover routes among the 100,000.
//   BM_IpJsonRoutes100k: one run of `ip -j -4 route show` with the 100,000 routes in place.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "tun/routes/routes.hpp"

namespace {

using namespace tolm;
using namespace std::chrono_literals;

constexpr int kRoutes = 100'000;
constexpr const char* kInside = "TOLM_BENCH_PRIVATE_NETWORK";

std::string address_of(int i) {
    return "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
           std::to_string(i & 0xFF);
}

std::string macos_table() {
    std::string t =
        "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n";
    for (const char* d : {"1", "2/7", "4/6", "8/5", "16/4", "32/3", "64/2", "128.0/1"})
        t += std::string(d) + "                  172.19.0.1         UGSc         utun7\n";
    for (int i = 8; i < kRoutes; ++i)
        t += address_of(i) + "          192.0.2.1          UGHS           en0\n";
    return t;
}

base::Result<base::ProcessOutput, base::ProcessError> ip(const std::vector<std::string>& args,
                                                         std::optional<std::string> input = std::nullopt) {
    base::ProcessOptions o;
    o.search_path = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    o.timeout = 120s;
    o.stdin_data = std::move(input);
    return base::run("ip", args, o);
}

bool routes_in_place() {
    static const bool ready = [] {
        if (std::getenv(kInside) == nullptr)
            return false;
        std::string batch =
            "link add en0 type veth peer name en0peer\nlink set en0peer up\nlink set en0 up\n"
            "addr add 192.0.2.23/24 dev en0\n";
        for (int i = 0; i < kRoutes; ++i)
            batch += "route add " + address_of(i) + "/32 via 192.0.2.1 dev en0\n";
        auto added = ip({"-batch", "-"}, batch);
        return added && added->status.success();
    }();
    return ready;
}

void BM_MissingTakeover100k(benchmark::State& state) {
    const std::string table = macos_table();
    const std::vector<std::string> excludes = tun::excludes({}, {});
    for (auto _ : state) {
        auto missing = tun::missing_in_table(table, "utun7", excludes);
        benchmark::DoNotOptimize(missing);
    }
    state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_MissingTakeover100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IpJsonRoutes100k(benchmark::State& state) {
    if (!routes_in_place()) {
        state.SkipWithError("needs root (a network namespace of its own)");
        return;
    }
    for (auto _ : state) {
        auto listed = ip({"-j", "-4", "route", "show", "table", "all"});
        if (!listed || !listed->status.success())
            state.SkipWithError("ip failed");
    }
    state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_IpJsonRoutes100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kInside) == nullptr && ::geteuid() == 0) {
        ::setenv(kInside, "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net")};
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        args.push_back(const_cast<char*>(self.c_str()));
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        ::unsetenv(kInside);  // no unshare: the `ip` reference is skipped
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
