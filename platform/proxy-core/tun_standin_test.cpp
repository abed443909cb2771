// The tun inbound of the `sing-box` program, run inside a network namespace of the test's own with a second
// namespace standing for the internet (testing/remote_network.hpp): TCP through a real ss-server, names
// sniffed from the first bytes, DNS answered from the configuration's servers, other UDP dropped, and the
// core's own traffic kept out of its interface.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "platform/proxy-core/kept_answer_test_support.hpp"
#include "platform/proxy-core/proto/dns_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/private_network.hpp"
#include "testing/remote_network.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxycore {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSingBox = TOLM_SINGBOX_PATH;
// TestResolver::answer writes this address as raw bytes, and the DNS check below compares with the
// same four, so all three change together.
constexpr const char* kTarget = "203.0.113.10";
// Both DNS servers of tun_document live at this address and differ in transport, so the transport
// that TestResolver records tells which of them the core chose.
constexpr const char* kResolver = "198.51.100.53";

// The name of the first question, dotted.
std::string question_name(const std::uint8_t* m, std::size_t n) {
    std::string name;
    // The question starts after the 12-byte header, as labels that each follow their length byte.
    // For target.example the position goes 12, 19, 27 and stops on the zero byte there. Names are
    // taken to be uncompressed.
    for (std::size_t pos = 12; pos < n && m[pos] != 0; pos += 1 + m[pos]) {
        if (!name.empty())
            name += '.';
        // A length byte that points past the end of the message is cut to the bytes present; the
        // step after it then leaves the loop.
        name.append(reinterpret_cast<const char*>(m + pos + 1), std::min<std::size_t>(m[pos], n - pos - 1));
    }
    return name;
}

// A resolver in the remote namespace: every A question is answered with the target's address, over UDP and
// TCP; each question is recorded with the transport it came by.
class TestResolver {
  public:
    // A socket stays in the network namespace it was created in, so only the opening has to happen
    // over there. Both sockets are bound before the thread starts, so a question sent right after
    // construction waits in the queue and is not lost.
    explicit TestResolver(const testing::RemoteNetwork& remote) {
        remote.run_there([&] {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(53);
            inet_pton(AF_INET, kResolver, &addr.sin_addr);
            int one = 1;
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(tcp_, 16) != 0)
                throw std::runtime_error("test resolver: cannot listen");
        });
        thread_ = std::jthread([this] { serve(); });
    }
    // The loop notices stop_ within one poll timeout, 100 ms when idle. The descriptors are closed
    // after the join because serve() uses them until it returns.
    ~TestResolver() {
        stop_ = true;
        thread_.join();
        ::close(udp_);
        ::close(tcp_);
    }
    // Returns a copy made under the lock, since the serving thread may append at the same time.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::vector<std::uint8_t> answer(const std::uint8_t* q, std::size_t n, const char* transport) {
        std::vector<std::uint8_t> a(q, q + n);
        // The type and class are read from the last four bytes, which holds while the question
        // ends the message. An ending of 00 01 00 01 is an A question; 00 1c 00 01 (AAAA) counts
        // as other.
        const bool is_a = n >= 4 && q[n - 4] == 0 && q[n - 3] == 1;
        {
            // The question is recorded before its answer is sent, so whoever has received the
            // answer will find the question in seen().
            std::lock_guard lock(mutex_);
            seen_.push_back(fmt::format("{} {} {}", transport, question_name(q, n), is_a ? "A" : "other"));
        }
        // These flags mark a response with recursion desired and available and no error. The id in
        // the first two bytes stays as the query had it, which lets the asker match the two.
        a[2] = 0x81;
        a[3] = 0x80;
        if (is_a) {
            // Low byte of the answer count. For other types the query's own count stays, so the
            // reply is a success without records.
            a[7] = 1;
            // One record: a pointer to offset 12, where the question's name stands, then type A,
            // class IN, a TTL of 60 seconds, a length of 4 and the address.
            a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 10});
        }
        return a;
    }
    // One thread serves both transports in turn, which is why a single buffer is enough. The poll
    // timeout bounds how long an idle loop takes to see stop_.
    void serve() {
        std::uint8_t buf[1500];
        while (!stop_) {
            pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Anything shorter than a DNS header is ignored; answer() writes into header bytes
                // and needs them present.
                if (n >= 12) {
                    auto a = answer(buf, static_cast<std::size_t>(n), "udp");
                    ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
            if (fds[1].revents & POLLIN) {
                int c = ::accept(tcp_, nullptr, nullptr);
                std::uint8_t len[2];
                if (c >= 0 && ::recv(c, len, 2, MSG_WAITALL) == 2) {
                    // DNS over TCP puts a two-byte big-endian length before each message: 00 20
                    // means 32 bytes follow. A message larger than the buffer gets no answer, and
                    // each connection carries one question before it is closed.
                    std::size_t n = (std::size_t{len[0]} << 8) | len[1];
                    if (n <= sizeof buf && ::recv(c, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n)) {
                        auto a = answer(buf, n, "tcp");
                        std::uint8_t head[2] = {static_cast<std::uint8_t>(a.size() >> 8),
                                                static_cast<std::uint8_t>(a.size())};
                        ::send(c, head, 2, MSG_NOSIGNAL);
                        ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
                    }
                }
                if (c >= 0)
                    ::close(c);
            }
        }
    }

    int udp_ = -1;
    int tcp_ = -1;
    std::atomic<bool> stop_{false};
    // Assigned at the end of the constructor, when the members declared below it exist. Those are
    // also destroyed before it, so the destructor joins explicitly and does not leave that to the
    // jthread.
    std::jthread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Sends a UDP query to address:53 from here and waits a moment for the answer.
std::optional<std::vector<std::uint8_t>> ask(const char* address, const std::vector<std::uint8_t>& query) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, address, &to.sin_addr);
    // Without a receive timeout a dropped query would block the test for good; with it, recv fails
    // after three seconds and the caller gets nullopt.
    timeval wait{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t buf[1500];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    return std::vector<std::uint8_t>(buf, buf + n);
}

// The 60 seconds lie above curl's own limit of 30, so a stalled transfer ends with curl's error
// message and not with a killed process.
base::ProcessOptions tools() {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    o.timeout = 60s;
    return o;
}

// curl without any proxy, straight at the address: only the routing table sends it into the interface.
base::ProcessOutput curl(const std::string& url, const std::string& out_file,
                         std::vector<std::string> extra = {}) {
    // With -f an HTTP error status also fails the run, and --noproxy "*" overrides proxy settings
    // from the environment.
    std::vector<std::string> args = {"-sS", "--noproxy", "*", "--max-time", "30", "-f", "-o", out_file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return base::run("curl", args, tools()).value();
}

// With -o each interface takes one line, with its name followed by a colon, which is what the
// tests search for.
std::string interfaces() {
    return base::run("ip", {"-o", "link"}, tools()).value().stdout_bytes;
}

std::string routes() {
    return base::run("ip", {"route"}, tools()).value().stdout_bytes;
}

// The sniff rule has to come first, since the rules after it match on the protocol or name it
// finds. What no rule takes goes to the node. Names under via-node.example are resolved over TCP
// through the node, others over plain UDP. The API port doubles as the sign that the core is up.
json tun_document(std::uint16_t api, const testing::SsServer& node) {
    // The JSON library turns a braced list into an object when every element is a pair that starts
    // with a string, and into an array otherwise. Lists of inbounds, outbounds, servers and rules
    // therefore need their extra layer of braces.
    return {
        {"log", {{"level", "debug"}, {"timestamp", true}}},
        {"inbounds",
         {{{"type", "tun"},
           {"tag", "tun-in"},
           {"address", {"172.19.0.1/30"}},
           {"auto_route", true},
           {"mtu", 9000},
           {"stack", "gvisor"},
           {"dns_mode", "hijack"},
           {"route_exclude_address",
            {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
             "100.64.0.0/10", "198.18.0.0/15", "224.0.0.0/4", "255.255.255.255/32", "fc00::/7",
             "fe80::/10"}}}}},
        {"outbounds",
         {{{"type", "shadowsocks"},
           {"tag", "node-1"},
           {"server", node.host()},
           {"server_port", node.port()},
           {"method", node.method()},
           {"password", node.password()}},
          {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}, {"default", "node-1"}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"dns",
         {{"servers",
           {{{"type", "udp"}, {"tag", "dns-local-1"}, {"server", kResolver}},
            {{"type", "tcp"}, {"tag", "dns-remote-1"}, {"server", kResolver}, {"detour", "proxy"}}}},
          {"rules", {{{"domain_suffix", {"via-node.example"}}, {"server", "dns-remote-1"}}}},
          {"final", "dns-local-1"},
          {"strategy", "ipv4_only"}}},
        {"route",
         {{"rules",
           {{{"action", "sniff"}, {"sniffer", {"http", "tls", "quic", "dns"}}, {"timeout", "300ms"}},
            {{"action", "hijack-dns"}, {"protocol", "dns"}},
            {{"domain", {"blocked.example"}}, {"action", "reject"}},
            {{"domain_suffix", {"direct.example"}}, {"outbound", "direct"}},
            {{"action", "reject"}, {"protocol", "quic"}}}},
          {"final", "proxy"},
          {"auto_detect_interface", true},
          {"default_domain_resolver", "dns-local-1"}}},
        {"experimental",
         {{"clash_api", {{"external_controller", fmt::format("127.0.0.1:{}", api)}, {"secret", "t0p"}}}}}};
}

// Runs the core on a configuration in a directory of its own, with both output streams in one log
// that failing checks print.
class TunCore {
  public:
    explicit TunCore(const json& doc) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the core is started on it.
        std::ofstream(dir_.path() / "config.json") << doc.dump(2);
        base::ProcessOptions o;
        o.stdout_mode = base::Output::file;
        o.stderr_mode = base::Output::file;
        o.stdout_path = (dir_.path() / "core.log").string();
        o.stderr_path = o.stdout_path;
        child_ = std::move(
            base::Child::spawn(kSingBox, {"run", "-c", (dir_.path() / "config.json").string()}, o).value());
    }
    base::Child& child() { return child_; }
    // Reads the file afresh on each call, so it shows what the core has written so far; an
    // unreadable file gives an empty string.
    std::string log() const { return base::read_file(dir_.path() / "core.log").value_or(""); }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    // Declared before child_ and so destroyed after it: the configuration and log outlast the
    // process handle.
    testing::TempDir dir_;
    base::Child child_;
};

// Checks every 50 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(StandinTun, CarriesTcpThroughTheNodeRoutesBySniffedNamesAndAnswersDns) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    // Declared before the servers that live on it, so that it is destroyed after them.
    testing::RemoteNetwork remote;
    remote.add_address(std::string(kTarget) + "/32");
    remote.add_address(std::string(kResolver) + "/32");
    std::unique_ptr<testing::BulkHttpServer> web;
    remote.run_there([&] { web = std::make_unique<testing::BulkHttpServer>(kTarget, 8080); });
    TestResolver resolver(remote);
    // The node sends without Nagle's algorithm, so that a wait of an answer on a kept connection is the
    // core's own.
    testing::SsServer node("chacha20-ietf-poly1305", "tun-pass", true, testing::RemoteNetwork::kHereInterface,
                           "127.0.0.1", true);
    const std::uint16_t api = testing::free_port();
    TunCore core(tun_document(api, node));
    // The interface and its routes are looked at only once the API port accepts connections;
    // earlier they might not be there yet.
    ASSERT_TRUE(testing::wait_until_listening(api, 15s)) << core.log();
    EXPECT_TRUE(contains(interfaces(), "utun0:")) << interfaces();
    EXPECT_TRUE(contains(routes(), "1.0.0.0/8 dev utun0")) << routes();
    EXPECT_FALSE(contains(routes(), "10.0.0.0/8 dev utun0"));

    // TCP: the bytes arrive whole, through the node.
    constexpr std::size_t kSize = 8 * 1024 * 1024 + 5;
    const auto body = core.dir() / "body";
    auto fetched = curl(fmt::format("http://{}:8080/bytes/{}", kTarget, kSize), body.string());
    ASSERT_TRUE(fetched.status.success()) << fetched.stderr_bytes << core.log();
    const std::string got = base::read_file(body).value();
    ASSERT_EQ(got.size(), kSize);
    // Stops at the first wrong byte and reports once, in place of an assertion for each of eight
    // million bytes.
    bool same = true;
    for (std::size_t i = 0; i < got.size() && same; ++i)
        same = got[i] == testing::generated_byte(i);
    EXPECT_TRUE(same);
    // The right bytes would also arrive by a direct route, so the node's log has to show the
    // connection. Another process writes that log, hence the wait.
    EXPECT_TRUE(
        wait_for([&] { return contains(node.log(), fmt::format("connect to {}:8080", kTarget)); }, 5s))
        << node.log();

    // A sniffed name routes: rejected, or sent direct out of veth0 (bound there, it never comes back in).
    const std::size_t before = web->requests();
    auto blocked =
        curl(fmt::format("http://{}:8080/bytes/10", kTarget), body.string(), {"-H", "Host: blocked.example"});
    EXPECT_FALSE(blocked.status.success());
    auto direct = curl(fmt::format("http://{}:8080/bytes/10", kTarget), body.string(),
                       {"-H", "Host: www.direct.example"});
    EXPECT_TRUE(direct.status.success()) << direct.stderr_bytes << core.log();
    EXPECT_EQ(web->requests(), before + 1);
    EXPECT_TRUE(contains(core.log(), "connection to www.direct.example:8080 via outbound/direct[direct]"))
        << core.log();

    // Answers in two steps over one kept connection, through the node and direct (a sniffed name): every byte
    // of a step reaches the client while the server waits for its word, and none of the core's sockets of
    // the connection is left to hold bytes back.
    std::uint16_t two_step_port = 0;
    int two_step_socket = -1;
    remote.run_there([&] { two_step_socket = two_step_listener(kTarget, two_step_port); });
    TwoStepServer two_steps(two_step_socket, two_step_answers());
    // Each pair holds the Host to send and the peer the core should dial for it. The bare address
    // matches no domain rule and ends at the node; the name matches the direct rule and ends at
    // the target itself.
    for (const auto& way :
         {std::pair<std::string, std::string>{kTarget, fmt::format("127.0.0.1:{}", node.port())},
          {"www.direct.example", fmt::format("{}:{}", kTarget, two_step_port)}}) {
        const std::string& host = way.first;
        const std::string& upstream = way.second;
        SCOPED_TRACE(host);
        const base::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(two_step_port);
        inet_pton(AF_INET, kTarget, &to.sin_addr);
        ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << core.log();
        const std::string word = fmt::format("GET /next HTTP/1.1\r\nHost: {}\r\n\r\n", host);
        // An empty result means success. The predicate selects the core's sockets on both sides of
        // the relay: the one facing the client and the one facing the upstream of this round.
        EXPECT_EQ(two_step_exchange(c.get(), *core.child().pid(), two_step_answers(), word, word,
                                    [&](const HeldSocket& s) {
                                        // The interface's own address is the listener's, where the
                                        // client's connection comes in.
                                        return s.local.starts_with("172.19.0.1:") || s.peer == upstream;
                                    }),
                  "")
            << core.log();
    }

    // DNS to any address is answered from the configured servers; AAAA is refused under ipv4_only.
    auto a = ask("203.0.113.53", proto::dns::test_query(0x1234, "target.example", 1));
    ASSERT_TRUE(a);
    ASSERT_GE(a->size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(a->end() - 4, a->end()),
              (std::vector<std::uint8_t>{203, 0, 113, 10}));
    EXPECT_EQ((*a)[0], 0x12);
    auto aaaa = ask("203.0.113.53", proto::dns::test_query(0x2345, "target.example", 28));
    ASSERT_TRUE(aaaa);
    // The low four bits are the response code. Zero together with no answer records means the name
    // is fine but has no such address, which differs from a failed lookup.
    EXPECT_EQ((*aaaa)[3] & 0x0f, 0);
    EXPECT_EQ((*aaaa)[7], 0) << "no answer records";
    // The suffix selects dns-remote-1, so the question should reach the resolver over TCP and
    // appear in the node's log as a connection to port 53.
    auto detoured = ask("203.0.113.53", proto::dns::test_query(0x3456, "x.via-node.example", 1));
    ASSERT_TRUE(detoured);
    EXPECT_EQ((*detoured)[7], 1);
    EXPECT_EQ(resolver.seen(),
              (std::vector<std::string>{"udp target.example A", "tcp x.via-node.example A"}));
    EXPECT_TRUE(contains(node.log(), fmt::format("connect to {}:53", kResolver))) << node.log();

    // Other UDP goes nowhere.
    int sink = -1;
    remote.run_there([&] {
        sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(9999);
        inet_pton(AF_INET, kTarget, &addr.sin_addr);
        ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    });
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9999);
        inet_pton(AF_INET, kTarget, &to.sin_addr);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        pollfd p{sink, POLLIN, 0};
        // Zero means half a second passed without a datagram; the sink is bound before the send,
        // so an arrival could not be missed.
        EXPECT_EQ(::poll(&p, 1, 500), 0);
        ::close(sink);
    }

    // Stopped, the core takes its interface and every route through it along.
    core.child().signal(SIGTERM);
    // Cleanup is checked only after the process has exited, since until then the interface may
    // rightly still exist.
    auto exited = core.child().wait(10s);
    ASSERT_TRUE(exited) << core.log();
    EXPECT_TRUE(exited->success());
    EXPECT_FALSE(contains(interfaces(), "utun0"));
    EXPECT_FALSE(contains(routes(), "utun"));
}

TEST(StandinTun, TakesTheNameGivenAndNeedsAnIpv4Address) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    // Only fills in the node's part of the document; no traffic is sent through it in this test.
    testing::SsServer node;
    const std::uint16_t api = testing::free_port();
    json doc = tun_document(api, node);
    doc["inbounds"][0]["interface_name"] = "tolm-tun";
    doc["inbounds"][0]["auto_route"] = false;
    auto path = std::filesystem::path(testing::TempDir().path());
    {
        // The inner scope ends this core before the next one is built from the same API port and
        // interface name.
        TunCore core(doc);
        ASSERT_TRUE(testing::wait_until_listening(api, 15s)) << core.log();
        EXPECT_TRUE(contains(interfaces(), "tolm-tun:")) << interfaces();
        EXPECT_FALSE(contains(routes(), "128.0.0.0/1")) << "no routes without auto_route";
    }
    doc["inbounds"][0]["address"] = {"fdfe:dcba:9876::1/126"};
    TunCore v6_only(doc);
    // No signal is sent: the core has to give up by itself, with status 1 and the reason in its
    // log.
    auto exited = v6_only.child().wait(10s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 1);
    EXPECT_TRUE(
        contains(v6_only.log(), "start inbound/tun[tun-in]: configure tun interface: missing IPv4 address"))
        << v6_only.log();
}

}  // namespace
}  // namespace tolm::proxycore
