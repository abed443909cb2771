// The proxy-core stand-in against Debian's ss-local, both in front of the same ss-server: bulk throughput of
// 1 GiB, small request rate and latency through SOCKS5, and the stand-in's resident memory across rounds of
// 200 concurrent connections. Needs the `sing-box` target built in the same build directory (or TOLM_SINGBOX
// set). Cipher: aes-256-gcm, or TOLM_BENCH_METHOD.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.hpp"
#include "testing/ports.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
std::map<std::string, double> g_ratio;
namespace fs = std::filesystem;

constexpr std::uint64_t kBulkBytes = 1ull << 30;
constexpr std::uint64_t kSmallBytes = 128;

// A loopback source: each connection sends an 8-byte little-endian count and gets that many bytes back.
class Source {
  public:
    Source() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1024);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::memset(block_, 'x', sizeof block_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Source() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::thread([this, c] {
                std::uint64_t n = 0;
                std::size_t got = 0;
                while (got < sizeof n) {
                    ssize_t r = read(c, reinterpret_cast<char*>(&n) + got, sizeof n - got);
                    if (r <= 0)
                        break;
                    got += static_cast<std::size_t>(r);
                }
                while (got == sizeof n && n > 0) {
                    ssize_t w = write(c, block_, std::min<std::uint64_t>(n, sizeof block_));
                    if (w <= 0)
                        break;
                    n -= static_cast<std::uint64_t>(w);
                }
                close(c);
            }).detach();
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    char block_[256 * 1024];
};

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One request through a SOCKS5 proxy: asks the source for `bytes` and drains them. Returns the bytes seen.
std::uint64_t fetch_via_socks(std::uint16_t proxy, std::uint16_t source, std::uint64_t bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxy);
    std::uint64_t seen = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        unsigned char hello[3] = {5, 1, 0};
        unsigned char req[10] = {5,
                                 1,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(source >> 8),
                                 static_cast<unsigned char>(source)};
        unsigned char reply[10];
        if (write(fd, hello, 3) == 3 && read_exact(fd, reply, 2) && write(fd, req, 10) == 10 &&
            read_exact(fd, reply, 10) && reply[1] == 0 && write(fd, &bytes, 8) == 8) {
            static thread_local std::vector<char> buf(256 * 1024);
            while (seen < bytes) {
                ssize_t r = read(fd, buf.data(), buf.size());
                if (r <= 0)
                    break;
                seen += static_cast<std::uint64_t>(r);
            }
        }
    }
    close(fd);
    return seen;
}

fs::path standin_binary() {
    if (const char* env = std::getenv("TOLM_SINGBOX"))
        return env;
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "platform/proxy-core/sing-box";
}

long rss_kb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// The shared setup: one ss-server, the source, ss-local and the stand-in in front of the same server.
struct Rig {
    std::string method = std::getenv("TOLM_BENCH_METHOD") ? std::getenv("TOLM_BENCH_METHOD") : "aes-256-gcm";
    tolm::testing::SsServer server{method, "bench-password"};
    Source source;
    tolm::testing::SsLocal ss_local{server};
    tolm::testing::TempDir dir;
    tolm::base::Child standin;
    std::uint16_t standin_port = tolm::testing::free_port();

    Rig() {
        nlohmann::json doc = {
            {"log", {{"level", "warn"}}},
            {"inbounds",
             {{{"type", "mixed"},
               {"tag", "mixed-in"},
               {"listen", "127.0.0.1"},
               {"listen_port", standin_port}}}},
            {"outbounds",
             {{{"type", "shadowsocks"},
               {"tag", "node-1"},
               {"server", server.host()},
               {"server_port", server.port()},
               {"method", method},
               {"password", server.password()}},
              {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}, {"default", "node-1"}}}},
            {"route", {{"final", "proxy"}}}};
        auto config = dir.path() / "config.json";
        std::ofstream(config) << doc.dump();
        tolm::base::ProcessOptions o;
        o.stdout_mode = tolm::base::Output::null;
        o.stderr_mode = tolm::base::Output::inherit;
        auto child = tolm::base::Child::spawn(standin_binary().string(), {"run", "-c", config.string()}, o);
        if (!child)
            throw std::runtime_error(child.error().message());
        standin = std::move(child).value();
        if (!tolm::testing::wait_until_listening(standin_port, 10s))
            throw std::runtime_error("stand-in did not start");
    }
    std::uint16_t port(int which) const { return which == 0 ? standin_port : ss_local.port(); }
};

Rig& rig() {
    static Rig r;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration fetches through the stand-in and through ss-local in turn, so that both see the same machine
// (the host is shared and its load drifts); the figures are medians of the per-fetch times.
void run_paired(benchmark::State& state, std::uint64_t bytes, double scale, const char* unit) {
    Rig& r = rig();
    std::vector<double> times[2];
    for (auto _ : state) {
        for (int which : {0, 1}) {
            auto start = std::chrono::steady_clock::now();
            std::uint64_t got = fetch_via_socks(r.port(which), r.source.port(), bytes);
            times[which].push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (got != bytes)
                state.SkipWithError("short transfer");
        }
    }
    double a = median(times[0]), b = median(times[1]);
    state.counters[std::string("standin_") + unit] = a * scale;
    state.counters[std::string("sslocal_") + unit] = b * scale;
    state.counters["time_ratio"] = a / b;  // stand-in time over ss-local time; below 1 is faster
    g_ratio[bytes == kBulkBytes ? "bulk" : "small"] = a / b;
}

void BM_Bulk1GiBPaired(benchmark::State& state) {
    run_paired(state, kBulkBytes, 1e3, "ms");
}
BENCHMARK(BM_Bulk1GiBPaired)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SmallFetchPaired(benchmark::State& state) {
    run_paired(state, kSmallBytes, 1e6, "us");
}
BENCHMARK(BM_SmallFetchPaired)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Rounds of 200 simultaneous connections of 1 MiB each; the stand-in's resident set after each round.
void BM_Concurrent200(benchmark::State& state) {
    Rig& r = rig();
    pid_t pid = r.standin.pid().value_or(0);
    long before = rss_kb(pid), peak = before, after = before;
    int round = 0;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        std::atomic<int> failed{0};
        for (int i = 0; i < 200; ++i) {
            clients.emplace_back([&] {
                if (fetch_via_socks(r.port(0), r.source.port(), 1 << 20) != (1u << 20))
                    ++failed;
            });
        }
        long during = 0;
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            during = std::max(during, rss_kb(pid));
        }
        for (auto& c : clients)
            c.join();
        if (failed > 0)
            state.SkipWithError("a connection failed");
        peak = std::max(peak, during);
        after = rss_kb(pid);
        ++round;
        if (round == 1)
            state.counters["rss_after_round1_kb"] = static_cast<double>(after);
    }
    std::this_thread::sleep_for(3s);  // the core hands memory back after a short idle spell
    state.counters["rss_idle_after_kb"] = static_cast<double>(rss_kb(pid));
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_peak_kb"] = static_cast<double>(peak);
    state.counters["rss_after_last_kb"] = static_cast<double>(after);
}
BENCHMARK(BM_Concurrent200)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ratio.count("bulk"))
        fmt::print("bulk 1 GiB: stand-in throughput / ss-local throughput = {:.2f}x\n", 1 / g_ratio["bulk"]);
    if (g_ratio.count("small"))
        fmt::print("small request: stand-in latency / ss-local latency = {:.2f}x\n", g_ratio["small"]);
    return 0;
}
