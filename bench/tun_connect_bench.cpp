// TUN connect as the user waits for it: the page's "runtime_start" of a TUN profile until the tunnel's
// takeover is confirmed and the command answers, with the helper already allowed, on the real chain
// (src/tun_service/tun_chain_test_support.hpp: the signed helper and core in a bundle, the service manager,
// a test user, a remote network at documentation addresses with an ss-server node). The anchor is the proxy
// path: "runtime_start" of a system-proxy profile with the same node, in the same application, taking turns
// with the TUN connects. A "runtime_stop" follows each connect and is timed apart: for the proxy path it is
// the Disconnect the user clicks (the proxy is off before it answers), with the helper installed and running.
//
// Per TUN connect the application's requests are timed where it makes them: to the helper (its socket, one
// connection a request) and to the service manager (the helper's registration status). Each such request
// also costs the peer a check of the application's program; "one check" is that check (the detached
// signature of the bundled program) timed in this process, so that the share of the requests that is the
// peers' checking can be told from the rest. The first connect starts the helper (on demand) and is shown
// apart.
//
// Before root allows the helper, the same application, connected through the proxy, flips its profile's
// switch to TUN ("config_set_mode", as the page does) a few times: the time until the answer that opens the
// approval guide (reason helper_requires_approval), with the proxy connection still up.
//
// Needs root and /dev/net/tun (namespaces, a TUN device); without them it says so and ends. TOLM_BENCH_ROUNDS
// (default 6) sets the rounds. Goals: TUN connect median under 3 s; the guide's answer under 2 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include "base/detached_signature.hpp"
#include "base/process_hold.hpp"
#include "src/runtime/signature.hpp"
#include "src/tun_identity/tun_identity.hpp"
#include "src/tun_service/tun_chain_test_support.hpp"
#include "tun/backend/backend.hpp"
#include "tun/helper_update/updater.hpp"
#include "tun/privilege/privilege.hpp"
#include "tun/session/session.hpp"

namespace tolm::tun_service {
namespace {

using namespace chain;
using Clock = std::chrono::steady_clock;

int rounds() {
    const char* v = std::getenv("TOLM_BENCH_ROUNDS");
    return v != nullptr && *v != '\0' ? std::max(1, std::atoi(v)) : 6;
}

// What the application asked its two peers, and how long it waited.
struct Asked {
    std::atomic<long> helper_calls{0}, helper_us{0}, manager_calls{0}, manager_us{0};
    json take() {
        return {{"helper_calls", helper_calls.exchange(0)},
                {"helper_ms", static_cast<double>(helper_us.exchange(0)) / 1000.0},
                {"manager_calls", manager_calls.exchange(0)},
                {"manager_ms", static_cast<double>(manager_us.exchange(0)) / 1000.0}};
    }
};
Asked g_asked;

template <class Fn>
auto timed(std::atomic<long>& calls, std::atomic<long>& us, Fn&& fn) {
    const auto start = Clock::now();
    auto answer = fn();
    ++calls;
    us += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return answer;
}

class TimedChannel final : public tun::backend::HelperChannel {
  public:
    base::Result<tun::xpc::Answer, tun::xpc::XpcError> call(std::string_view method,
                                                            const std::optional<tun::xpc::Bytes>& config,
                                                            std::chrono::milliseconds timeout) override {
        return timed(g_asked.helper_calls, g_asked.helper_us,
                     [&] { return inner_->call(method, config, timeout); });
    }
    base::Result<tun::backend::Lease, tun::xpc::XpcError> lease(std::chrono::milliseconds timeout) override {
        return timed(g_asked.helper_calls, g_asked.helper_us, [&] { return inner_->lease(timeout); });
    }

  private:
    std::shared_ptr<tun::backend::HelperChannel> inner_ = tun::backend::helper_channel();
};

class TimedManagement final : public tun::privilege::ServiceManagement {
  public:
    bool available() override { return inner_->available(); }
    launchd::ServiceStatus status(bool agent, const std::string& plist) override {
        return timed(g_asked.manager_calls, g_asked.manager_us, [&] { return inner_->status(agent, plist); });
    }
    std::optional<launchd::ServiceError> register_service(bool agent, const std::string& plist) override {
        return inner_->register_service(agent, plist);
    }
    std::optional<launchd::ServiceError> unregister_service(bool agent, const std::string& plist) override {
        return inner_->unregister_service(agent, plist);
    }

  private:
    std::shared_ptr<tun::privilege::ServiceManagement> inner_ = tun::privilege::system_service_management();
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The application: the rounds of TUN and proxy connects through the command table, one JSON line each.
void play_application() {
    tun_identity::install();
    auto registration = std::make_shared<tun::privilege::SmAppService>(std::make_shared<TimedManagement>());
    tun::backend::XpcBackend::Seams seams;
    seams.channel = std::make_shared<TimedChannel>();
    auto backend = std::make_shared<tun::backend::XpcBackend>(registration, seams);
    auto session = std::make_shared<tun::session::TunSession>(backend, registration->kind());
    auto updater = std::make_shared<tun::helper_update::HelperUpdater>(backend);
    CommandApp app(tun_parts(session, updater, "probe.example"));
    app.add_profile_of_the_node("q", "n2", "system_proxy", false);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto trusted = runtime::signature::SignaturePolicy::built_in().trusted_keys;

    // The helper not yet allowed: the switch of the connected proxy profile.
    (void)app.shell->invoke("runtime_start", json{{"configId", "q"}}, 120s);
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        const json answer =
            app.shell->invoke("config_set_mode", json{{"configId", "q"}, {"mode", "tun"}}, 120s);
        json line = {{"switch", round}, {"ms", ms_since(start)}};
        line["reason"] = answer.contains("error") ? answer["error"]["details"].value("reason", "") : "";
        const json status = app.shell->invoke("runtime_status", json::object(), 120s);
        line["connected"] = status["ok"] == true && status["value"].value("state", "") == "running";
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }
    (void)app.shell->invoke("runtime_stop", json::object(), 120s);
    std::printf("%s\n", json{{"approve", true}}.dump().c_str());
    std::fflush(stdout);
    while (!fs::exists(kRelease))
        std::this_thread::sleep_for(50ms);

    for (int round = 0; round < rounds(); ++round) {
        for (const char* profile : {"p", "q"}) {
            g_asked.take();
            const auto start = Clock::now();
            const json answer = app.shell->invoke("runtime_start", json{{"configId", profile}}, 120s);
            json line = {
                {"profile", profile}, {"round", round}, {"ms", ms_since(start)}, {"ok", answer["ok"]}};
            line.update(g_asked.take());
            if (answer["ok"] != true)
                line["answer"] = answer;
            const auto check = Clock::now();
            line["check_ok"] = static_cast<bool>(base::detached_signature_check(self, trusted));
            line["one_check_ms"] = ms_since(check);
            g_asked.take();
            const auto stop = Clock::now();
            const json stopped = app.shell->invoke("runtime_stop", json::object(), 120s);
            line["stop_ms"] = ms_since(stop);
            line["stop_helper_ms"] = g_asked.take()["helper_ms"];
            line["stop_ok"] = stopped["ok"];
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
        }
    }
}

struct Figures {
    std::vector<double> ms, helper_ms, manager_ms, helper_calls, manager_calls, one_check_ms, stop_ms,
        stop_helper_ms;
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worst(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

TEST(TunConnectBench, RuntimeStartOfATunProfileToTakeoverConfirmed) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    Internet internet(*chain.remote);
    ReportFile report;
    base::Child app = chain.user->spawn_app("bench", internet.app_variables(), report.path);
    const auto asked = wait_for_lines(report.path, 1, std::chrono::minutes(5),
                                      [](const json& l) { return l.contains("approve"); });
    ASSERT_FALSE(asked.empty()) << base::read_file(report.path).value_or("");
    EXPECT_EQ(launchd::launchctl({"approve", "system/com.tolm.helper"}).exit, 0);
    std::ofstream(kRelease) << "";
    ASSERT_TRUE(app.wait(std::chrono::minutes(30)));
    std::vector<json> lines, switches;
    for (auto& l : report_lines(report.path)) {
        if (l.contains("switch"))
            switches.push_back(std::move(l));
        else if (l.contains("profile"))
            lines.push_back(std::move(l));
    }
    ASSERT_EQ(lines.size(), 2u * static_cast<std::size_t>(rounds()))
        << base::read_file(report.path).value_or("") << helper_log(chain.user->home());

    std::vector<double> switch_ms;
    std::printf("\nswitch to TUN before the helper is allowed:\n");
    for (const auto& l : switches) {
        std::printf("  %5.0fms reason=%s proxy still connected=%s\n", l["ms"].get<double>(),
                    l["reason"].get<std::string>().c_str(), l["connected"] == true ? "yes" : "NO");
        switch_ms.push_back(l["ms"]);
    }

    std::map<std::string, Figures> by;
    std::printf("\n%-6s %5s %9s %13s %14s %9s %9s %13s\n", "path", "round", "connect", "helper (n)",
                "manager (n)", "one check", "stop", "stop: helper");
    for (const auto& l : lines) {
        const std::string path = l["profile"] == "p" ? "tun" : "proxy";
        std::printf("%-6s %5d %7.0fms %8.0fms (%d) %9.0fms (%d) %7.0fms %7.0fms %11.0fms%s\n", path.c_str(),
                    l["round"].get<int>(), l["ms"].get<double>(), l["helper_ms"].get<double>(),
                    l["helper_calls"].get<int>(), l["manager_ms"].get<double>(),
                    l["manager_calls"].get<int>(), l["one_check_ms"].get<double>(),
                    l["stop_ms"].get<double>(), l["stop_helper_ms"].get<double>(),
                    l["ok"] == true && l["stop_ok"] == true ? "" : "  FAILED");
        if (l["ok"] != true || l["stop_ok"] != true)
            std::printf("  %s\n", l.dump().c_str());
        if (l["round"] == 0 || l["ok"] != true || l["stop_ok"] != true)
            continue;  // the first round starts the helper
        auto& f = by[path];
        f.ms.push_back(l["ms"]);
        f.helper_ms.push_back(l["helper_ms"]);
        f.manager_ms.push_back(l["manager_ms"]);
        f.helper_calls.push_back(l["helper_calls"]);
        f.manager_calls.push_back(l["manager_calls"]);
        f.one_check_ms.push_back(l["one_check_ms"]);
        f.stop_ms.push_back(l["stop_ms"]);
        f.stop_helper_ms.push_back(l["stop_helper_ms"]);
    }
    std::printf("\nfrom the second round on (medians):\n");
    for (const auto& [path, f] : by) {
        std::printf(
            "%-6s connect %6.0fms (worst %6.0fms); helper requests %5.0fms (%.0f), manager %5.0fms (%.0f); "
            "one check %4.0fms; stop %5.0fms (worst %5.0fms, of which waiting for the helper %5.0fms)\n",
            path.c_str(), median(f.ms), worst(f.ms), median(f.helper_ms), median(f.helper_calls),
            median(f.manager_ms), median(f.manager_calls), median(f.one_check_ms), median(f.stop_ms),
            worst(f.stop_ms), median(f.stop_helper_ms));
    }
    // Where a TUN stop's time goes on the helper's side: the helper notes each stop with its DNS restore's
    // time and its whole time.
    std::printf("\nthe helper's stops (its own note):\n");
    const std::string log = helper_log(chain.user->home());
    for (std::size_t pos = 0; (pos = log.find("[diag] stop 原因=", pos)) != std::string::npos; ++pos) {
        const std::size_t end = log.find('\n', pos);
        std::printf("  %s\n", log.substr(pos, end - pos).c_str());
    }
    if (by.count("tun") != 0 && by.count("proxy") != 0)
        std::printf("tun/proxy connect ratio: %.2f\n", median(by["tun"].ms) / median(by["proxy"].ms));
    if (by.count("tun") != 0)
        std::printf("goal (TUN connect median < 3 s): %s\n", median(by["tun"].ms) < 3000 ? "met" : "NOT met");
    if (by.count("proxy") != 0) {
        std::printf("goal (Disconnect of the proxy path, whole runtime_stop, median < 300 ms): %s\n",
                    median(by["proxy"].stop_ms) < 300 ? "met" : "NOT met");
    }
    if (by.count("tun") != 0) {
        std::printf("goal (Disconnect of the TUN path, whole runtime_stop, median < 100 ms): %s\n",
                    median(by["tun"].stop_ms) < 100 ? "met" : "NOT met");
    }
    std::printf("goal (the guide's answer < 2 s, worst of %zu): %s\n", switch_ms.size(),
                !switch_ms.empty() && worst(switch_ms) < 2000 ? "met" : "NOT met");
}

}  // namespace
}  // namespace tolm::tun_service

int main(int argc, char** argv) {
    if (const char* role = std::getenv(tolm::tun_service::chain::kRoleVar); role != nullptr) {
        // As the application's program does first thing.
        tolm::base::keep_memory_private();
        tolm::tun_service::play_application();
        std::fflush(stdout);
        std::_Exit(0);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
