// The reachability probe against loopback: the real ping tool, a listening and a closed port, a missing
// tool, and (re-run under `unshare --net`) a network namespace with nothing in it.
#include "src/probe/reachability.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.hpp"

namespace tolm::probe {
namespace {

// In the cases, "12 MS" shows that letter case does not matter, "time= ms" has no digits before
// the unit, and "1.2.3" is not one number. In the full output four lines hold "ms", but the "hlim"
// line and the summary have no "ttl", so only 10 and 20 remain; the summary alone would have
// parsed as 5.
TEST(Reachability, ReplyLinesAndTheirTimes) {
    struct Case {
        std::string line;
        std::optional<double> ms;
    };
    for (const Case& c : std::vector<Case>{
             {"64 bytes from 192.0.2.7: icmp_seq=1 ttl=56 time=10.123 ms", 10.123},
             {"64 bytes from ::1: icmp_seq=1 ttl=64 time=0.05 ms", 0.05},
             {"64 bytes from x: icmp_seq=1 ttl=64 time=12 MS", 12.0},
             {"64 bytes from x: icmp_seq=1 ttl=64 time= ms", std::nullopt},
             {"no time here", std::nullopt},
             {"64 bytes: ttl=1 time=1.2.3 ms", std::nullopt},
         })
        EXPECT_EQ(parse_rtt_ms(c.line), c.ms) << c.line;
    const std::string output =
        "PING 192.0.2.7 (192.0.2.7) 56(84) bytes of data.\n"
        "64 bytes from 192.0.2.7: icmp_seq=1 ttl=56 time=10 ms\n"
        "64 bytes from 192.0.2.7: icmp_seq=2 hlim=56 time=30 ms\n"
        "64 bytes from 192.0.2.7: icmp_seq=3 ttl=56 time=20 ms\n"
        "rtt min/avg/max/mdev = 10.0/15.0/20.0/5.0 ms\n";
    EXPECT_EQ(parse_rtt_samples(output), (std::vector<double>{10, 20}));
}

// Needs an installed ping and a loopback interface that answers on IPv6 as well as IPv4.
TEST(Reachability, LoopbackAnswersOnBothFamilies) {
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        const IcmpReachability icmp = probe_icmp(ip);
        EXPECT_TRUE(icmp.ok) << ip;
        EXPECT_TRUE(icmp.rtt_ms.has_value()) << ip;
        EXPECT_EQ(icmp.loss, 0.0f) << ip;
        EXPECT_EQ(icmp.error, std::nullopt) << ip;
    }
    // An open port, then the same port closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads back
    // which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No accept is needed: the kernel completes the handshake for a listening socket, and that is
    // all probe_tcp waits for.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    const TcpReachability open = probe_tcp("127.0.0.1", port);
    EXPECT_TRUE(open.ok);
    EXPECT_TRUE(open.ms.has_value());
    EXPECT_EQ(open.error, std::nullopt);
    ::close(fd);
    // With the listener gone, loopback rejects the connection at once, which gives "refused" and
    // not a timeout.
    const TcpReachability closed = probe_tcp("127.0.0.1", port);
    EXPECT_EQ(closed.ok, false);
    EXPECT_EQ(closed.ms, std::nullopt);
    EXPECT_EQ(closed.error, std::optional<std::string>("refused"));

    // Two of three replies: (3 - 2) / 3 * 100 in 32-bit floats.
    const float loss = static_cast<float>(1) / 3.0f * 100.0f;
    // Reuses the closed result, so one string shows a float in its short form and empty optionals
    // as null.
    EXPECT_EQ(
        report_json(IcmpReachability{true, 3, loss, std::nullopt}, closed),
        R"({"icmp":{"ok":true,"rtt_ms":3,"loss":33.333336,"error":null},"tcp":{"ok":false,"ms":null,"error":"refused"}})");
}

// The only search directory does not exist, so the tool cannot be found whatever the machine has
// installed.
TEST(Reachability, AMissingToolIsASpawnFailure) {
    const IcmpReachability icmp = probe_icmp("127.0.0.1", PingTool{"no-such-ping", {"/nonexistent"}});
    EXPECT_EQ(icmp.ok, false);
    EXPECT_EQ(icmp.rtt_ms, std::nullopt);
    EXPECT_EQ(icmp.loss, 100.0f);
    EXPECT_EQ(icmp.error, std::optional<std::string>("spawn_failed"));
}

// Runs inside an empty network namespace (see below).
TEST(Reachability, DISABLED_InAnEmptyNamespace) {
    // The namespace has no route to the address, so connect fails immediately instead of waiting
    // out the five-second default.
    EXPECT_EQ(probe_tcp("192.0.2.7", 443).error, std::optional<std::string>("unreachable"));
    // Only ok and loss are checked: they are the same whether ping ran and failed or could not be
    // run.
    const IcmpReachability icmp = probe_icmp("192.0.2.7");
    EXPECT_FALSE(icmp.ok);
    EXPECT_EQ(icmp.loss, 100.0f);
}

TEST(Reachability, AnEmptyNetworkNamespaceIsUnreachable) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = std::chrono::seconds(60);
    // A trial run first: creating a namespace can be forbidden to this user, or unshare can be
    // absent, and then the test is skipped, not failed.
    auto probe = base::run("unshare", {"--net", "true"}, o);
    if (!probe || !probe->status.success())
        GTEST_SKIP() << "no network namespaces here";
    // The link is resolved in this process because inside the child "/proc/self/exe" would name
    // unshare itself.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The disabled test runs only with the extra flag. The filter names that one test, so the
    // child does not reach this test and start itself again. Its exit status carries the result
    // back, and its output is shown on failure.
    auto ran = base::run("unshare",
                         {"--net", self, "--gtest_also_run_disabled_tests",
                          "--gtest_filter=Reachability.DISABLED_InAnEmptyNamespace"},
                         o);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes;
}

}  // namespace
}  // namespace tolm::probe
