// The proxy guard after a crash: the program that pointed the system proxy at its port (a process holding
// the lease lock, named as the lease's owner) is killed with -9 while the guard watches, and the figure is
// the time from the kill to the desktop's proxy settings being back, read from the networksetup stand-in's
// state file (polled every millisecond; the two services' web, secure-web and SOCKS settings all as the lease
// saved them). The kill falls at a random moment 0.3 to 1.3 s after the guard started, so that a guard that
// looks once a second is caught at every phase of its tick. The machine is kept busy (busy_machine.hpp).
//
// TOLM_BENCH_BASELINE names the build directory of another build (today's, say): its guard and stand-in then
// take turns with this build's, kill by kill, and the summary gives both side by side with their ratio.
// TOLM_BENCH_RUNS (default 20) is the number of kills per build. Goal: median under 250 ms and the worst of
// the runs under 600 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "bench/busy_machine.hpp"
#include "src/proxy_shared/lease.hpp"
#include "testing/lock_holder.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lease = tolm::proxy_shared::lease;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Build {
    std::string name;
    fs::path guard;
    fs::path tools;  // the folder holding its networksetup
};

std::optional<Build> build_at(const std::string& name, const fs::path& dir) {
    Build b{name, dir / "src/bin/tolm-proxy-guard/tolm-proxy-guard", dir / "platform/networksetup"};
    if (!fs::exists(b.guard) || !fs::exists(b.tools / "networksetup")) {
        std::fprintf(stderr, "%s: no guard or networksetup under %s\n", name.c_str(), dir.c_str());
        return std::nullopt;
    }
    return b;
}

json setting(bool enabled, const std::string& server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

json stand_in_service(const std::string& name, const json& kind) {
    return {{"name", name},  {"enabled", true}, {"http", kind},
            {"https", kind}, {"socks", kind},   {"auto", {{"enabled", false}, {"url", ""}}}};
}

// What the lease saved: Wi-Fi's web proxy at 10.0.0.2:3128, everything else off.
const json& saved_services() {
    static const json saved = {
        {{"service", "Wi-Fi"},
         {"http", setting(true, "10.0.0.2", 3128)},
         {"https", setting(false, "", 0)},
         {"socks", setting(false, "", 0)}},
        {{"service", "Ethernet"},
         {"http", setting(false, "", 0)},
         {"https", setting(false, "", 0)},
         {"socks", setting(false, "", 0)}},
    };
    return saved;
}

// Whether the stand-in's state shows every saved setting back.
bool restored(const std::string& text) {
    const json state = json::parse(text, nullptr, false);
    if (!state.is_object() || !state.contains("services"))
        return false;
    for (const auto& saved : saved_services()) {
        bool found = false;
        for (const auto& s : state["services"]) {
            if (s.value("name", "") != saved["service"])
                continue;
            found = true;
            for (const char* kind : {"http", "https", "socks"}) {
                if (s[kind] != saved[kind])
                    return false;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

// One kill: milliseconds from the kill to the settings being back; nullopt when they were not within 10 s.
std::optional<double> one_kill(const Build& b, std::mt19937& random) {
    tolm::testing::TempHome home;
    const fs::path data = home.path() / ".tolm";
    const fs::path platform = home.path() / "platform-state";
    fs::create_directories(data);
    fs::create_directories(platform);
    const json applied = setting(true, "127.0.0.1", 7890);
    const json state = {
        {"gsettings", false},
        {"services", {stand_in_service("Wi-Fi", applied), stand_in_service("Ethernet", applied)}},
        {"faults", json::array()}};
    std::ofstream(platform / "networksetup.json") << state.dump(2);

    tolm::testing::LockHolder app(data / lease::kLeaseLockFile);
    if (!app.holding())
        return std::nullopt;
    auto made = lease::ProxyLease::create("linux", "127.0.0.1:7890", json{{"services", saved_services()}});
    made.owner.pid = static_cast<std::uint32_t>(app.pid());
    if (!lease::write_lease(data / lease::kLeaseFile, made))
        return std::nullopt;

    tolm::base::ProcessOptions o;
    o.set_env = {{"HOME", home.path().string()},
                 {"TOLM_PLATFORM_STATE_DIR", platform.string()},
                 {"TOLM_SYSTEM_COMMAND_PATH", b.tools.string()}};
    auto guard = tolm::base::Child::spawn(b.guard.string(), {}, o);
    if (!guard)
        return std::nullopt;
    std::this_thread::sleep_for(300ms + std::chrono::milliseconds(random() % 1000));

    const auto killed = Clock::now();
    app.kill();
    const auto deadline = killed + 10s;
    std::optional<double> took;
    std::string last;
    while (Clock::now() < deadline) {
        auto text = tolm::base::read_file(platform / "networksetup.json");
        if (text && *text != last) {
            last = *text;
            if (restored(last)) {
                took = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
                break;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!guard->wait(10s))
        guard->kill();
    return took;
}

struct Figures {
    std::vector<double> ms;
    int missed = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main() {
    const fs::path self = fs::canonical("/proc/self/exe");
    std::vector<Build> builds;
    if (const char* base = std::getenv("TOLM_BENCH_BASELINE"); base != nullptr && *base != '\0') {
        if (auto b = build_at("baseline", base))
            builds.push_back(*b);
    }
    auto own = build_at("this build", self.parent_path().parent_path());
    if (!own)
        return 1;
    builds.push_back(*own);
    const char* runs_text = std::getenv("TOLM_BENCH_RUNS");
    const int runs = runs_text != nullptr && *runs_text != '\0' ? std::max(1, std::atoi(runs_text)) : 20;

    tolm::bench::BusyMachine busy;
    std::printf("kill -9 -> system proxy back: %d kills per build, %zu spinning threads\n", runs,
                busy.threads());
    std::mt19937 random(std::random_device{}());
    std::vector<Figures> figures(builds.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < builds.size(); ++i) {
            // Alternate which build goes first, so that neither always follows the other.
            const std::size_t b = (run % 2 == 0) ? i : builds.size() - 1 - i;
            if (auto took = one_kill(builds[b], random))
                figures[b].ms.push_back(*took);
            else
                ++figures[b].missed;
        }
    }

    std::printf("\n%-12s %8s %8s %8s %8s %7s\n", "build", "median", "p90", "worst", "best", "missed");
    for (std::size_t b = 0; b < builds.size(); ++b) {
        const auto& f = figures[b];
        std::printf("%-12s %6.0fms %6.0fms %6.0fms %6.0fms %7d\n", builds[b].name.c_str(),
                    percentile(f.ms, 0.5), percentile(f.ms, 0.9), percentile(f.ms, 1.0),
                    percentile(f.ms, 0.0), f.missed);
    }
    const Figures& mine = figures.back();
    if (builds.size() == 2 && !figures[0].ms.empty() && !mine.ms.empty()) {
        std::printf("ratio (this build / baseline): median %.2f, worst %.2f\n",
                    percentile(mine.ms, 0.5) / percentile(figures[0].ms, 0.5),
                    percentile(mine.ms, 1.0) / percentile(figures[0].ms, 1.0));
    }
    const bool met = mine.missed == 0 && percentile(mine.ms, 0.5) < 250 && percentile(mine.ms, 1.0) < 600;
    std::printf("goal (median < 250 ms, worst < 600 ms): %s\n", met ? "met" : "NOT met");
    return 0;
}
