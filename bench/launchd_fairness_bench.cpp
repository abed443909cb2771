// tolm-launchd beside hostile local users, on the real chain (src/tun_service/tun_chain_test_support.hpp:
// the service manager, a bundle whose main program is a signed copy of this benchmark, the helper's job
// registered and approved, users of their own in private namespaces). Each hostile user runs the bundle's
// program with 990 threads, 8 of them starting and ending threads without pause (under the 1,024 threads a
// look reads at most, so that every look reads them all and ends at its budget), and 16 connections to the
// control socket that read the greeting and close, over and over: with code of its own preloaded (a library
// that erased its trace from the environment), as the attack goes; with the program unaltered (their looks
// then take the judges' time); and with the same threads and no connections (the load alone).
//
// Figures, per case: another user's prepare (its one request to the service manager once the helper is
// registered, the registration's status: a look at the greeting, another at the request), each a second
// apart, as median, 90th percentile and slowest, with how many did not read "enabled"; and root's launchctl
// print (from outside any bundle, so never looked at), each a tenth of a second apart. The cases: nobody
// else, then 16, 12, 8 and 4 hostile users preloaded, 16 unaltered, and 16 without connections. The goal:
// beside 16 hostile users, every prepare within 2 s, and print as fast as with the load alone.
//
// Needs root and /dev/net/tun; without them it says so and ends. TOLM_BENCH_ROUNDS (default 20) sets the
// prepares and prints a case; TOLM_BENCH_CASES (e.g. "16,none") picks cases by name. Run it on the cores it
// may use (taskset), which its users then load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/guard.hpp"
#include "base/process_hold.hpp"
#include "bench/percentile.hpp"
#include "platform/launchd/control.hpp"
#include "platform/launchd/service_management.hpp"
#include "src/tun_identity/tun_identity.hpp"
#include "src/tun_service/tun_chain_test_support.hpp"
#include "testing/thread_churn.hpp"
#include "tun/privilege/privilege.hpp"

namespace tolm::tun_service {
namespace {

using namespace chain;
using Clock = std::chrono::steady_clock;

constexpr uid_t kFirstHostile = 54330;
constexpr const char* kHostileRole = "hostile:990:8:16";

int rounds() {
    const char* v = std::getenv("TOLM_BENCH_ROUNDS");
    return v != nullptr && *v != '\0' ? std::max(1, std::atoi(v)) : 20;
}

using tolm::bench::ms_since;
using tolm::bench::percentile;

std::string summary(const std::vector<double>& ms, int failed) {
    return fmt::format("median {:.1f} ms, p90 {:.1f} ms, slowest {:.1f} ms over {}, {} failed",
                       percentile(ms, 0.5), percentile(ms, 0.9),
                       ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), ms.size(), failed);
}

// ---- the roles the bundled copy plays ----

// A hostile user's program: `threads` idle threads, `churning` that start and end threads without pause,
// and `connectors` connections to the control socket, each waiting up to a second for the greeting and
// then closing, again and again, until the release.
[[noreturn]] void be_hostile(int threads, int churning, int connectors) {
    testing::start_idle_threads(threads);
    testing::start_churning_threads(churning);
    for (int i = 0; i < connectors; ++i)
        std::thread([] {
            while (true) {
                base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", launchd::kControlSocket);
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                pollfd p{fd.get(), POLLIN, 0};
                if (::poll(&p, 1, 1000) > 0) {
                    char greeting[256];
                    (void)::recv(fd.get(), greeting, sizeof greeting, MSG_DONTWAIT);
                }
            }
        }).detach();
    std::printf("%s\n", json{{"ready", true}}.dump().c_str());
    std::fflush(stdout);
    while (!fs::exists(kRelease))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
}

// The other user's application: `count` prepares, a second apart, each the one request prepare makes once
// the helper is registered (the status memory of tun/privilege would answer the next ones itself).
void prepare_again_and_again(int count) {
    const auto registration = launchd::AppService::daemon("com.tolm.helper.plist");
    json ms = json::array();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto began = Clock::now();
        const launchd::ServiceStatus status = registration.status();
        ms.push_back(ms_since(began));
        failed += status == launchd::ServiceStatus::Enabled ? 0 : 1;
    }
    std::printf("%s\n", json{{"prepare_ms", ms}, {"failed", failed}}.dump().c_str());
}

void play(const std::string& role) {
    if (role.starts_with("hostile:")) {
        std::istringstream fields(role.substr(8));
        std::string threads, churning, connectors;
        std::getline(fields, threads, ':');
        std::getline(fields, churning, ':');
        std::getline(fields, connectors);
        be_hostile(std::stoi(threads), std::stoi(churning), std::stoi(connectors));
    }
    if (role.starts_with("victim:"))
        return prepare_again_and_again(std::stoi(role.substr(7)));
    // The chain's approval asks for the registration first.
    tun_identity::install();
    if (role == "prepare")
        std::printf("%s\n", json{{"prepared", std::string(tun::privilege::as_str(tun::privilege::prepare()))}}
                                .dump()
                                .c_str());
}

// ---- the benchmark ----

struct Case {
    std::string name;
    int users = 0;
    bool preloaded = false;
    std::string role = kHostileRole;
};

bool chosen(const Case& c) {
    const char* cases = std::getenv("TOLM_BENCH_CASES");
    if (cases == nullptr || *cases == '\0')
        return true;
    std::istringstream names(cases);
    for (std::string name; std::getline(names, name, ',');)
        if (name == c.name)
            return true;
    return false;
}

std::string load_now() {
    return base::read_file("/proc/loadavg").value_or("?");
}

// The hostile users of `c`, each running the bundle's program as itself; released and waited for when
// dropped.
class Hostile {
  public:
    Hostile(const Case& c, const fs::path& library) {
        fs::remove(kRelease);
        fs::permissions(reports_.path(), fs::perms::all);
        for (int i = 0; i < c.users; ++i) {
            const uid_t uid = kFirstHostile + static_cast<uid_t>(i);
            base::ProcessOptions o;
            o.set_env = {{kRoleVar, c.role}, {"HOME", "/"}};
            o.stdout_mode = base::Output::file;
            o.stdout_path = (reports_.path() / std::to_string(i)).string();
            std::vector<std::string> args = {"--reuid=" + std::to_string(uid),
                                             "--regid=" + std::to_string(uid), "--clear-groups", "--",
                                             "/usr/bin/env"};
            if (c.preloaded)
                args.push_back("LD_PRELOAD=" + library.string());
            args.push_back(bundled_app());
            users_.push_back(base::Child::spawn("/usr/bin/setpriv", args, o).value());
        }
        for (int i = 0; i < c.users; ++i)
            ready_ = ready_ &&
                     !wait_for_lines(reports_.path() / std::to_string(i), 1, std::chrono::minutes(2)).empty();
    }
    ~Hostile() {
        std::ofstream(kRelease) << "";
        for (auto& u : users_)
            (void)u.terminate(std::chrono::seconds(30));
    }
    bool ready() const { return ready_; }

  private:
    testing::TempDir reports_;
    std::vector<base::Child> users_;
    bool ready_ = true;
};

TEST(LaunchdFairnessBench, AnotherUsersPrepareAndPrintBesideHostileUsers) {
    if (!testing::inside_private_network()) {
        if (::geteuid() != 0 || !fs::exists("/dev/net/tun"))
            GTEST_SKIP() << "the chain needs root and /dev/net/tun";
        testing::PrivateNetworkOptions options = chain_network();
        options.timeout = std::chrono::minutes(40);
        return testing::run_inside_private_network(options);
    }
    Chain chain;
    chain.approve();
    ReportFile folder;
    const fs::path library = folder.dir / "libhidden.so";
    fs::copy_file(TOLM_SELF_SCRUBBING_MODULE, library);
    const std::vector<Case> cases = {
        {"none", 0},
        {"16", 16, true},
        {"12", 12, true},
        {"8", 8, true},
        {"4", 4, true},
        {"16-unaltered", 16, false},
        {"16-no-connections", 16, false, "hostile:990:8:0"},
    };
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("cores: %d; load before: %s", CPU_COUNT(&cpus), load_now().c_str());
    for (const auto& c : cases) {
        if (!chosen(c))
            continue;
        const Hostile hostile(c, library);
        ASSERT_TRUE(hostile.ready()) << c.name;
        // Past the users' first looks.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const json prepared = chain.user->run_app(fmt::format("victim:{}", rounds()));
        std::vector<double> prepare_ms;
        for (const auto& ms : prepared.value("prepare_ms", json::array()))
            prepare_ms.push_back(ms.get<double>());
        std::vector<double> print_ms;
        int print_failed = 0;
        for (int i = 0; i < rounds(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto began = Clock::now();
            print_failed += launchd::launchctl({"print", "system/com.tolm.helper"}).exit == 0 ? 0 : 1;
            print_ms.push_back(ms_since(began));
        }
        std::printf("case %s (%d hostile users%s): prepare %s; print %s; load %s", c.name.c_str(), c.users,
                    c.users == 0  ? ""
                    : c.preloaded ? ", code of their own preloaded"
                                  : ", program unaltered",
                    summary(prepare_ms, prepared.value("failed", rounds())).c_str(),
                    summary(print_ms, print_failed).c_str(), load_now().c_str());
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace tolm::tun_service

int main(int argc, char** argv) {
    if (const char* role = std::getenv(tolm::tun_service::chain::kRoleVar); role != nullptr) {
        // As the application's program does first thing.
        tolm::base::keep_memory_private();
        tolm::tun_service::play(role);
        std::fflush(stdout);
        std::_Exit(0);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
