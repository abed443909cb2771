// The command runner against real processes, the networksetup, scutil, dscacheutil and killall stand-ins,
// and the readers of their output.
#include "tun/netcfg/netcfg.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/network_standins.hpp"
#include "testing/private_network.hpp"
#include "tun/identity/identity_test_support.hpp"

namespace tolm::tun::netcfg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

nlohmann::json proxy(bool enabled, const std::string& server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

TEST(NetcfgRunner, OutputOnlyOnSuccessAndTheFailureTexts) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::chrono::milliseconds limit;
        std::optional<std::string> out;  // nothing: a failure
        std::string error_start;
    };
    // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The
    // "exit 3" case prints to both streams first, yet its message carries only the status.
    for (const Case& c : std::vector<Case>{
             {"/bin/sh", {"-c", "printf 'a\\nb'"}, 2s, "a\nb", ""},
             {"/bin/true", {}, 2s, "", ""},
             {"/bin/sh", {"-c", "printf '\\377ok'"}, 2s, "\xEF\xBF\xBDok", ""},
             {"/bin/sh",
              {"-c", "echo out; echo err >&2; exit 3"},
              2s,
              std::nullopt,
              "/bin/sh 返回 exit status: 3"},
             {"/bin/sh", {"-c", "kill -9 $$"}, 2s, std::nullopt, "/bin/sh 返回 signal: 9"},
             {"/nowhere/tolm-no-such-tool", {}, 2s, std::nullopt, "执行 /nowhere/tolm-no-such-tool 失败："},
             {"/bin/sleep", {"30"}, 300ms, std::nullopt, "/bin/sleep 超时（300ms）已终止"},
         }) {
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
        const auto started = Clock::now();
        auto r = run_with_timeout(c.program, c.args, c.limit);
        // A loose bound for slow machines that still catches a missed kill: "sleep 30" would run
        // well past it.
        EXPECT_LT(Clock::now() - started, 10s);
        if (c.out) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        }
    }
}

TEST(NetcfgRunner, ATimedOutCommandTakesItsChildrenAlong) {
    testing::TempDir dir;
    const auto marker = dir.path() / "late";
    // The background subshell would create the marker after one second. "wait" keeps the outer
    // shell alive, so the run ends by its limit and not by itself.
    auto r = run_with_timeout("/bin/sh", {"-c", "(sleep 1; touch " + marker.string() + ") & wait"}, 200ms);
    ASSERT_FALSE(r);
    // The limit plus this pause comes to about 1.7 seconds, past the moment when a surviving
    // subshell would have touched the file.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(NetcfgReaders, ProxySettingLines) {
    struct Case {
        const char* text;
        ProxyEntry entry;
    };
    // The cases cover a value that is more than "yes", a port with a plus sign, one beyond 16 bits
    // (70000), one with a trailing letter, and repeated servers: an empty repeat keeps "a", while
    // a non-empty one replaces "b" with "c".
    for (const Case& c : std::vector<Case>{
             {"Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n", {}},
             {"Enabled: YES\nServer: 127.0.0.1\nPort: 7890\n", {true, "127.0.0.1", 7890}},
             {"Enabled: yes please\nServer: proxy\nPort: +8080\n", {false, "proxy", 8080}},
             {"Enabled: Yes\nServer: a\nServer: \nPort: 70000\n", {true, "a", std::nullopt}},
             {"  Enabled:  yes \r\n Port: 12x\nServer: b\nServer: c\n", {true, "c", std::nullopt}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(macos::parse_setting(c.text), c.entry);
    }
    // The heading, the starred service and the blank line drop out; the last name loses its
    // surrounding spaces but keeps the one inside.
    EXPECT_EQ(macos::parse_service_list("An asterisk (*) denotes that a network service is disabled.\n"
                                        "Wi-Fi\n*Bluetooth PAN\n\n  Thunderbolt Bridge  \n"),
              (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
    // A missing server stays in the object as null, so the three keys are present whatever the
    // entry holds.
    EXPECT_EQ(to_json(ProxyEntry{true, std::nullopt, 7890}).dump(),
              R"({"enabled":true,"port":7890,"server":null})");
}

TEST(NetcfgReaders, DnsServersOnceEachAsPrinted) {
    const std::string text =
        "DNS configuration\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n  nameserver[1] : fe80::1%en0\n"
        "  nameserver[2]:\n  nameserver[3] 10.0.0.1\nresolver #2\n  nameserver[0] : 192.168.1.1\n"
        "  nameserver[1] : 8.8.8.8\n";
    EXPECT_EQ(parse_dns_servers(text), (std::vector<std::string>{"192.168.1.1", "fe80::1%en0", "8.8.8.8"}));
    EXPECT_TRUE(parse_dns_servers("DNS configuration\n\nNo DNS configuration available\n").empty());
}

TEST(NetcfgReaders, LocalDnsServers) {
    identity::install_for_tests();
    for (const char* local : {"127.0.0.53", "::1", "172.19.0.2", "198.19.255.255", "127.255.0.1"})
        EXPECT_TRUE(is_local_dns(local)) << local;
    for (const char* other : {"fe80::1", "8.8.8.8", "172.19.0.4", "198.20.0.1", "localhost", "", "::2"})
        EXPECT_FALSE(is_local_dns(other)) << other;
}

TEST(NetcfgReaders, CidrTexts) {
    using cidr::Ipv4Prefix;
    struct Case {
        const char* text;
        std::optional<Ipv4Prefix> prefix;
    };
    for (const Case& c : std::vector<Case>{
             {"10.0.0.0/8", Ipv4Prefix{0x0A000000u, 8}},
             {"1.2.3.4", Ipv4Prefix{0x01020304u, 32}},
             {"10.0.0.0/+8", Ipv4Prefix{0x0A000000u, 8}},
             {" 10.1.2.3 / 8 ", Ipv4Prefix{0x0A010203u, 8}},
             {"0.0.0.0/0", Ipv4Prefix{0, 0}},
             {"10.0.0.0/33", std::nullopt},
             {"10.0.0.0/-1", std::nullopt},
             {"10.0.0.0/", std::nullopt},
             {"fe80::/10", std::nullopt},
             {"gateway", std::nullopt},
             {"10.0.0/8", std::nullopt},
         }) {
        EXPECT_EQ(cidr::parse(c.text), c.prefix) << c.text;
    }
    // 0xAC130001 is 172.19.0.1. Under /30 the last two bits are free, so .3 shares its block with
    // .1, while .4 starts the next.
    EXPECT_TRUE(cidr::contains({0xAC130001u, 30}, 0xAC130003u));
    EXPECT_FALSE(cidr::contains({0xAC130001u, 30}, 0xAC130004u));
    // Length 0 accepts an address that has no leading octet in common with the prefix.
    EXPECT_TRUE(cidr::contains({0x01020304u, 0}, 0xFFFFFFFFu));
}

TEST(NetcfgStandins, ProxyEntriesOnTheLocalPortAreSwitchedOff) {
    testing::NetworkStandins standins({"Wi-Fi", "Ethernet", "USB"});
    auto s = standins.networksetup().state();
    // Wi-Fi: web and SOCKS on the port (two setters, listed once); secure web on another port.
    s["services"][0]["http"] = proxy(true, "127.0.0.1", 7890);
    // The host is local but the port differs by one, so this entry must survive.
    s["services"][0]["https"] = proxy(true, "localhost", 7891);
    s["services"][0]["socks"] = proxy(true, "localhost", 7890);
    // Ethernet: disabled entry on the port, IPv6 loopback on the port, a company proxy.
    s["services"][1]["http"] = proxy(false, "127.0.0.1", 7890);
    s["services"][1]["https"] = proxy(true, "::1", 7890);
    s["services"][1]["socks"] = proxy(true, "10.0.0.1", 7890);
    standins.networksetup().write_state(s);

    auto changed = disable_proxy_for_port(7890);
    ASSERT_TRUE(changed) << changed.error();
    // Two of its settings were switched off, yet the service appears once.
    EXPECT_EQ(*changed, std::vector<std::string>{"Wi-Fi"});
    const auto after = standins.networksetup().state()["services"];
    EXPECT_FALSE(after[0]["http"]["enabled"]);
    EXPECT_TRUE(after[0]["https"]["enabled"]);
    EXPECT_FALSE(after[0]["socks"]["enabled"]);
    // Compares the whole service with what was written, so a change to any of its three settings
    // would show.
    EXPECT_EQ(after[1], s["services"][1]);

    // A setter that fails stops the walk with its message.
    s = standins.networksetup().state();
    // The entries matching on Wi-Fi are already off, so this one, on the last service, is the only
    // one left that reaches a setter, and it needs the verb that is made to fail.
    s["services"][2]["https"] = proxy(true, "127.0.0.1", 7890);
    standins.networksetup().write_state(s);
    standins.add_fault("networksetup", {{"verb", "-setsecurewebproxystate"}, {"action", "fail"}});
    auto failed = disable_proxy_for_port(7890);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "/usr/sbin/networksetup 返回 exit status: 1");
}

TEST(NetcfgStandins, FlushDependsOnTheCacheFlushOnly) {
    testing::NetworkStandins standins;
    EXPECT_TRUE(flush_dns());
    // This failure must not show in the result, because flush_dns ignores how the signal to
    // mDNSResponder ends.
    standins.add_fault("killall", {{"action", "fail"}, {"exit_code", 1}});
    EXPECT_TRUE(flush_dns());
    standins.add_fault("dscacheutil", {{"verb", "-flushcache"}, {"action", "fail"}, {"times", 1}});
    auto failed = flush_dns();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "/usr/bin/dscacheutil 返回 exit status: 1");
    // A hanging flush is cut by kCommandLimit, 2000 ms, which the message renders as "2s".
    standins.add_fault("dscacheutil", {{"verb", "-flushcache"}, {"action", "hang"}});
    const auto started = Clock::now();
    failed = flush_dns();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "/usr/bin/dscacheutil 超时（2s）已终止");
    EXPECT_LT(Clock::now() - started, 20s);
}

TEST(NetcfgStandins, DnsServersInUseAndTheLocalOnes) {
    identity::install_for_tests();
    testing::NetworkStandins standins;
    standins.write_state("scutil",
                         {{"system", false},
                          {"services",
                           {{{"id", "S1"},
                             {"name", "Ethernet"},
                             {"interface", "en9"},
                             {"dns", {{"ServerAddresses", {"127.0.0.1", "1.1.1.1", "172.19.0.2"}}}}}}}});
    standins.add_route_row({{"destination", "default"}, {"gateway", "192.0.2.1"}, {"netif", "en9"}});
    auto servers = dns_servers();
    ASSERT_TRUE(servers) << servers.error();
    EXPECT_EQ(*servers, (std::vector<std::string>{"127.0.0.1", "1.1.1.1", "172.19.0.2"}));
    auto local = suspicious_dns_servers();
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (std::vector<std::string>{"127.0.0.1", "172.19.0.2"}));

    standins.add_fault("scutil", {{"verb", "--dns"}, {"action", "fail"}, {"exit_code", 2}});
    auto failed = suspicious_dns_servers();
    ASSERT_FALSE(failed);
    // The message comes from the runner and passes unchanged through dns_servers and
    // suspicious_dns_servers.
    EXPECT_EQ(failed.error(), "/usr/sbin/scutil 返回 exit status: 2");
}

TEST(NetcfgProbe, AHangingResolverReadsAsFalseAtTheLimit) {
    // Outside a private network the test only hands over to the helper and returns; the socket
    // steps below run where inside_private_network() holds.
    if (!testing::inside_private_network()) {
        testing::PrivateNetworkOptions o;
        o.resolv_conf = "nameserver 127.0.0.54\noptions timeout:5 attempts:1\n";
        testing::run_inside_private_network(o);
        return;
    }
    // Something listens where the resolver asks, and never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(0x7F000036);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // A name that does resolve shows that the false result below is not the probe's answer to
    // everything.
    EXPECT_TRUE(dns_resolvable_within(20s, "localhost"));
    const auto started = Clock::now();
    // 400 ms is far below the resolver's own timeout, so the answer must come from the wait in
    // resolve_within. Its detached thread may still be waiting for the silent server when this
    // returns.
    EXPECT_FALSE(dns_resolvable_within(400ms, "probe.example"));
    const auto took = Clock::now() - started;
    // Cut at its own limit, not at the resolver's five seconds.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 4s);
    ::close(silent);
}

}  // namespace
}  // namespace tolm::tun::netcfg
