// The proxy-core stand-in side by side with Debian's ss-local, both in front of the same ss-server, for every
// method the core dials. The two proxies take turns in alternating rounds on the same pinned CPU, so that
// both see the same machine; ss-server has a CPU of its own and this program (the clients and the data
// source) a third. TOLM_BENCH_CPUS="proxies,server,clients" picks them; by default the last three CPUs this
// process may use (start it under taskset to choose). TOLM_BENCH_ROUNDS (default 5) and TOLM_BENCH_BULK_MIB
// (default 1024) scale the runs; TOLM_BENCH_METHODS="aes-128-gcm,..." measures only those methods.
//
// Per method: bulk download (MB/s, proxy CPU per GiB, the client's average read, and the segments each leg
// carried: the proxy's to the client and the client's ACKs, the node's to the proxy and the proxy's ACKs,
// from the kernel's counters of the client's and the proxy's ends), 2,000 sequential requests of 1 KiB
// (connections/s, p50/p99 latency, proxy CPU per connection from the scheduler's nanoseconds, split into
// user space and kernel by the share of `perf` samples in each over 500 more requests a round, and how often
// the proxy slept), resident memory holding 500 idle connections, resident memory and threads right after
// start; request and answer on kept connections (an 8-byte request, answers of 1 KiB to 1 MiB, alone and
// right after an answer of 1 MiB: p50 and p99 of the round trip, TOLM_BENCH_KEPT_TRIPS of them a size, proxy
// and round, default 50) and a page-like load (six kept connections fetching a page's mix of those sizes: the
// time to its last byte), through a node and, once, through a stand-in with a direct outbound against
// ss-local through the node, with a node and an ss-local of their own that send without Nagle's algorithm
// (--no-delay; otherwise each of them holds the end of an answer until the client's delayed ACK); and, for
// the stand-in alone, 32 Clash API
// delay tests at once against a target that answers after 200 ms. The memory of a user's core is measured
// again on fresh processes of both proxies, round by round: right after start, idle 5 s after one
// connection, and holding 500 connections. The summary table at the end gives each figure's median over the
// rounds with its range, the stand-in/ss-local ratio (paired round by round) and the goal (where it is not
// met, by how much the median ratio misses it); beside the bulk
// and short-request figures, how busy each pinned CPU was during each proxy's runs and how much of that was
// other work of the machine (neither the proxies, ss-server nor this program).
//
// Where the per-connection time goes: with TOLM_BENCH_PROFILE=N (and `perf` on the path) each proxy, in
// front of the first method's server, is sampled by `perf record` over N more short requests, and the
// functions (the kernel's among them) that took the most of it are listed side by side in microseconds per
// connection. Needs the `sing-box` target built in the same build directory (or TOLM_SINGBOX set).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "bench/standin_core.hpp"
#include "testing/ports.hpp"
#include "testing/proc_status.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kAllMethods[] = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr"};
constexpr int kMethodCount = static_cast<int>(std::size(kAllMethods));
constexpr std::uint64_t kHold = ~std::uint64_t{0};  // asks the source to hold the connection open
constexpr int kShortRequests = 2000;
constexpr std::uint64_t kShortBytes = 1024;
constexpr int kHeld = 500;
constexpr int kDelayTests = 32;
constexpr auto kTargetDelay = 200ms;
constexpr auto kTrimWait = 3s;  // the stand-in hands memory back after 2 s idle
constexpr auto kQuietAfterUse = 5s;

long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

int rounds() {
    return static_cast<int>(std::max(1L, env_long("TOLM_BENCH_ROUNDS", 5)));
}

// The rounds of the long figures (bulk, held connections): half as many, at least three, and even, so that
// each proxy goes first as often as second. The one that goes second can be markedly faster (in a bulk
// download of a stream method by some 15 %), and with an odd count the median ratio would lean on the
// order the rounds happened to take.
int paired_rounds() {
    const int n = std::max(3, rounds() / 2);
    return n + n % 2;
}

// --- CPUs
// ---------------------------------------------------------------------------------------------------

struct Cpus {
    int proxies = 0, server = 0, clients = 0;
};

Cpus pick_cpus() {
    Cpus c;
    if (const char* v = std::getenv("TOLM_BENCH_CPUS");
        v != nullptr && std::sscanf(v, "%d,%d,%d", &c.proxies, &c.server, &c.clients) == 3)
        return c;
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> allowed;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set))
            allowed.push_back(i);
    }
    while (allowed.size() < 3)
        allowed.push_back(allowed.back());
    std::size_t n = allowed.size();
    return {allowed[n - 3], allowed[n - 2], allowed[n - 1]};
}

const Cpus& cpus() {
    static const Cpus c = pick_cpus();
    return c;
}

// The CPUs this process was given, for what is not pinned (the delay tests' clients and their target).
const cpu_set_t& all_cpus() {
    static const cpu_set_t set = [] {
        cpu_set_t s;
        sched_getaffinity(0, sizeof s, &s);
        return s;
    }();
    return set;
}

void unpin() {
    sched_setaffinity(0, sizeof(cpu_set_t), &all_cpus());
}

// Pins the calling thread; children and threads started from it afterwards inherit the CPU.
void pin(int cpu) {
    all_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// --- process figures
// ----------------------------------------------------------------------------------------

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long status_field(pid_t pid, const char* field) {
    return tolm::testing::proc_status_field(field, pid);
}

long rss_kb(pid_t pid) {
    return status_field(pid, "VmRSS");
}

// Ticks of one CPU from /proc/stat: all of them and the busy ones (neither idle nor waiting for I/O). Only
// for the load a figure was measured under: the proxies' own time comes from the scheduler's nanoseconds.
struct CpuTicks {
    std::uint64_t busy = 0, total = 0;
};

CpuTicks cpu_ticks(int cpu) {
    std::istringstream lines(slurp("/proc/stat"));
    std::string line;
    const std::string name = fmt::format("cpu{} ", cpu);
    while (std::getline(lines, line)) {
        if (!line.starts_with(name))
            continue;
        std::istringstream fields(line.substr(name.size()));
        CpuTicks t;
        std::uint64_t v = 0;
        for (int i = 0; fields >> v; ++i) {
            if (i >= 8)  // guest time is counted in user time already
                break;
            t.total += v;
            if (i != 3 && i != 4)  // idle, iowait
                t.busy += v;
        }
        return t;
    }
    return {};
}

// How busy the pinned CPUs were while a figure was measured, and how much of that was neither the proxies,
// ss-server nor this program (the clients and the source): other work of the machine the figure shared its
// CPUs with. Summed over any number of intervals (begin() ... end()); in percent of each CPU.
class LoadMeter {
  public:
    // `ours`: the processes pinned to each CPU, as (CPU, pid) pairs.
    explicit LoadMeter(std::vector<std::pair<int, pid_t>> ours) : ours_(std::move(ours)) {
        for (const auto& entry : ours_) {
            if (std::find(cpus_.begin(), cpus_.end(), entry.first) == cpus_.end())
                cpus_.push_back(entry.first);
        }
        std::sort(cpus_.begin(), cpus_.end());
        sums_.resize(cpus_.size());
    }
    void begin() {
        t0_ = Clock::now();
        ticks0_.clear();
        ns0_.clear();
        for (int cpu : cpus_)
            ticks0_.push_back(cpu_ticks(cpu));
        for (const auto& entry : ours_)
            ns0_.push_back(cpu_ns(entry.second));
    }
    void end() {
        const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0_).count();
        for (std::size_t i = 0; i < cpus_.size(); ++i) {
            CpuTicks t = cpu_ticks(cpus_[i]);
            sums_[i].busy_ticks += static_cast<double>(t.busy - ticks0_[i].busy);
            sums_[i].ticks += static_cast<double>(t.total - ticks0_[i].total);
            sums_[i].wall_ns += wall_ns;
            for (std::size_t j = 0; j < ours_.size(); ++j) {
                if (ours_[j].first == cpus_[i])
                    sums_[i].ours_ns += static_cast<double>(cpu_ns(ours_[j].second) - ns0_[j]);
            }
        }
    }
    struct Load {
        int cpu = 0;
        double busy = 0, others = 0;
    };
    std::vector<Load> loads() const {
        std::vector<Load> out;
        for (std::size_t i = 0; i < cpus_.size(); ++i) {
            const Sum& m = sums_[i];
            double busy = m.ticks > 0 ? 100.0 * m.busy_ticks / m.ticks : 0;
            double ours = m.wall_ns > 0 ? 100.0 * m.ours_ns / m.wall_ns : 0;
            out.push_back({cpus_[i], busy, std::max(0.0, busy - ours)});
        }
        return out;
    }

  private:
    struct Sum {
        double busy_ticks = 0, ticks = 0, ours_ns = 0, wall_ns = 0;
    };
    // This process's threads come and go (the source serves each connection on one of its own), and a
    // thread's schedstat goes with it: its own total comes from getrusage, which keeps the ended threads'.
    static std::uint64_t cpu_ns(pid_t pid) {
        if (pid != getpid())
            return tolm::testing::process_cpu_ns(pid);
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto ns = [](const timeval& t) {
            return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL +
                   static_cast<std::uint64_t>(t.tv_usec) * 1000ULL;
        };
        return ns(u.ru_utime) + ns(u.ru_stime);
    }
    std::vector<std::pair<int, pid_t>> ours_;
    std::vector<int> cpus_;
    std::vector<Sum> sums_;
    Clock::time_point t0_;
    std::vector<CpuTicks> ticks0_;
    std::vector<std::uint64_t> ns0_;
};

// --- segments on each leg of a transfer
// ---------------------------------------------------------------------

// What a TCP connection carried, from the kernel's counters of one of its ends.
struct LegCounts {
    std::uint64_t bytes_received = 0;
    std::uint64_t data_segments_in = 0;  // segments that carried data to this end
    std::uint64_t segments_out = 0;      // everything this end sent (for a receiving end: its ACKs)
};

LegCounts leg_counts(const tcp_info& info) {
    return {info.tcpi_bytes_received, info.tcpi_data_segs_in, info.tcpi_segs_out};
}

// The counters of this process's own end of `fd`.
LegCounts own_leg(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return {};
    return leg_counts(info);
}

// The counters of the open loopback connection to `port` that has received the most: the end a proxy holds
// towards ss-server while a bulk download runs (asked of the kernel through sock_diag, since the socket
// belongs to another process).
LegCounts busiest_leg_to(std::uint16_t port) {
    LegCounts best;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return best;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // By the time the client has its last byte the node has usually closed: the proxy's end is then in
    // CLOSE_WAIT. Any state whose socket still has its counters (not listening, not TIME_WAIT).
    ask.request.idiag_states = (1U << 1) | (1U << 4) | (1U << 5) | (1U << 8) | (1U << 9) | (1U << 11);
    ask.request.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    if (send(nl, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        close(nl);
        return best;
    }
    std::vector<char> buf(64 * 1024);
    bool done = false;
    while (!done) {
        ssize_t n = recv(nl, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(msg->id.idiag_dport) != port)
                continue;
            int rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
            for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
                if (a->rta_type != INET_DIAG_INFO)
                    continue;
                tcp_info info{};
                std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
                if (info.tcpi_bytes_received > best.bytes_received)
                    best = leg_counts(info);
            }
        }
    }
    close(nl);
    return best;
}

// --- the data source and the clients
// ------------------------------------------------------------------------

// A loopback listener that serves each connection on a thread of its own with `handle`, which owns the
// socket until it returns; waits for the handlers still running when destroyed.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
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
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    continue;
                ++active_;
                std::thread([this, c] {
                    handle_(c);
                    close(c);
                    --active_;
                }).detach();
            }
        });
    }
    ~LoopbackServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        while (active_ > 0)
            std::this_thread::sleep_for(10ms);
    }
    std::uint16_t port() const { return port_; }

  private:
    std::function<void(int)> handle_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> active_{0};
    std::thread thread_;
};

// The data sources: each connection sends an 8-byte little-endian count and gets that many bytes back. The
// short requests' source then closes (kHold instead gets one byte, and the connection stays open until the
// client closes it); the request/answer figures' source (`kept`) keeps each connection and answers every
// count that comes on it, written at once with Nagle's algorithm off, as a web server that keeps connections
// does.
class Source {
  public:
    explicit Source(bool kept = false) : kept_(kept), server_([this](int c) { handle(c); }) {
        std::memset(block_, 'x', sizeof block_);
    }
    std::uint16_t port() const { return server_.port(); }

  private:
    void handle(int c) {
        std::uint64_t n = 0;
        if (kept_) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            while (read_count(c, n) && answer(c, n)) {
            }
            return;
        }
        if (!read_count(c, n))
            return;
        if (n == kHold) {
            char ready = 'r', sink[64];
            if (write(c, &ready, 1) != 1)
                return;
            while (read(c, sink, sizeof sink) > 0) {
            }
            return;
        }
        answer(c, n);
    }
    static bool read_count(int c, std::uint64_t& n) {
        std::size_t got = 0;
        while (got < sizeof n) {
            ssize_t r = read(c, reinterpret_cast<char*>(&n) + got, sizeof n - got);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    bool answer(int c, std::uint64_t n) {
        while (n > 0) {
            ssize_t w = write(c, block_, std::min<std::uint64_t>(n, sizeof block_));
            if (w <= 0)
                return false;
            n -= static_cast<std::uint64_t>(w);
        }
        return true;
    }

    bool kept_;
    char block_[256 * 1024];
    LoopbackServer server_;  // last: its handlers use block_
};

// The delay tests' target: answers every GET with 204 after 200 ms, each connection on a thread of its own,
// so that any number of requests wait their 200 ms side by side (a pooled test server would queue them
// behind connections it still holds from the round before).
class SlowTarget {
  public:
    std::string url() const { return fmt::format("http://127.0.0.1:{}/generate_204", server_.port()); }

  private:
    static void handle(int c) {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(kTargetDelay);
        const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        if (write(c, answer, sizeof answer - 1) < 0)
            return;
    }

    LoopbackServer server_{&SlowTarget::handle};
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

// A SOCKS5 tunnel through `proxy` to the loopback port `target`, Nagle's algorithm off on the client's end
// (as a browser has it); -1 on failure.
int open_tunnel(std::uint16_t proxy, std::uint16_t target) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxy);
    unsigned char hello[3] = {5, 1, 0};
    unsigned char req[10] = {5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<unsigned char>(target >> 8),
                             static_cast<unsigned char>(target)};
    unsigned char reply[10];
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, hello, 3) == 3 &&
        read_exact(fd, reply, 2) && write(fd, req, 10) == 10 && read_exact(fd, reply, 10) && reply[1] == 0)
        return fd;
    close(fd);
    return -1;
}

// A connection to the source through a SOCKS5 proxy that has asked for `count`; -1 on failure.
int open_via_socks(std::uint16_t proxy, std::uint16_t source, std::uint64_t count) {
    int fd = open_tunnel(proxy, source);
    if (fd >= 0 && write(fd, &count, 8) == 8)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// kHeld connections to the source through the proxy, each open once its first byte came; a failure skips
// the benchmark with an error.
std::vector<int> hold_connections(benchmark::State& state, std::uint16_t proxy, std::uint16_t source) {
    std::vector<int> fds;
    for (int i = 0; i < kHeld; ++i) {
        int fd = open_via_socks(proxy, source, kHold);
        char ready = 0;
        if (fd < 0 || !read_exact(fd, &ready, 1)) {
            state.SkipWithError("a held connection failed");
            if (fd >= 0)
                close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

struct Fetched {
    std::uint64_t bytes = 0;
    std::uint64_t reads = 0;
    LegCounts client;  // the client's end of its connection to the proxy
    LegCounts node;    // the proxy's end of its connection to the node
};

// `count` bytes from the source through the proxy on `proxy`. With `node_port`, the counters of the client's
// leg are read once the last byte has come, and those of the node's leg at each eighth of the way: a proxy
// may close that leg as soon as the node has ended it, before the client has read the rest (rates per byte
// come out the same from the last reading).
Fetched fetch(std::uint16_t proxy, std::uint16_t source, std::uint64_t count, std::uint16_t node_port = 0) {
    Fetched f;
    int fd = open_via_socks(proxy, source, count);
    if (fd < 0)
        return f;
    static thread_local std::vector<char> buf(256 * 1024);
    std::uint64_t next_look = count / 8;
    while (f.bytes < count) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0)
            break;
        f.bytes += static_cast<std::uint64_t>(r);
        ++f.reads;
        if (node_port != 0 && f.bytes >= next_look) {
            if (LegCounts node = busiest_leg_to(node_port); node.bytes_received > 0)
                f.node = node;
            next_look += count / 8;
        }
    }
    if (node_port != 0)
        f.client = own_leg(fd);
    close(fd);
    return f;
}

// --- the rig
// --------------------------------------------------------------------------------------------------

enum Proxy { kStandin = 0, kSsLocal = 1 };
const char* const kProxyNames[] = {"stand-in", "ss-local"};

struct ProcessFigures {
    long rss_kb = 0;
    long threads = 0;
};

// A `sing-box run` in front of `server`, its configuration in `dir`: ready once its ports listen.
struct StandinProcess {
    tolm::base::Child child;
    std::uint16_t port = 0;
    std::uint16_t api_port = 0;
    pid_t pid = -1;
};

// `node` is the outbound "node-1" that the selector "proxy" routes everything through.
StandinProcess start_standin(const nlohmann::json& node, const fs::path& dir) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        StandinProcess s;
        s.port = tolm::testing::free_port();
        s.api_port = tolm::testing::free_port();
        nlohmann::json doc = {
            {"log", {{"level", "warn"}}},
            {"inbounds",
             {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", s.port}}}},
            {"outbounds",
             {node,
              {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}, {"default", "node-1"}}}},
            {"route", {{"final", "proxy"}}},
            {"experimental",
             {{"clash_api",
               {{"external_controller", fmt::format("127.0.0.1:{}", s.api_port)}, {"secret", "bench"}}}}}};
        s.child = tolm::bench::start_standin(dir / "config.json", doc);
        if (tolm::testing::wait_until_listening(s.port, 10s) &&
            tolm::testing::wait_until_listening(s.api_port, 10s)) {
            s.pid = s.child.pid().value_or(-1);
            return s;
        }
        s.child.kill();
    }
    throw std::runtime_error("stand-in did not start");
}

StandinProcess start_standin(const tolm::testing::SsServer& server, const fs::path& dir) {
    return start_standin(nlohmann::json{{"type", "shadowsocks"},
                                        {"tag", "node-1"},
                                        {"server", server.host()},
                                        {"server_port", server.port()},
                                        {"method", server.method()},
                                        {"password", server.password()}},
                         dir);
}

// One ss-server with ss-local and the stand-in in front of it, the data source, and a web target for the
// delay tests. Built with the CPUs pinned as the header says.
struct Rig {
    std::string method;
    std::unique_ptr<tolm::testing::SsServer> server;
    std::unique_ptr<tolm::testing::SsLocal> ss_local;
    tolm::testing::TempDir dir;
    tolm::base::Child standin;
    std::uint16_t standin_port = 0;
    std::uint16_t api_port = 0;
    pid_t pids[2] = {-1, -1};
    pid_t server_pid = -1;
    ProcessFigures after_start[2];
    std::unique_ptr<Source> source;
    std::unique_ptr<Source> kept;
    std::unique_ptr<SlowTarget> web;
    // The request/answer figures' own peers, started the first time they are asked for: a node and an
    // ss-local that send without Nagle's algorithm (--no-delay: otherwise each holds an answer's last
    // segment until the client's delayed ACK comes, some 40 ms, and ss-local's figure is that wait), the
    // stand-in in front of that node, and a stand-in with a direct outbound.
    struct KeptPeers {
        std::unique_ptr<tolm::testing::SsServer> server;
        std::unique_ptr<tolm::testing::SsLocal> ss_local;
        tolm::testing::TempDir dir, direct_dir;
        StandinProcess standin, direct;
    };
    std::unique_ptr<KeptPeers> kept_peers;

    explicit Rig(std::string m) : method(std::move(m)) {
        pin(cpus().server);
        server = std::make_unique<tolm::testing::SsServer>(method, "bench-password");
        server_pid = tolm::testing::youngest_child("ss-server");
        pin(cpus().proxies);
        ss_local = std::make_unique<tolm::testing::SsLocal>(*server);
        pids[kSsLocal] = tolm::testing::youngest_child("ss-local");
        start_standin();
        unpin();
        web = std::make_unique<SlowTarget>();
        pin(cpus().clients);
        source = std::make_unique<Source>();
        kept = std::make_unique<Source>(true);
        std::this_thread::sleep_for(500ms);
        for (int p : {kStandin, kSsLocal})
            after_start[p] = {rss_kb(pids[p]), status_field(pids[p], "Threads")};
    }

    void start_standin() {
        StandinProcess s = ::start_standin(*server, dir.path());
        standin = std::move(s.child);
        standin_port = s.port;
        api_port = s.api_port;
        pids[kStandin] = s.pid;
    }

    std::uint16_t port(int which) const { return which == kStandin ? standin_port : ss_local->port(); }

    // The port of a proxy for the request/answer figures; `direct` asks for the direct stand-in's in place
    // of the stand-in's.
    std::uint16_t kept_port(int which, bool direct) {
        if (!kept_peers) {
            auto k = std::make_unique<KeptPeers>();
            pin(cpus().server);
            k->server = std::make_unique<tolm::testing::SsServer>(method, "bench-password", false, "",
                                                                  "127.0.0.1", true);
            pin(cpus().proxies);
            k->ss_local = std::make_unique<tolm::testing::SsLocal>(*k->server, true);
            k->standin = ::start_standin(*k->server, k->dir.path());
            k->direct =
                ::start_standin(nlohmann::json{{"type", "direct"}, {"tag", "node-1"}}, k->direct_dir.path());
            pin(cpus().clients);
            kept_peers = std::move(k);
        }
        if (which == kSsLocal)
            return kept_peers->ss_local->port();
        return direct ? kept_peers->direct.port : kept_peers->standin.port;
    }

    // Every process of the rig on the CPU it is pinned to, for the load a figure was measured under.
    LoadMeter load_meter() const {
        const Cpus& c = cpus();
        return LoadMeter({{c.proxies, pids[kStandin]},
                          {c.proxies, pids[kSsLocal]},
                          {c.server, server_pid},
                          {c.clients, getpid()}});
    }
};

Rig& rig(const std::string& method) {
    static std::map<std::string, std::unique_ptr<Rig>> rigs;
    auto& r = rigs[method];
    if (!r)
        r = std::make_unique<Rig>(method);
    return *r;
}

Rig& rig(int method) {
    return rig(kAllMethods[method]);
}

// --- results
// --------------------------------------------------------------------------------------------------

struct Figure {
    std::string unit;
    std::string goal;  // e.g. ">= 1.0x": how the stand-in/ss-local ratio must compare
    double goal_ratio = 0;
    bool higher_is_better = true;
    std::vector<double> values[2];
    std::vector<double> ratios;  // stand-in over ss-local, round by round
    bool show_ratio = true;      // false for the conditions a figure was measured under
};

// By method, in the order the figures were first named (a list: references to figures stay valid).
std::map<std::string, std::list<std::pair<std::string, Figure>>> g_results;
std::vector<std::string> g_notes;

Figure& figure(const std::string& method, const std::string& name, const std::string& unit,
               const std::string& goal = "", double goal_ratio = 0, bool higher_is_better = true) {
    auto& list = g_results[method];
    for (auto& [n, f] : list) {
        if (n == name)
            return f;
    }
    list.push_back({name, Figure{unit, goal, goal_ratio, higher_is_better, {}, {}}});
    return list.back().second;
}

void add(Figure& f, double standin, double sslocal) {
    f.values[kStandin].push_back(standin);
    f.values[kSsLocal].push_back(sslocal);
    if (sslocal != 0)
        f.ratios.push_back(standin / sslocal);
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string number(double v) {
    if (v >= 1000)
        return fmt::format("{:.0f}", v);
    if (v >= 100)
        return fmt::format("{:.1f}", v);
    return fmt::format("{:.2f}", v);
}

std::string spread(const std::vector<double>& v) {
    if (v.empty())
        return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{} [{}-{}]", number(median(v)), number(*lo), number(*hi));
}

// --- the benchmarks
// -------------------------------------------------------------------------------------------

// Which proxy goes first alternates from turn to turn, so that neither always runs on a machine the other
// has just warmed up or loaded.
std::array<int, 2> turn_order(int turn) {
    return turn % 2 == 0 ? std::array<int, 2>{kStandin, kSsLocal} : std::array<int, 2>{kSsLocal, kStandin};
}

// Figures of the load a proxy's runs were measured under: each pinned CPU's busy share and the part of it
// that was other work of the machine. Shown without a ratio (they are the conditions, not results).
void add_loads(const std::string& method, const std::string& what, const LoadMeter (&meters)[2]) {
    const auto standin = meters[kStandin].loads();
    const auto sslocal = meters[kSsLocal].loads();
    for (std::size_t i = 0; i < standin.size() && i < sslocal.size(); ++i) {
        auto& busy = figure(method, fmt::format("load: CPU {} busy ({})", standin[i].cpu, what), "%");
        auto& other = figure(method, fmt::format("  other work on CPU {} ({})", standin[i].cpu, what), "%");
        for (auto [f, standin_value, sslocal_value] :
             {std::tuple{&busy, standin[i].busy, sslocal[i].busy},
              std::tuple{&other, standin[i].others, sslocal[i].others}}) {
            f->show_ratio = false;
            f->values[kStandin].push_back(standin_value);
            f->values[kSsLocal].push_back(sslocal_value);
        }
    }
}

// A count over `bytes` of a download, scaled to 64 MiB of it.
double per_64_mib(std::uint64_t count, std::uint64_t bytes) {
    if (bytes == 0)
        return 0;
    return static_cast<double>(count) * static_cast<double>(64ULL << 20) / static_cast<double>(bytes);
}

void BM_Bulk(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    const std::uint64_t bytes = static_cast<std::uint64_t>(env_long("TOLM_BENCH_BULK_MIB", 1024)) << 20;
    auto& speed = figure(r.method, "bulk download", "MB/s", ">= 1.0x", 1.0, true);
    auto& cpu = figure(r.method, "proxy CPU per GiB (bulk)", "s", "<= 0.8x", 0.8, false);
    auto& reads = figure(r.method, "client's average read (bulk)", "KiB", "", 0, true);
    // What each leg carried, per 64 MiB: the proxy's writes as the client receives them, and the node's
    // segments with the proxy's ACKs back (each costs the CPU that the node, the source and the client
    // share).
    auto& to_client = figure(r.method, "  segments to the client /64 MiB", "", "", 0, false);
    auto& client_acks = figure(r.method, "  client's ACKs /64 MiB", "", "", 0, false);
    auto& from_node = figure(r.method, "  segments from the node /64 MiB", "", "", 0, false);
    auto& node_acks = figure(r.method, "  proxy's ACKs to the node /64 MiB", "", "", 0, false);
    const std::uint16_t node_port = r.server->port();
    for (auto _ : state) {
        LoadMeter loads[2] = {r.load_meter(), r.load_meter()};
        for (int round = 0; round < paired_rounds(); ++round) {
            double mbps[2], cpu_s[2], read_kib[2], legs[4][2];
            for (int p : turn_order(round)) {
                auto c0 = tolm::testing::process_cpu_ns(r.pids[p]);
                loads[p].begin();
                auto t0 = Clock::now();
                Fetched f = fetch(r.port(p), r.source->port(), bytes, node_port);
                double secs = std::chrono::duration<double>(Clock::now() - t0).count();
                loads[p].end();
                auto c1 = tolm::testing::process_cpu_ns(r.pids[p]);
                if (f.bytes != bytes)
                    state.SkipWithError("short transfer");
                mbps[p] = static_cast<double>(bytes) / 1e6 / secs;
                cpu_s[p] = static_cast<double>(c1 - c0) / 1e9 / (static_cast<double>(bytes) / (1 << 30));
                read_kib[p] = static_cast<double>(f.bytes) / 1024.0 /
                              static_cast<double>(std::max<std::uint64_t>(1, f.reads));
                legs[0][p] = per_64_mib(f.client.data_segments_in, f.client.bytes_received);
                legs[1][p] = per_64_mib(f.client.segments_out, f.client.bytes_received);
                legs[2][p] = per_64_mib(f.node.data_segments_in, f.node.bytes_received);
                legs[3][p] = per_64_mib(f.node.segments_out, f.node.bytes_received);
            }
            add(speed, mbps[kStandin], mbps[kSsLocal]);
            add(cpu, cpu_s[kStandin], cpu_s[kSsLocal]);
            add(reads, read_kib[kStandin], read_kib[kSsLocal]);
            add(to_client, legs[0][kStandin], legs[0][kSsLocal]);
            add(client_acks, legs[1][kStandin], legs[1][kSsLocal]);
            add(from_node, legs[2][kStandin], legs[2][kSsLocal]);
            add(node_acks, legs[3][kStandin], legs[3][kSsLocal]);
        }
        add_loads(r.method, "bulk", loads);
    }
    state.counters["speed_ratio"] = median(speed.ratios);
    state.counters["cpu_per_gib_ratio"] = median(cpu.ratios);
}

// The share of user-space time in each proxy's CPU time while `work` runs, from `perf record` sampling both
// at 20 kHz (cpu-clock, which needs no hardware counters). The scheduler's nanoseconds give a proxy's CPU
// time exactly, but the kernel splits them into user and system time by where its 10 ms ticks land, far
// too coarse for the 200 us of a connection; samples are not. -1 for a proxy without samples.
std::array<double, 2> sampled_user_share(const std::string& perf, const Rig& r, const fs::path& file,
                                         const std::function<void()>& work) {
    namespace base = tolm::base;
    std::array<double, 2> share = {-1, -1};
    base::ProcessOptions quiet;
    quiet.stdout_mode = base::Output::null;
    quiet.stderr_mode = base::Output::null;
    auto recorder =
        base::Child::spawn(perf,
                           {"record", "-q", "-e", "cpu-clock", "-F", "20000", "-p",
                            fmt::format("{},{}", r.pids[kStandin], r.pids[kSsLocal]), "-o", file.string()},
                           quiet);
    if (!recorder)
        return share;
    std::this_thread::sleep_for(500ms);  // attached
    work();
    std::this_thread::sleep_for(100ms);
    recorder->signal(SIGINT);
    (void)recorder->wait(30s);
    base::ProcessOptions o;
    o.stderr_mode = base::Output::null;
    o.timeout = 120s;
    auto script = base::run(perf, {"script", "-i", file.string(), "-F", "pid,ip"}, o);
    if (!script)
        return share;
    std::uint64_t user[2] = {0, 0}, kernel[2] = {0, 0};
    std::istringstream lines(script->stdout_bytes);
    long pid = 0;
    std::string ip;
    while (lines >> pid >> ip) {
        for (int p : {kStandin, kSsLocal}) {
            if (pid == r.pids[p])
                ++(ip.starts_with("ffff") ? kernel : user)[p];
        }
    }
    for (int p : {kStandin, kSsLocal}) {
        if (user[p] + kernel[p] > 0)
            share[p] = static_cast<double>(user[p]) / static_cast<double>(user[p] + kernel[p]);
    }
    fs::remove(file);
    return share;
}

void BM_ShortRequests(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    auto& rate = figure(r.method, "connections/s (2,000 x 1 KiB)", "/s", ">= 0.95x", 0.95, true);
    auto& p50 = figure(r.method, "p50 latency per request", "us", "<= 1.05x", 1.05, false);
    auto& p99 = figure(r.method, "p99 latency per request", "us", "", 0, false);
    auto& cpu = figure(r.method, "proxy CPU per connection", "us", "<= 1.1x", 1.1, false);
    auto& user = figure(r.method, "  user space (share sampled)", "us", "", 0, false);
    auto& kernel = figure(r.method, "  kernel (share sampled)", "us", "", 0, false);
    // Each time the proxy sleeps and is woken costs CPU of its own (most of all in a virtual machine).
    auto& sleeps = figure(r.method, "proxy sleeps per connection", "", "", 0, false);
    const auto perf = tolm::base::find_program("perf", tolm::base::search_path_from_env());
    // Requests each proxy gets in a round's sampled pass, apart from the timed ones (sampling costs the
    // sampled process time of its own).
    constexpr int kSampled = 500;
    for (auto _ : state) {
        for (int p : {kStandin, kSsLocal}) {  // warm-up
            for (int i = 0; i < 200; ++i)
                fetch(r.port(p), r.source->port(), kShortBytes);
        }
        LoadMeter loads[2] = {r.load_meter(), r.load_meter()};
        // Each round gives each proxy its 2,000 requests in alternating blocks of 100, so that both meet
        // the same load on the shared machine.
        constexpr int kBlock = 100;
        for (int round = 0; round < rounds(); ++round) {
            std::vector<double> lat[2];
            double secs[2] = {0, 0};
            std::uint64_t used_ns[2] = {0, 0};
            long slept[2] = {0, 0};
            for (int done = 0; done < kShortRequests; done += kBlock) {
                for (int p : turn_order(done / kBlock)) {
                    long s0 = status_field(r.pids[p], "voluntary_ctxt_switches");
                    auto c0 = tolm::testing::process_cpu_ns(r.pids[p]);
                    loads[p].begin();
                    auto t0 = Clock::now();
                    for (int i = 0; i < kBlock; ++i) {
                        auto s = Clock::now();
                        if (fetch(r.port(p), r.source->port(), kShortBytes).bytes != kShortBytes)
                            state.SkipWithError("short transfer");
                        lat[p].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                    }
                    secs[p] += std::chrono::duration<double>(Clock::now() - t0).count();
                    loads[p].end();
                    used_ns[p] += tolm::testing::process_cpu_ns(r.pids[p]) - c0;
                    slept[p] += status_field(r.pids[p], "voluntary_ctxt_switches") - s0;
                }
            }
            double conn_s[2], lat50[2], lat99[2], cpu_us[2];
            for (int p : {kStandin, kSsLocal}) {
                conn_s[p] = kShortRequests / secs[p];
                lat50[p] = percentile(lat[p], 0.50);
                lat99[p] = percentile(lat[p], 0.99);
                cpu_us[p] = static_cast<double>(used_ns[p]) / 1e3 / kShortRequests;
            }
            add(rate, conn_s[kStandin], conn_s[kSsLocal]);
            add(p50, lat50[kStandin], lat50[kSsLocal]);
            add(p99, lat99[kStandin], lat99[kSsLocal]);
            add(cpu, cpu_us[kStandin], cpu_us[kSsLocal]);
            add(sleeps, static_cast<double>(slept[kStandin]) / kShortRequests,
                static_cast<double>(slept[kSsLocal]) / kShortRequests);
            if (!perf)
                continue;
            // The round's exact CPU time per connection, split by the share of samples in user space.
            const auto share = sampled_user_share(*perf, r, r.dir.path() / "split.data", [&] {
                for (int done = 0; done < kSampled; done += kBlock) {
                    for (int p : turn_order(done / kBlock)) {
                        for (int i = 0; i < kBlock; ++i)
                            fetch(r.port(p), r.source->port(), kShortBytes);
                    }
                }
            });
            if (share[kStandin] >= 0 && share[kSsLocal] >= 0) {
                add(user, cpu_us[kStandin] * share[kStandin], cpu_us[kSsLocal] * share[kSsLocal]);
                add(kernel, cpu_us[kStandin] * (1 - share[kStandin]),
                    cpu_us[kSsLocal] * (1 - share[kSsLocal]));
            }
        }
        add_loads(r.method, "short requests", loads);
        if (!perf)
            g_notes.push_back(
                fmt::format("{}: perf is not on the path: CPU per connection is not split into "
                            "user space and kernel\n",
                            r.method));
    }
    state.counters["conn_s_ratio"] = median(rate.ratios);
    state.counters["p50_ratio"] = median(p50.ratios);
    state.counters["cpu_per_conn_ratio"] = median(cpu.ratios);
    state.counters["user_ratio"] = median(user.ratios);
}

// --- request and answer on kept connections
// --------------------------------------------------------------------------

constexpr std::uint64_t kKiB = 1024;
// Answer sizes of a web page's requests, and a download's.
const std::uint64_t kAnswerSizes[] = {1 * kKiB,  4 * kKiB,  16 * kKiB,  24 * kKiB,
                                      40 * kKiB, 64 * kKiB, 200 * kKiB, 1024 * kKiB};
constexpr std::uint64_t kLargeAnswer = 1024 * kKiB;
// The answers of one page, as a browser fetches them over six kept connections: each connection asks for
// the next one as soon as it has the last byte of its answer.
const std::uint64_t kPage[] = {16, 40, 4,  24,   1,  64, 200, 16, 4,  40, 24,  1,
                               64, 4,  16, 1024, 40, 1,  24,  4,  64, 16, 200, 40};
constexpr int kPageConnections = 6;
constexpr int kPageLoads = 20;

// Round trips per answer size, proxy and round (TOLM_BENCH_KEPT_TRIPS, default 50).
int kept_trips() {
    return static_cast<int>(std::max(5L, env_long("TOLM_BENCH_KEPT_TRIPS", 50)));
}

std::string size_name(std::uint64_t n) {
    return n >= 1024 * kKiB ? fmt::format("{} MiB", n / (1024 * kKiB)) : fmt::format("{} KiB", n / kKiB);
}

// One request on a kept tunnel to the kept source and its answer of `n` bytes: milliseconds from the
// request's write to the answer's last byte, or -1 on failure.
double round_trip(int fd, std::uint64_t n) {
    static thread_local std::vector<char> buf(256 * 1024);
    const auto t0 = Clock::now();
    if (write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
        return -1;
    for (std::uint64_t got = 0; got < n;) {
        ssize_t r = read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), n - got));
        if (r <= 0)
            return -1;
        got += static_cast<std::uint64_t>(r);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The table the figures go to: the method's, or the direct outbound's (against ss-local through the node).
std::string kept_table(const Rig& r, bool direct) {
    return direct ? fmt::format("direct outbound (ss-local through {})", r.method) : r.method;
}

// Request and answer on one kept connection a proxy: p50 and p99 of the round trip at each answer size,
// alone and right after an answer of 1 MiB (the first bytes of the next answer then meet whatever a
// download left behind: Nagle's algorithm, a low-water mark, delayed ACKs).
void BM_KeptAnswers(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    const bool direct = state.range(1) != 0;
    const std::string table = kept_table(r, direct);
    struct Row {
        std::uint64_t size;
        bool after_large;
        Figure* p50;
        Figure* p99;
    };
    std::vector<Row> rows;
    for (bool after : {false, true}) {
        for (std::uint64_t size : kAnswerSizes) {
            const std::string name = fmt::format("kept: {}{}", size_name(size), after ? " after 1 MiB" : "");
            Figure* p50 = &figure(table, name + " p50", "ms", "<= 1.05x", 1.05, false);
            Figure* p99 = &figure(table, name + " p99", "ms", "<= 1.2x", 1.2, false);
            rows.push_back({size, after, p50, p99});
        }
    }
    const int trips = kept_trips();
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            int fds[2] = {open_tunnel(r.kept_port(kStandin, direct), r.kept->port()),
                          open_tunnel(r.kept_port(kSsLocal, direct), r.kept->port())};
            for (int p : {kStandin, kSsLocal}) {
                if (fds[p] < 0 || round_trip(fds[p], kShortBytes) < 0)
                    state.SkipWithError("a kept connection failed");
            }
            for (std::size_t i = 0; i < rows.size() && fds[0] >= 0 && fds[1] >= 0; ++i) {
                std::vector<double> lat[2];
                for (int p : turn_order(round + static_cast<int>(i))) {
                    for (int t = 0; t < trips; ++t) {
                        if (rows[i].after_large && round_trip(fds[p], kLargeAnswer) < 0)
                            state.SkipWithError("a kept connection failed");
                        const double ms = round_trip(fds[p], rows[i].size);
                        if (ms < 0) {
                            state.SkipWithError("a kept connection failed");
                            break;
                        }
                        lat[p].push_back(ms);
                    }
                }
                add(*rows[i].p50, percentile(lat[kStandin], 0.50), percentile(lat[kSsLocal], 0.50));
                add(*rows[i].p99, percentile(lat[kStandin], 0.99), percentile(lat[kSsLocal], 0.99));
            }
            for (int fd : fds) {
                if (fd >= 0)
                    close(fd);
            }
        }
    }
}

// One page over `fds` (kPageConnections kept tunnels to the kept source): milliseconds from the first
// request to the last byte of the last answer, or -1 on failure.
double load_page(const std::vector<int>& fds) {
    static thread_local std::vector<char> buf(256 * 1024);
    std::vector<std::uint64_t> left(fds.size(), 0);
    std::size_t next = 0;
    auto ask = [&](std::size_t c) {
        std::uint64_t n = kPage[next++] * kKiB;
        left[c] = n;
        return write(fds[c], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    };
    const auto t0 = Clock::now();
    for (std::size_t c = 0; c < fds.size() && next < std::size(kPage); ++c) {
        if (!ask(c))
            return -1;
    }
    std::vector<pollfd> polls(fds.size());
    while (true) {
        std::size_t busy = 0;
        for (std::size_t c = 0; c < fds.size(); ++c) {
            polls[c] = {left[c] > 0 ? fds[c] : -1, POLLIN, 0};
            busy += left[c] > 0 ? 1 : 0;
        }
        if (busy == 0)
            break;
        if (poll(polls.data(), polls.size(), 30'000) <= 0)
            return -1;
        for (std::size_t c = 0; c < fds.size(); ++c) {
            if (left[c] == 0 || polls[c].revents == 0)
                continue;
            ssize_t n = read(fds[c], buf.data(), std::min<std::uint64_t>(buf.size(), left[c]));
            if (n <= 0)
                return -1;
            left[c] -= static_cast<std::uint64_t>(n);
            if (left[c] == 0 && next < std::size(kPage) && !ask(c))
                return -1;
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A page-like load: kPageLoads pages a round a proxy, each the answers of kPage over six kept connections
// opened beforehand (a browser's pool); the median time to the last byte.
void BM_PageLoad(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    const bool direct = state.range(1) != 0;
    auto& page =
        figure(kept_table(r, direct), "page-like load, time to last byte", "ms", "<= 1.0x", 1.0, false);
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            std::vector<int> fds[2];
            for (int p : {kStandin, kSsLocal}) {
                for (int c = 0; c < kPageConnections; ++c) {
                    int fd = open_tunnel(r.kept_port(p, direct), r.kept->port());
                    if (fd < 0)
                        state.SkipWithError("a kept connection failed");
                    else
                        fds[p].push_back(fd);
                }
            }
            std::vector<double> times[2];
            for (int i = 0;
                 i < kPageLoads && fds[0].size() == kPageConnections && fds[1].size() == kPageConnections;
                 ++i) {
                for (int p : turn_order(round + i)) {
                    const double ms = load_page(fds[p]);
                    if (ms < 0)
                        state.SkipWithError("a page load failed");
                    else
                        times[p].push_back(ms);
                }
            }
            add(page, median(times[kStandin]), median(times[kSsLocal]));
            for (const auto& list : fds) {
                for (int fd : list)
                    close(fd);
            }
        }
    }
    state.counters["page_ratio"] = median(page.ratios);
}

void BM_Held500(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    auto& held = figure(r.method, "RSS per held connection (500 open)", "KiB", "<= 0.5x", 0.5, false);
    auto& total = figure(r.method, "RSS holding 500 connections", "MiB", "", 0, false);
    for (auto _ : state) {
        for (int round = 0; round < paired_rounds(); ++round) {
            double per[2], all[2];
            for (int p : turn_order(round)) {
                std::this_thread::sleep_for(kTrimWait);
                long before = rss_kb(r.pids[p]);
                const std::vector<int> fds = hold_connections(state, r.port(p), r.source->port());
                std::this_thread::sleep_for(300ms);
                long with = rss_kb(r.pids[p]);
                for (int fd : fds)
                    close(fd);
                per[p] = static_cast<double>(with - before) / kHeld;
                all[p] = static_cast<double>(with) / 1024.0;
            }
            add(held, per[kStandin], per[kSsLocal]);
            add(total, all[kStandin], all[kSsLocal]);
        }
    }
    state.counters["held_rss_ratio"] = median(held.ratios);
}

void BM_IdleAfterStart(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    auto& rss = figure(r.method, "idle RSS after start", "MiB", "<= 0.9x", 0.9, false);
    auto& threads = figure(r.method, "threads after start", "", "", 0, false);
    for (auto _ : state) {
        add(rss, static_cast<double>(r.after_start[kStandin].rss_kb) / 1024.0,
            static_cast<double>(r.after_start[kSsLocal].rss_kb) / 1024.0);
        add(threads, static_cast<double>(r.after_start[kStandin].threads),
            static_cast<double>(r.after_start[kSsLocal].threads));
    }
    state.counters["idle_rss_ratio"] = median(rss.ratios);
}

// One proxy process started for a single round of the fresh figures, in front of the rig's ss-server.
class FreshProxy {
  public:
    FreshProxy(int which, const tolm::testing::SsServer& server) {
        pin(cpus().proxies);
        if (which == kStandin) {
            standin_ = start_standin(server, dir_.path());
            port_ = standin_.port;
            pid_ = standin_.pid;
        } else {
            ss_local_ = std::make_unique<tolm::testing::SsLocal>(server);
            port_ = ss_local_->port();
            pid_ = tolm::testing::youngest_child("ss-local");
        }
        pin(cpus().clients);
    }
    FreshProxy(const FreshProxy&) = delete;
    FreshProxy& operator=(const FreshProxy&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    tolm::testing::TempDir dir_;
    StandinProcess standin_;
    std::unique_ptr<tolm::testing::SsLocal> ss_local_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The memory a user's core has: each round starts both proxies afresh (nothing warmed by the figures
// above), measures them right after start, idle 5 s after one request of 1 KiB (the stand-in has loaded
// what Shadowsocks needs and handed back what it freed), and holding 500 connections opened from there.
void BM_FreshProcesses(benchmark::State& state) {
    const std::string method = kAllMethods[state.range(0)];
    Rig& r = rig(method);
    auto& started = figure(method, "fresh: RSS right after start", "MiB", "", 0, false);
    auto& used = figure(method, "fresh: idle RSS 5 s after one request", "MiB", "<= 0.9x", 0.9, false);
    auto& held = figure(method, "fresh: RSS per held connection (500)", "KiB", "<= 0.5x", 0.5, false);
    auto& total = figure(method, "fresh: RSS holding 500 connections", "MiB", "", 0, false);
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            double at_start[2], after_use[2], per[2], all[2];
            for (int p : turn_order(round)) {
                FreshProxy proxy(p, *r.server);
                std::this_thread::sleep_for(500ms);
                long start_kb = rss_kb(proxy.pid());
                if (fetch(proxy.port(), r.source->port(), kShortBytes).bytes != kShortBytes)
                    state.SkipWithError("the first request failed");
                std::this_thread::sleep_for(kQuietAfterUse);
                long idle_kb = rss_kb(proxy.pid());
                const std::vector<int> fds = hold_connections(state, proxy.port(), r.source->port());
                std::this_thread::sleep_for(300ms);
                long with_kb = rss_kb(proxy.pid());
                for (int fd : fds)
                    close(fd);
                at_start[p] = static_cast<double>(start_kb) / 1024.0;
                after_use[p] = static_cast<double>(idle_kb) / 1024.0;
                per[p] = static_cast<double>(with_kb - idle_kb) / kHeld;
                all[p] = static_cast<double>(with_kb) / 1024.0;
            }
            add(started, at_start[kStandin], at_start[kSsLocal]);
            add(used, after_use[kStandin], after_use[kSsLocal]);
            add(held, per[kStandin], per[kSsLocal]);
            add(total, all[kStandin], all[kSsLocal]);
        }
    }
    state.counters["idle_after_use_ratio"] = median(used.ratios);
    state.counters["fresh_held_ratio"] = median(held.ratios);
}

// One Clash API request on a connection opened beforehand; the delay it reports, or -1.
double api_delay(int fd, const std::string& request) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return -1;
    std::string got;
    char buf[4096];
    while (true) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = got.find("Content-Length: ");
            std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
            if (got.size() >= end + 4 + length) {
                if (got.rfind("HTTP/1.1 200", 0) != 0)
                    return -1;
                return nlohmann::json::parse(got.substr(end + 4, length), nullptr, false)
                    .value("delay", -1.0);
            }
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return -1;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The stand-in's Clash API: 32 delay tests at once, each through the Shadowsocks node to a target that
// answers after 200 ms. Run one at a time they would take 32 x 200 ms; at once, about 200 ms. The API
// connections are opened and the client threads started before the clock starts, so that the figure is
// the core's and not this program's.
void BM_Delay32(benchmark::State& state) {
    Rig& r = rig(static_cast<int>(state.range(0)));
    std::vector<double> walls, delays;
    int failures = 0;
    const std::string request = fmt::format(
        "GET /proxies/node-1/delay?timeout=5000&url={} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        "bench\r\n\r\n",
        r.web->url());
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            std::vector<int> fds;
            for (int i = 0; i < kDelayTests; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(r.api_port);
                if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                    ++failures;
                fds.push_back(fd);
            }
            std::latch ready(kDelayTests + 1);
            std::vector<double> got(kDelayTests, -1);
            std::vector<Clock::time_point> done(kDelayTests);
            std::vector<std::thread> clients;
            Clock::time_point t0;
            unpin();  // the 32 clients are not this figure's subject: let them run wherever there is room
            for (int i = 0; i < kDelayTests; ++i) {
                clients.emplace_back([&, i] {
                    ready.arrive_and_wait();
                    got[i] = api_delay(fds[i], request);
                    done[i] = Clock::now();
                });
            }
            t0 = Clock::now();
            ready.arrive_and_wait();
            for (auto& c : clients)
                c.join();
            pin(cpus().clients);
            walls.push_back(
                std::chrono::duration<double, std::milli>(*std::max_element(done.begin(), done.end()) - t0)
                    .count());
            for (int fd : fds)
                close(fd);
            for (double d : got) {
                if (d < 0)
                    ++failures;
                else
                    delays.push_back(d);
            }
        }
    }
    if (failures > 0)
        state.SkipWithError("a delay test failed");
    state.counters["wall_ms"] = median(walls);
    state.counters["delay_ms"] = median(delays);
    g_notes.push_back(fmt::format(
        "{}: {} Clash API delay tests at once against a target answering in {} ms: all answered in {} ms "
        "(median of {} rounds, range {}), each test reporting a median {} ms; {} failed",
        r.method, kDelayTests, kTargetDelay.count(), number(median(walls)), walls.size(), spread(walls),
        number(median(delays)), failures));
}

// --- where a connection's time goes
// ---------------------------------------------------------------------------------

// CPU time by function, in microseconds per connection: "[k] name" for the kernel's, "[.] name (object)"
// for the process's own.
using TimeByFunction = std::map<std::string, double>;

// `perf record` sampling `pid` (cpu-clock: it needs no hardware counters, which virtual machines often lack)
// while `n` short requests go through `port`, read back with `perf report`.
TimeByFunction sample_connections(const std::string& perf, pid_t pid, std::uint16_t port,
                                  std::uint16_t source, int n, const fs::path& file) {
    namespace base = tolm::base;
    base::ProcessOptions quiet;
    quiet.stdout_mode = base::Output::null;
    quiet.stderr_mode = base::Output::null;
    auto recorder = base::Child::spawn(
        perf,
        {"record", "-q", "-e", "cpu-clock", "-F", "20000", "-p", std::to_string(pid), "-o", file.string()},
        quiet);
    if (!recorder)
        return {};
    std::this_thread::sleep_for(1s);  // attached
    for (int i = 0; i < n; ++i)
        fetch(port, source, kShortBytes);
    std::this_thread::sleep_for(200ms);  // the last connection's close has been handled
    recorder->signal(SIGINT);
    (void)recorder->wait(30s);
    base::ProcessOptions o;
    o.stderr_mode = base::Output::null;
    o.timeout = 120s;
    auto report = base::run(perf,
                            {"report", "-i", file.string(), "--stdio", "--no-children", "--sort", "dso,sym",
                             "-F", "period,dso,sym"},
                            o);
    TimeByFunction by;
    if (!report)
        return by;
    std::istringstream lines(report->stdout_bytes);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        double period_ns = 0;
        std::string object, kind, symbol;
        if (!(fields >> period_ns >> object >> kind))
            continue;
        std::getline(fields >> std::ws, symbol);
        while (!symbol.empty() && symbol.back() == ' ')
            symbol.pop_back();
        const std::string key =
            kind == "[k]" ? "[k] " + symbol
                          : fmt::format("[.] {} ({})", symbol, fs::path(object).filename().string());
        by[key] += period_ns / 1e3 / n;
    }
    return by;
}

// TOLM_BENCH_PROFILE=N: N more short requests through each proxy of the first method, sampled; the
// functions that took the most of a connection's time, side by side.
void BM_ConnectionProfile(benchmark::State& state) {
    const int n = static_cast<int>(env_long("TOLM_BENCH_PROFILE", 0));
    const auto perf = tolm::base::find_program("perf", tolm::base::search_path_from_env());
    if (!perf) {
        state.SkipWithError("perf is not on the path");
        return;
    }
    Rig& r = rig(static_cast<int>(state.range(0)));
    TimeByFunction by[2];
    for (auto _ : state) {
        for (int p : {kStandin, kSsLocal}) {
            for (int i = 0; i < 200; ++i)  // warm-up
                fetch(r.port(p), r.source->port(), kShortBytes);
            by[p] = sample_connections(*perf, r.pids[p], r.port(p), r.source->port(), n,
                                       r.dir.path() / fmt::format("perf-{}.data", p));
        }
    }
    double kernel[2] = {0, 0}, user[2] = {0, 0};
    std::vector<std::pair<double, std::string>> ranked;
    std::map<std::string, bool> seen;
    for (int p : {kStandin, kSsLocal}) {
        for (const auto& [name, us] : by[p]) {
            (name.starts_with("[k]") ? kernel : user)[p] += us;
            if (!seen[name]) {
                seen[name] = true;
                ranked.emplace_back(0, name);
            }
        }
    }
    for (auto& [larger, name] : ranked) {
        larger = std::max(by[kStandin].count(name) != 0 ? by[kStandin].at(name) : 0.0,
                          by[kSsLocal].count(name) != 0 ? by[kSsLocal].at(name) : 0.0);
    }
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    std::string table = fmt::format(
        "{}: where a connection's CPU time goes, {} short requests through each proxy sampled by perf "
        "(cpu-clock), us per connection\n{:<64} {:>10} {:>10}\n",
        r.method, n, "", "stand-in", "ss-local");
    table += fmt::format("{:<64} {:>10.2f} {:>10.2f}\n", "all", kernel[0] + user[0], kernel[1] + user[1]);
    table += fmt::format("{:<64} {:>10.2f} {:>10.2f}\n", "  in the kernel", kernel[0], kernel[1]);
    table += fmt::format("{:<64} {:>10.2f} {:>10.2f}\n", "  in the process", user[0], user[1]);
    // The process's own functions and the kernel's apart, each by the larger of the two proxies' times.
    for (const char* part : {"[.]", "[k]"}) {
        table += part == std::string_view("[.]") ? "in the process:\n" : "in the kernel:\n";
        int shown = 0;
        for (const auto& [larger, name] : ranked) {
            if (!name.starts_with(part) || ++shown > 25)
                continue;
            auto cell = [&](int p) {
                return by[p].count(name) != 0 ? fmt::format("{:.2f}", by[p].at(name)) : std::string("-");
            };
            table +=
                fmt::format("  {:<62} {:>10} {:>10}\n", name.substr(4, 62), cell(kStandin), cell(kSsLocal));
        }
    }
    g_notes.push_back(table);
}

const Figure* find_figure(const std::list<std::pair<std::string, Figure>>& list, const std::string& name) {
    for (const auto& [n, f] : list) {
        if (n == name)
            return &f;
    }
    return nullptr;
}

// Where the stand-in's CPU per connection stays above its goal: by how much, and which share (user space,
// kernel, as sampled) holds the difference to ss-local's.
void print_cpu_excess(const std::list<std::pair<std::string, Figure>>& list) {
    const Figure* cpu = find_figure(list, "proxy CPU per connection");
    const Figure* user = find_figure(list, "  user space (share sampled)");
    const Figure* kernel = find_figure(list, "  kernel (share sampled)");
    if (cpu == nullptr || cpu->ratios.empty() || median(cpu->ratios) <= cpu->goal_ratio)
        return;
    const double over = median(cpu->values[kStandin]) - cpu->goal_ratio * median(cpu->values[kSsLocal]);
    fmt::print("  CPU per connection is {} us above the goal ({}x of ss-local's, goal {}x)", number(over),
               number(median(cpu->ratios)), number(cpu->goal_ratio));
    if (user != nullptr && kernel != nullptr && !user->ratios.empty() && !kernel->ratios.empty()) {
        fmt::print("; against ss-local's: user space {:+.1f} us ({}x), kernel {:+.1f} us ({}x)",
                   median(user->values[kStandin]) - median(user->values[kSsLocal]),
                   number(median(user->ratios)),
                   median(kernel->values[kStandin]) - median(kernel->values[kSsLocal]),
                   number(median(kernel->ratios)));
    }
    fmt::print("\n");
}

bool goal_met(const Figure& f) {
    const double m = median(f.ratios);
    return f.higher_is_better ? m >= f.goal_ratio : m <= f.goal_ratio;
}

// The goals a user feels most, each over every table that measured it: met everywhere, or where (the table,
// the figure when the goal spans several, the median ratio and its range over the rounds) it is missed.
void print_goals() {
    struct Goal {
        const char* title;
        std::vector<std::string> figures;
    };
    std::vector<std::string> kept_after;
    for (std::uint64_t size : kAnswerSizes) {
        if (size <= 64 * kKiB)
            kept_after.push_back(fmt::format("kept: {} after 1 MiB p50", size_name(size)));
    }
    const Goal goals[] = {
        {"CPU per new connection", {"proxy CPU per connection"}},
        {"connections per second", {"connections/s (2,000 x 1 KiB)"}},
        {"a new connection's first answer, p50", {"p50 latency per request"}},
        {"1-64 KiB answers on a kept connection right after 1 MiB, p50", kept_after},
        {"bulk download", {"bulk download"}},
    };
    fmt::print("\ngoals (stand-in/ss-local, median [range] over the rounds of this run)\n");
    for (const Goal& g : goals) {
        std::string goal, missed;
        int measured = 0;
        for (const auto& [table, list] : g_results) {
            for (const std::string& name : g.figures) {
                const Figure* f = find_figure(list, name);
                if (f == nullptr || f->ratios.empty())
                    continue;
                ++measured;
                goal = f->goal;
                if (goal_met(*f))
                    continue;
                missed += fmt::format("\n    {}{}: {}x", table, g.figures.size() > 1 ? ", " + name : "",
                                      spread(f->ratios));
            }
        }
        if (measured == 0)
            continue;
        fmt::print("  {} {}: {}{}\n", g.title, goal, missed.empty() ? "met in every table" : "NOT met in",
                   missed);
    }
}

void print_summary() {
    const Cpus& c = cpus();
    fmt::print(
        "\nstand-in vs ss-local, same ss-server, pinned: proxies on CPU {}, ss-server on CPU {}, "
        "clients and source on CPU {}; {} rounds (bulk and held: {})\n",
        c.proxies, c.server, c.clients, rounds(), paired_rounds());
    for (const auto& [method, list] : g_results) {
        fmt::print("\n{}\n{:<38} {:<26} {:<26} {:<22} {}\n", method, "figure (median [min-max])", "stand-in",
                   "ss-local", "ratio", "goal");
        for (const auto& [name, f] : list) {
            std::string goal = f.goal;
            if (!goal.empty()) {
                // Short of it: by how much the median ratio misses the goal (three places, so that a near
                // miss never reads as 0.00).
                goal += goal_met(f)
                            ? " met"
                            : fmt::format(" NOT met, by {:.3f}x", std::abs(median(f.ratios) - f.goal_ratio));
            }
            std::string label = f.unit.empty() ? name : fmt::format("{} ({})", name, f.unit);
            std::string ratio = f.ratios.empty() || !f.show_ratio ? "-" : spread(f.ratios) + "x";
            fmt::print("{:<38} {:<26} {:<26} {:<22} {}\n", label, spread(f.values[kStandin]),
                       spread(f.values[kSsLocal]), ratio, goal);
        }
        print_cpu_excess(list);
    }
    for (const auto& n : g_notes)
        fmt::print("\n{}", n);
    print_goals();
    fmt::print("\n");
}

}  // namespace

// The methods TOLM_BENCH_METHODS names (all by default), as indexes into kAllMethods.
std::vector<int> chosen_methods() {
    std::vector<int> chosen;
    const char* v = std::getenv("TOLM_BENCH_METHODS");
    const std::string list = v != nullptr ? v : "";
    for (int i = 0; i < kMethodCount; ++i) {
        const std::string m = kAllMethods[i];
        if (list.empty() || ("," + list + ",").find("," + m + ",") != std::string::npos)
            chosen.push_back(i);
    }
    return chosen;
}

void register_benchmarks() {
    const std::vector<int> methods = chosen_methods();
    for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"BM_Bulk", BM_Bulk},
             {"BM_ShortRequests", BM_ShortRequests},
             {"BM_KeptAnswers", BM_KeptAnswers},
             {"BM_PageLoad", BM_PageLoad},
             {"BM_Held500", BM_Held500},
             {"BM_IdleAfterStart", BM_IdleAfterStart},
             {"BM_FreshProcesses", BM_FreshProcesses},
             {"BM_Delay32", BM_Delay32}}) {
        for (int m : methods)
            benchmark::RegisterBenchmark(fmt::format("{}/{}", name, kAllMethods[m]).c_str(), fn)
                ->Args({m, 0})
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    // The direct outbound's request/answer figures depend on no method: once, beside the first method's
    // ss-local.
    for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"BM_KeptAnswers", BM_KeptAnswers}, {"BM_PageLoad", BM_PageLoad}}) {
        if (methods.empty())
            break;
        benchmark::RegisterBenchmark(fmt::format("{}/direct", name).c_str(), fn)
            ->Args({methods[0], 1})
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    if (env_long("TOLM_BENCH_PROFILE", 0) > 0 && !methods.empty())
        benchmark::RegisterBenchmark(fmt::format("BM_ConnectionProfile/{}", kAllMethods[methods[0]]).c_str(),
                                     BM_ConnectionProfile)
            ->Arg(methods[0])
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_benchmarks();
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
