// The helper's "status" round trip as the application makes it: a new connection, one request, the reply.
// The Release helper runs as root in mount, network and process namespaces of this program's own (tmpfs over
// /opt, /run, /var/lib and /var/root, a private /etc/resolv.conf), from a bundle in /opt/Tolm.app whose main
// program is a signed copy of this benchmark; that copy is the client, so every call passes the helper's
// whole peer check (its program, its namespaces, its environment, its tracer and whether it is open to its
// user, its mappings, its signature).
// The helper gets its socket as the service manager would hand it over; the service manager runs beside it
// for its control socket.
//
// Figures: the first call (the helper just started, its first verification of the client's program) and
// the median and 90th percentile of the calls after it; the goal is a median under 20 ms. Then the same calls
// while another user floods the helper's socket with connections that never send a word (two processes
// connecting without end), and the service manager's answer to a request while that user floods its control
// socket the same way: median, 90th percentile and slowest, and how many calls failed. Then the same while
// many users flood at once: forty users each keep the helper's places taken with sixteen connections of the
// application's program (each renewed before the helper ends it as idle), and forty users each keep sixteen
// half-sent requests waiting at the service manager (each renewed every second), more than it takes at once.
// Needs root and the tolm-helper target built in the same build directory, both signed by the build; without
// root it says so and exits 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/detached_signature.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "base/process_hold.hpp"
#include "bench/percentile.hpp"
#include "platform/launchd/control.hpp"
#include "platform/launchd/launchd.hpp"
#include "testing/socket_flood.hpp"
#include "tun/xpc/client.hpp"
#include "tun/xpc/socket.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoleVar = "TOLM_HELPER_BENCH_ROLE";
constexpr const char* kBundle = "/opt/Tolm.app";
constexpr const char* kService = "com.tolm.helper";
constexpr double kGoalMs = 20.0;

using tolm::bench::ms_since;
using tolm::bench::percentile;

// ---- the client (the bundled copy) ----

double first_ms = 0;
std::vector<double> round_trips;

bool status_call(benchmark::State& state) {
    auto answer = tolm::tun::xpc::call_with_timeout_peer(kService, "status", std::nullopt, 30s);
    if (!answer)
        state.SkipWithError(answer.error().display().c_str());
    return bool(answer);
}

void BM_FirstStatus(benchmark::State& state) {
    for (auto _ : state) {
        const auto began = Clock::now();
        if (!status_call(state))
            return;
        first_ms = ms_since(began);
    }
}
BENCHMARK(BM_FirstStatus)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        const auto began = Clock::now();
        if (!status_call(state))
            return;
        round_trips.push_back(ms_since(began));
    }
    state.counters["median_ms"] = percentile(round_trips, 0.5);
    state.counters["p90_ms"] = percentile(round_trips, 0.9);
}
BENCHMARK(BM_StatusRoundTrip)->Iterations(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// The user who floods: anyone but the client (root).
constexpr uid_t kFlooder = 54321;
const tolm::testing::FloodOptions kFlood{.processes = 2, .held = 64, .churn = true};

struct Timings {
    std::vector<double> ms;
    int failed = 0;
    std::string summary() const {
        char line[160];
        std::snprintf(line, sizeof line,
                      "median %.2f ms, p90 %.2f ms, slowest %.2f ms over %zu calls, %d failed",
                      percentile(ms, 0.5), percentile(ms, 0.9),
                      ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), ms.size(), failed);
        return line;
    }
};
Timings status_flooded, manager_flooded;

// Times `call` once per iteration; a failed call counts, and ends nothing. A call that times itself (it
// waits first, untimed) gives its milliseconds, or nothing when it failed.
template <class Call>
void time_calls(benchmark::State& state, Timings& into, Call call) {
    for (auto _ : state) {
        const auto began = Clock::now();
        const auto done = call();
        if constexpr (std::is_same_v<decltype(done), const bool>) {
            if (done)
                into.ms.push_back(ms_since(began));
            else
                ++into.failed;
        } else if (done) {
            into.ms.push_back(*done);
        } else {
            ++into.failed;
        }
    }
    state.counters["median_ms"] = percentile(into.ms, 0.5);
    state.counters["p90_ms"] = percentile(into.ms, 0.9);
    state.counters["failed"] = into.failed;
}

// Times `call` while the flood runs; a failed call counts, and ends nothing.
template <class Call>
void time_flooded(benchmark::State& state, const std::filesystem::path& socket, Timings& into, Call call) {
    tolm::testing::SocketFlood flood(socket, kFlooder, kFlood);
    if (!flood.started()) {
        state.SkipWithError("the flood did not start");
        return;
    }
    time_calls(state, into, call);
}

void BM_StatusWhileTheHelpersSocketIsFlooded(benchmark::State& state) {
    time_flooded(state, tolm::tun::xpc::service_socket(kService), status_flooded, [] {
        return bool(tolm::tun::xpc::call_with_timeout_peer(kService, "status", std::nullopt, 10s));
    });
}
BENCHMARK(BM_StatusWhileTheHelpersSocketIsFlooded)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ManagerRequestWhileItsSocketIsFlooded(benchmark::State& state) {
    time_flooded(state, tolm::launchd::kControlSocket, manager_flooded, [] {
        return bool(tolm::launchd::request({{"verb", "print"}, {"target", "system/com.tolm.helper"}}));
    });
}
BENCHMARK(BM_ManagerRequestWhileItsSocketIsFlooded)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- many users at once ----

constexpr uid_t kFirstOfMany = 54330;
constexpr const char* kRelease = "/run/helper-bench-release";

// A connection to the helper's socket, held without a request; -1 when none.
int hold_connection() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/run/tolm/%s", kService);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The application's program run by one of many users, keeping sixteen of the helper's places: each
// connection is replaced every 11 s or so, before the helper ends it as idle, until the release.
int hold_places() {
    int held[16];
    for (int& fd : held)
        fd = hold_connection();
    std::puts("holding");
    std::fflush(stdout);
    for (int next = 0; !fs::exists(kRelease); next = (next + 1) % 16) {
        std::this_thread::sleep_for(700ms);
        if (held[next] >= 0)
            ::close(held[next]);
        held[next] = hold_connection();
    }
    return 0;
}

// Forty users holding places, each running the application's program as itself; ended when dropped.
class ManyHolders {
  public:
    ManyHolders() {
        fs::remove(kRelease);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        for (uid_t uid = kFirstOfMany; uid < kFirstOfMany + 40; ++uid) {
            tolm::base::ProcessOptions o;
            o.set_env = {{kRoleVar, "places"}};
            o.stdout_mode = tolm::base::Output::pipe;
            auto child =
                tolm::base::Child::spawn("/usr/bin/setpriv",
                                         {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                          "--clear-groups", "--", self},
                                         o);
            if (!child)
                return;
            holders_.push_back(std::move(*child));
        }
        for (auto& h : holders_) {
            tolm::base::UniqueFd out = h.take_stdout();
            char line[16] = {};
            if (::read(out.get(), line, sizeof line) <= 0)
                return;
        }
        started_ = true;
    }
    ~ManyHolders() {
        std::ofstream(kRelease) << "";
        for (auto& h : holders_)
            (void)h.terminate(20s);
    }
    bool started() const { return started_; }

  private:
    std::vector<tolm::base::Child> holders_;
    bool started_ = false;
};

// Forty users each keeping sixteen half-sent requests at the service manager.
struct ManyHalfSenders {
    ManyHalfSenders() {
        for (uid_t uid = kFirstOfMany; uid < kFirstOfMany + 40; ++uid) {
            floods.push_back(std::make_unique<tolm::testing::SocketFlood>(
                tolm::launchd::kControlSocket, uid,
                tolm::testing::FloodOptions{
                    .held = 16, .churn = true, .renew = 1s, .first_bytes = R"({"verb": "print", "tar)"}));
            started = started && floods.back()->started();
        }
    }
    std::vector<std::unique_ptr<tolm::testing::SocketFlood>> floods;
    bool started = true;
};

Timings status_many, manager_many;

// Times `call` over the flood's time: the places are taken before the first call, and the calls are spread
// out (each waits 10 ms first, untimed).
template <class Call>
void time_spread(benchmark::State& state, Timings& into, Call call) {
    std::this_thread::sleep_for(3s);
    time_calls(state, into, [&call] {
        std::this_thread::sleep_for(10ms);
        const auto began = Clock::now();
        return call() ? std::optional(ms_since(began)) : std::nullopt;
    });
}

void BM_StatusWhileManyUsersHoldTheHelpersPlaces(benchmark::State& state) {
    ManyHolders holders;
    if (!holders.started()) {
        state.SkipWithError("the holders did not start");
        return;
    }
    time_spread(state, status_many, [] {
        return bool(tolm::tun::xpc::call_with_timeout_peer(kService, "status", std::nullopt, 10s));
    });
}
BENCHMARK(BM_StatusWhileManyUsersHoldTheHelpersPlaces)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ManagerRequestWhileManyUsersHalfSend(benchmark::State& state) {
    ManyHalfSenders senders;
    if (!senders.started) {
        state.SkipWithError("the flood did not start");
        return;
    }
    time_spread(state, manager_many, [] {
        return bool(tolm::launchd::request({{"verb", "print"}, {"target", "system/com.tolm.helper"}}));
    });
}
BENCHMARK(BM_ManagerRequestWhileManyUsersHalfSend)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int run_client(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double median = percentile(round_trips, 0.5);
    std::printf(
        "status round trip: first %.2f ms, then median %.2f ms, p90 %.2f ms over %zu calls; goal median "
        "< %.0f ms: %s\n",
        first_ms, median, percentile(round_trips, 0.9), round_trips.size(), kGoalMs,
        !round_trips.empty() && median < kGoalMs ? "met" : "missed");
    std::printf("status while another user floods the helper's socket: %s\n",
                status_flooded.summary().c_str());
    std::printf("service manager's answer while another user floods its socket: %s\n",
                manager_flooded.summary().c_str());
    std::printf("status while forty users hold the helper's places: %s\n", status_many.summary().c_str());
    std::printf("service manager's answer while forty users half-send requests: %s\n",
                manager_many.summary().c_str());
    return round_trips.empty() ? 1 : 0;
}

// ---- the set-up inside the namespaces ----

void copy_signed(const fs::path& program, const fs::path& to) {
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    fs::copy_file(tolm::base::detached_signature_path(program), tolm::base::detached_signature_path(to),
                  fs::copy_options::overwrite_existing);
}

// The bundle: the helper, and this program as the application's main program.
fs::path make_bundle() {
    const fs::path macos = fs::path(kBundle) / "Contents/MacOS";
    fs::create_directories(macos);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    copy_signed(self, macos / self.filename());
    copy_signed(TOLM_HELPER_PROGRAM, macos / "tolm-helper");
    std::ofstream(fs::path(kBundle) / "Contents/Info.plist")
        << R"({"CFBundleIdentifier": "io.github.tarnwick.tolm", "CFBundleExecutable": ")"
        << self.filename().string() << "\"}\n";
    return macos / self.filename();
}

// The helper, started as its service manager starts it: root, a session of its own, the listening socket
// (passing its senders' credentials, with the manager's queue of 32) as descriptor 3. Its standard error goes
// to `log`.
pid_t start_helper(const fs::path& log) {
    fs::create_directories("/run/tolm");
    const std::string path = std::string("/run/tolm/") + kService;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int pass_credentials = 1;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0 ||
        ::listen(listener, 32) != 0) {
        std::perror("helper_status_bench: socket");
        return -1;
    }
    ::chmod(path.c_str(), 0666);
    const std::string helper = (fs::path(kBundle) / "Contents/MacOS/tolm-helper").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // dup2 onto itself keeps close-on-exec: clear it in any case.
        if (listener != 3)
            ::dup2(listener, 3);
        ::fcntl(3, F_SETFD, 0);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0)
            ::dup2(err, 2);
        std::string fds = "LISTEN_FDS=1", owner = "LISTEN_PID=" + std::to_string(::getpid());
        std::string home = "HOME=/var/root", path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* envp[] = {fds.data(), owner.data(), home.data(), path_var.data(), nullptr};
        char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
        ::execve(helper.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(listener);
    return pid;
}

void stop_helper(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline)
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        else
            std::this_thread::sleep_for(20ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int set_up_and_measure(int argc, char** argv) {
    const fs::path client = make_bundle();
    const fs::path log = "/run/helper.log";
    tolm::launchd::LaunchdThread manager({});
    if (!manager.started()) {
        std::fprintf(stderr, "helper_status_bench: %s\n", manager.started().error().c_str());
        return 1;
    }
    const pid_t helper = start_helper(log);
    if (helper < 0)
        return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    tolm::base::ProcessOptions o;
    o.set_env = {{kRoleVar, "client"}};
    o.stdout_mode = tolm::base::Output::inherit;
    o.stderr_mode = tolm::base::Output::inherit;
    o.timeout = 10min;
    auto ran = tolm::base::run(client.string(), args, o);
    stop_helper(helper);
    const bool ok = ran && ran->status.success();
    if (!ok) {
        std::ifstream in(log);
        std::fprintf(stderr, "helper_status_bench: the client failed; the helper said:\n%s\n",
                     std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
    return ok ? 0 : 1;
}

// Runs this program again inside namespaces of its own, root's folders on fresh tmpfs there.
int run_inside_namespaces(int argc, char** argv) {
    std::vector<std::string> args = {
        "--net",
        "--mount",
        "--pid",
        "--fork",
        "--mount-proc",
        "sh",
        "-c",
        "for d in /opt /run /var/lib /var/root; do mkdir -p $d && mount -t tmpfs -o mode=0755 tmpfs $d; done"
        " && cp /etc/resolv.conf /run/resolv.conf && mount --bind /run/resolv.conf /etc/resolv.conf"
        " && ip link set lo up && exec \"$0\" \"$@\""};
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    tolm::base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    o.set_env = {{kRoleVar, "setup"}};
    o.stdout_mode = tolm::base::Output::inherit;
    o.stderr_mode = tolm::base::Output::inherit;
    o.timeout = 15min;
    auto ran = tolm::base::run("unshare", args, o);
    if (!ran) {
        std::fprintf(stderr, "helper_status_bench: %s\n", ran.error().message().c_str());
        return 1;
    }
    return ran->status.success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* role = std::getenv(kRoleVar);
    // Playing the application, it keeps its memory to itself first thing, as the application's program does.
    if (role != nullptr)
        tolm::base::keep_memory_private();
    // One of many users, as itself.
    if (role != nullptr && std::string(role) == "places")
        return hold_places();
    if (::geteuid() != 0) {
        std::puts("helper_status_bench: skipped (the helper and its namespaces need root)");
        return 0;
    }
    if (role == nullptr)
        return run_inside_namespaces(argc, argv);
    if (std::string(role) == "setup")
        return set_up_and_measure(argc, argv);
    return run_client(argc, argv);
}
