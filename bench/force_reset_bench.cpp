// The forced network reset when everything it talks to hangs: a helper that never answers behind the TUN
// session seam, and networksetup, scutil, route, netstat, dscacheutil and killall stand-ins that never
// return. Every step is cut at its limit and the late ones find the budget spent; the goal is an answer
// within 15.2 s of the call. Nothing leaves the machine: the probes point at loopback ports nobody serves.
// Run from the build directory with TOLM_BUILD_DIR set to it (the stand-ins are found there).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "base/system_command.hpp"
#include "src/services/services_test_support.hpp"
#include "src/tun_identity/tun_identity.hpp"
#include "testing/network_standins.hpp"

namespace {

using namespace tolm;
using namespace std::chrono_literals;

void BM_ForcedResetEverythingHangs(benchmark::State& state) {
    tun_identity::install();
    services::test::WorldOptions o;
    o.adjust = [](services::WiredDeps& d) {
        d.network_probes.ip_echo_url = "https://127.0.0.1:9/ip";
        d.network_probes.probe_sites = {"https://127.0.0.1:9/", "https://127.0.0.1:9/"};
        d.network_probes.dns_probe_host = "localhost";
    };
    services::test::World world(o);
    world.tun->helper_silence = 30s;
    base::set_system_command_path(tolm::testing::NetworkStandins::folders());
    const nlohmann::json hang = {{"faults", nlohmann::json::array({{{"action", "hang"}}})}};
    for (const char* tool : {"scutil", "route", "netstat", "dscacheutil", "killall"})
        std::ofstream(world.standin().state_dir() / (std::string(tool) + ".json")) << hang.dump();
    world.standin().add_fault({{"action", "hang"}});
    double longest = 0;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        auto reset = world.services->network_force_reset();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        longest = std::max(longest, took);
        if (!reset || (*reset)["steps"].size() != 8)
            state.SkipWithError("the reset did not answer eight records");
    }
    state.counters["longest_s"] = longest;
}
BENCHMARK(BM_ForcedResetEverythingHangs)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
