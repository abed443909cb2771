// The snapshot's readers over macOS's and Linux's tool output, its JSON form, and its loopback listeners
// read by a user who cannot see another user's sockets through lsof.
#include "tun/netcfg/snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "testing/ports.hpp"
#include "testing/private_network.hpp"
#include "testing/temp_home.hpp"

namespace tolm::tun::netcfg {
namespace {

TEST(NetcfgSnapshot, InterfacesOfMacosAndLinuxIfconfig) {
    const std::string mac =
        "\tinet 10.9.9.9 netmask 0xff000000\n"
        "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
        "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
        "\tinet 127.0.0.1 netmask 0xff000000\n"
        "\tinet6 ::1 prefixlen 128\n"
        "utun3: flags=8050<POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
        "\tinet6 fe80::1%utun3 prefixlen 64 scopeid 0x11\n"
        "\tinet\n";
    EXPECT_EQ(parse_interfaces(mac), (std::vector<InterfaceInfo>{{"lo0", {"127.0.0.1", "::1"}, true},
                                                                 {"utun3", {"fe80::1%utun3"}, false}}));
    const std::string linux =
        "en0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\r\n"
        "        inet 192.0.2.23  netmask 255.255.255.0  broadcast 0.0.0.0\r\n"
        "        ether 5a:9b:bc:3b:8b:cb  txqueuelen 1000  (Ethernet)\n"
        "\n"
        "utun7: flags=4241<UP,POINTOPOINT,NOARP,MULTICAST>  mtu 1500\n";
    EXPECT_EQ(parse_interfaces(linux),
              (std::vector<InterfaceInfo>{{"en0", {"192.0.2.23"}, true}, {"utun7", {}, true}}));
}

TEST(NetcfgSnapshot, DefaultRouteLines) {
    EXPECT_EQ(parse_default_route("   route to: default\ndestination: default\n    gateway: 192.0.2.1\n"
                                  "  interface: en0\n  interface: en1\n"),
              (RouteInfo{"en1", "192.0.2.1"}));
    EXPECT_EQ(parse_default_route("  interface:\n"), (RouteInfo{"", std::nullopt}));
    EXPECT_EQ(parse_default_route(""), RouteInfo{});
}

TEST(NetcfgSnapshot, LoopbackListeners) {
    const std::string lsof =
        "p1\nn127.0.0.1:5000\n"  // before any command line: no process
        "p2\ncsing-box\nf7\nn127.0.0.1:7890\nn*:22\nn[::1]:7890\nn[::1]:+7891\n"
        "clocald\nn192.168.1.2:80\nnlocalhost:x\nnlocalhost:9000\nc\nn127.0.0.1:9001\n";
    EXPECT_EQ(parse_lsof_listeners(lsof), (std::vector<ListenerInfo>{{5000, true, std::nullopt},
                                                                     {7890, true, "sing-box"},
                                                                     {7891, true, "sing-box"},
                                                                     {9000, true, "locald"},
                                                                     {9001, true, ""}}));
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue\n"
        "   0: 0100007F:1ED2 00000000:0000 0A 00000000:00000000\n"
        "   1: 00000000:0016 00000000:0000 0A 00000000:00000000\n"
        "   2: 0100007F:0050 0100007F:9C40 01 00000000:00000000\n"
        "   3: 0200007F:0051 00000000:0000 0A 00000000:00000000\n";
    EXPECT_EQ(parse_proc_listeners(tcp), std::vector<std::uint16_t>{7890});
    EXPECT_EQ(parse_proc_listeners("   0: 00000000000000000000000001000000:1F90 "
                                   "00000000000000000000000000000000:0000 0A 0\n"),
              std::vector<std::uint16_t>{8080});

    std::vector<std::uint16_t> sixty;
    for (std::uint16_t p = 2060; p > 2000; --p)
        sixty.push_back(p);
    auto merged = merge_listeners({{7890, true, "sing-box"}, {2059, true, "x"}}, sixty);
    ASSERT_EQ(merged.size(), kMaxListeners);
    EXPECT_EQ(merged.front().port, 2001);
    EXPECT_EQ(merged.back().port, 2050);
    EXPECT_EQ(merge_listeners({{7890, true, "sing-box"}}, {7890, 80}),
              (std::vector<ListenerInfo>{{80, true, std::nullopt}, {7890, true, "sing-box"}}));
}

TEST(NetcfgSnapshot, JsonKeysInByteOrderAndAbsentValuesNull) {
    NetConfig c;
    c.proxies.push_back({"Wi-Fi", {true, "127.0.0.1", 7890}, {}, {}});
    c.dns = {{"127.0.0.53"}, "probe.test", true};
    c.route = {"en0", std::nullopt};
    c.interfaces = {{"en0", {"192.0.2.23"}, true}};
    c.listeners = {{7890, true, std::nullopt}};
    EXPECT_EQ(to_json(c).dump(),
              R"({"dns":{"probe_domain":"probe.test","resolvable":true,"servers":["127.0.0.53"]},)"
              R"("interfaces":[{"addresses":["192.0.2.23"],"name":"en0","up":true}],)"
              R"("listeners":[{"loopback_only":true,"port":7890,"process":null}],"platform":"linux",)"
              R"("proxies":[{"http":{"enabled":true,"port":7890,"server":"127.0.0.1"},)"
              R"("https":{"enabled":false,"port":null,"server":null},)"
              R"("service":"Wi-Fi","socks":{"enabled":false,"port":null,"server":null}}],)"
              R"("route":{"default_gateway":null,"default_interface":"en0"}})");
}

// lsof shows a user only its own sockets; the kernel's table shows the root-owned listener all the same.
TEST(NetcfgSnapshot, ARootOwnedListenerSeenByAnUnprivilegedUser) {
    constexpr const char* kPortVar = "TOLM_TEST_ROOT_LISTENER";
    if (const char* port = std::getenv(kPortVar)) {
        ASSERT_NE(::getuid(), 0u);
        const auto listeners = read_listeners();
        const auto wanted = static_cast<std::uint16_t>(std::atoi(port));
        bool seen = false;
        for (const auto& l : listeners) {
            if (l.port == wanted) {
                seen = true;
                EXPECT_EQ(l.process, std::nullopt);
            }
        }
        EXPECT_TRUE(seen) << port;
        return;
    }
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network();
        return;
    }
    ASSERT_EQ(::getuid(), 0u);
    const testing::LoopbackListener root_owned;
    const std::string port = std::to_string(root_owned.port());

    // As root, lsof names the process.
    bool named = false;
    for (const auto& l : read_listeners())
        named = named || (l.port == root_owned.port() && l.process.has_value());
    EXPECT_TRUE(named);

    testing::ScopedEnv as_nobody(kPortVar, port.c_str());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = std::chrono::seconds(60);
    o.cwd = "/";
    auto ran = base::run("setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                          std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                         o);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
    EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

}  // namespace
}  // namespace tolm::tun::netcfg
