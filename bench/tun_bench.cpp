// The TUN path against the proxy path, in a network namespace of this program's own with a second one
// standing for the internet (testing/remote_network.hpp). One ss-server on 127.0.0.1 sends its traffic out
// through the veth pair (ss-server -i), so that it never enters a tunnel; a bulk HTTP server answers at
// 203.0.113.10:8080 in the remote namespace. Three ways reach it through the same ss-server and cipher:
//   - "tun": the proxy-core stand-in with a tun inbound as the product configures it (auto_route, the
//     loopback range left out); the client connects straight to the target and the routing table does the
//     rest;
//   - "proxy": the same stand-in's mixed inbound on loopback, the client speaking SOCKS5 to it;
//   - "ss-local": Debian's ss-local, as a reference.
// Per way: bulk download (MB/s and the proxy process's CPU per GiB) and sequential 1 KiB requests, each on a
// new connection (requests/s). The ways take turns in alternating rounds; the summary gives each figure's
// median with the tun/proxy ratio against the goal (at least 0.7 of the proxy path).
//
// Needs root (namespaces, a TUN device) and the `sing-box` target built in the same build directory (or
// TOLM_SINGBOX set); without root it says so and exits 0. TOLM_BENCH_ROUNDS (default 3),
// TOLM_BENCH_BULK_MIB (default 256) and TOLM_BENCH_REQUESTS (default 1000) scale the runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "bench/standin_core.hpp"
#include "testing/ports.hpp"
#include "testing/proc_status.hpp"
#include "testing/remote_network.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "203.0.113.10";
constexpr std::uint16_t kTargetPort = 8080;
constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kInsideVar = "TOLM_TUN_BENCH_INSIDE";
constexpr double kGoal = 0.7;

long bench_env(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::max(1L, std::strtol(v, nullptr, 10)) : fallback;
}

// ---- the client ----

class Socket {
  public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exactly(int fd, void* buf, std::size_t size) {
    char* p = static_cast<char*>(buf);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Socket connect_to(const char* ip, std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{10, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return Socket();
    return s;
}

// A connection to the target: straight (the tunnel) or through a SOCKS5 proxy on loopback.
Socket open_to_target(std::uint16_t socks_port) {
    if (socks_port == 0)
        return connect_to(kTarget, kTargetPort);
    Socket s = connect_to("127.0.0.1", socks_port);
    if (!s)
        return s;
    const std::uint8_t hello[] = {5, 1, 0};
    std::uint8_t chosen[2];
    if (!write_all(s.get(), hello, sizeof hello) || !read_exactly(s.get(), chosen, 2) || chosen[1] != 0)
        return Socket();
    std::array<std::uint8_t, 10> request = {5, 1, 0, 1};
    ::inet_pton(AF_INET, kTarget, request.data() + 4);
    request[8] = kTargetPort >> 8;
    request[9] = kTargetPort & 0xff;
    std::uint8_t reply[10];
    if (!write_all(s.get(), request.data(), request.size()) || !read_exactly(s.get(), reply, sizeof reply) ||
        reply[1] != 0)
        return Socket();
    return s;
}

// GET /bytes/<count> on `fd`; true when the whole body came.
bool fetch_bytes(int fd, std::uint64_t count) {
    const std::string request = fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: {}\r\n\r\n", count, kTarget);
    if (!write_all(fd, request.data(), request.size()))
        return false;
    std::vector<char> buf(1 << 20);
    std::string head;
    std::uint64_t body = 0;
    while (true) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        head.append(buf.data(), static_cast<std::size_t>(n));
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            if (head.compare(0, 12, "HTTP/1.1 200") != 0)
                return false;
            body = head.size() - end - 4;
            break;
        }
    }
    while (body < count) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        body += static_cast<std::uint64_t>(n);
    }
    return body == count;
}

// ---- the rig ----

enum Way { kTun = 0, kProxy = 1, kSsLocal = 2 };
constexpr const char* kWayNames[] = {"tun", "proxy", "ss-local"};

nlohmann::json node_outbounds(const tolm::testing::SsServer& node) {
    return {{{"type", "shadowsocks"},
             {"tag", "node-1"},
             {"server", node.host()},
             {"server_port", node.port()},
             {"method", node.method()},
             {"password", node.password()}},
            {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}, {"default", "node-1"}},
            {{"type", "direct"}, {"tag", "direct"}}};
}

bool has_tun_device() {
    std::istringstream lines(tolm::base::read_file("/proc/net/dev").value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (line.find("utun") != std::string::npos)
            return true;
    return false;
}

struct Rig {
    tolm::testing::RemoteNetwork remote;
    std::unique_ptr<tolm::testing::BulkHttpServer> web;
    std::unique_ptr<tolm::testing::SsServer> node;
    std::unique_ptr<tolm::testing::SsLocal> ss_local;
    tolm::testing::TempDir dir;
    tolm::base::Child tun_core;
    tolm::base::Child proxy_core;
    std::uint16_t mixed_port = 0;
    pid_t pids[3] = {-1, -1, -1};

    Rig() {
        remote.add_address(std::string(kTarget) + "/32");
        remote.run_there(
            [&] { web = std::make_unique<tolm::testing::BulkHttpServer>(kTarget, kTargetPort); });
        node = std::make_unique<tolm::testing::SsServer>(kMethod, "bench-password", false,
                                                         tolm::testing::RemoteNetwork::kHereInterface);
        ss_local = std::make_unique<tolm::testing::SsLocal>(*node);
        pids[kSsLocal] = tolm::testing::youngest_child("ss-local");

        mixed_port = tolm::testing::free_port();
        const nlohmann::json proxy_doc = {{"log", {{"level", "warn"}}},
                                          {"inbounds",
                                           {{{"type", "mixed"},
                                             {"tag", "mixed-in"},
                                             {"listen", "127.0.0.1"},
                                             {"listen_port", mixed_port}}}},
                                          {"outbounds", node_outbounds(*node)},
                                          {"route", {{"final", "proxy"}}}};
        proxy_core = start_core("proxy.json", proxy_doc);
        pids[kProxy] = proxy_core.pid().value_or(-1);
        if (!tolm::testing::wait_until_listening(mixed_port, 10s))
            throw std::runtime_error("the proxy path's stand-in did not listen");

        // As the product sends it: the gvisor stack at MTU 9000, loopback left out of the takeover.
        const nlohmann::json tun_doc = {{"log", {{"level", "warn"}}},
                                        {"inbounds",
                                         {{{"type", "tun"},
                                           {"tag", "tun-in"},
                                           {"address", {"172.19.0.1/30"}},
                                           {"auto_route", true},
                                           {"mtu", 9000},
                                           {"stack", "gvisor"},
                                           {"route_exclude_address", {"127.0.0.0/8"}}}}},
                                        {"outbounds", node_outbounds(*node)},
                                        {"route", {{"final", "proxy"}, {"auto_detect_interface", true}}}};
        tun_core = start_core("tun.json", tun_doc);
        pids[kTun] = tun_core.pid().value_or(-1);
        for (auto end = Clock::now() + 10s; !has_tun_device() && Clock::now() < end;)
            std::this_thread::sleep_for(50ms);
        for (int way : {kTun, kProxy, kSsLocal}) {
            bool ready = false;
            for (auto end = Clock::now() + 10s; !ready && Clock::now() < end;) {
                Socket s = open_to_target(socks_port(way));
                ready = s && fetch_bytes(s.get(), 16);
                if (!ready)
                    std::this_thread::sleep_for(100ms);
            }
            if (!ready)
                throw std::runtime_error(fmt::format("the {} way does not reach the target", kWayNames[way]));
        }
    }

    tolm::base::Child start_core(const std::string& name, const nlohmann::json& doc) {
        return tolm::bench::start_standin(dir.path() / name, doc);
    }

    std::uint16_t socks_port(int way) const {
        return way == kTun ? 0 : way == kProxy ? mixed_port : ss_local->port();
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// ---- figures ----

struct Figure {
    std::string name, unit;
    bool higher_better = true;
    std::vector<double> values[3];
};

std::map<std::string, Figure>& figures() {
    static std::map<std::string, Figure> all;
    return all;
}

void record(const std::string& name, const std::string& unit, bool higher_better, int way, double value) {
    Figure& f = figures()[name];
    f.name = name;
    f.unit = unit;
    f.higher_better = higher_better;
    f.values[way].push_back(value);
}

double median_of(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds alternate the order of the ways, so that none always runs first.
std::array<int, 3> order(int round) {
    return round % 2 ? std::array<int, 3>{kSsLocal, kProxy, kTun}
                     : std::array<int, 3>{kTun, kProxy, kSsLocal};
}

void BM_TunBulk(benchmark::State& state) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(bench_env("TOLM_BENCH_BULK_MIB", 256)) << 20;
    const int rounds = static_cast<int>(bench_env("TOLM_BENCH_ROUNDS", 3));
    Rig& r = rig();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round)
            for (int way : order(round)) {
                Socket s = open_to_target(r.socks_port(way));
                const std::uint64_t cpu_before = tolm::testing::process_cpu_ns(r.pids[way]);
                const auto start = Clock::now();
                if (!s || !fetch_bytes(s.get(), bytes)) {
                    state.SkipWithError(fmt::format("bulk through {} failed", kWayNames[way]).c_str());
                    return;
                }
                const double secs = std::chrono::duration<double>(Clock::now() - start).count();
                const double cpu =
                    static_cast<double>(tolm::testing::process_cpu_ns(r.pids[way]) - cpu_before) / 1e9;
                const double gib = static_cast<double>(bytes) / double(1ULL << 30);
                record("bulk", "MB/s", true, way, static_cast<double>(bytes) / secs / 1e6);
                record("cpu per GiB", "CPU s", false, way, cpu / gib);
            }
    }
}
BENCHMARK(BM_TunBulk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TunRequests(benchmark::State& state) {
    const int requests = static_cast<int>(bench_env("TOLM_BENCH_REQUESTS", 1000));
    const int rounds = static_cast<int>(bench_env("TOLM_BENCH_ROUNDS", 3));
    Rig& r = rig();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round)
            for (int way : order(round)) {
                const auto start = Clock::now();
                for (int i = 0; i < requests; ++i) {
                    Socket s = open_to_target(r.socks_port(way));
                    if (!s || !fetch_bytes(s.get(), 1024)) {
                        state.SkipWithError(
                            fmt::format("request {} through {} failed", i, kWayNames[way]).c_str());
                        return;
                    }
                }
                const double secs = std::chrono::duration<double>(Clock::now() - start).count();
                record("1 KiB requests", "req/s", true, way, requests / secs);
            }
    }
}
BENCHMARK(BM_TunRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_summary() {
    std::printf("\n%-16s %-7s %12s %12s %12s %10s %6s\n", "figure", "unit", "tun", "proxy", "ss-local",
                "tun/proxy", "goal");
    for (const auto& [name, f] : figures()) {
        const double tun = median_of(f.values[kTun]), proxy = median_of(f.values[kProxy]);
        // For a cost (CPU per GiB) the ratio is turned round, so that 1 means as good and more is better.
        const double ratio = f.higher_better ? (proxy > 0 ? tun / proxy : 0) : (tun > 0 ? proxy / tun : 0);
        std::printf("%-16s %-7s %12.2f %12.2f %12.2f %10.2f %6s\n", name.c_str(), f.unit.c_str(), tun, proxy,
                    median_of(f.values[kSsLocal]), ratio, ratio >= kGoal ? "met" : "missed");
    }
}

// Runs this program again inside new network and mount namespaces with loopback up.
int run_inside_namespaces(int argc, char** argv) {
    std::vector<std::string> args = {"--net", "--mount", "sh", "-c",
                                     "ip link set lo up && exec \"$0\" \"$@\""};
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    tolm::base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    o.set_env = {{kInsideVar, "1"}};
    o.stdout_mode = tolm::base::Output::inherit;
    o.stderr_mode = tolm::base::Output::inherit;
    o.timeout = 1h;
    auto ran = tolm::base::run("unshare", args, o);
    if (!ran) {
        std::fprintf(stderr, "tun_bench: %s\n", ran.error().message().c_str());
        return 1;
    }
    return ran->status.success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::puts("tun_bench: skipped (network namespaces and a TUN device need root)");
        return 0;
    }
    if (std::getenv(kInsideVar) == nullptr)
        return run_inside_namespaces(argc, argv);
    benchmark::Initialize(&argc, argv);
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tun_bench: %s\n", e.what());
        return 1;
    }
    print_summary();
    benchmark::Shutdown();
    return 0;
}
