// The TUN inbound's bookkeeping without a device: the routes it takes over, the flows it translates and the
// interface its own traffic leaves by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy-core/core/tun_device.hpp"
#include "platform/proxy-core/core/tun_nat.hpp"
#include "platform/proxy-core/session/interface_binding.hpp"

namespace tolm::proxycore {
namespace {

namespace ip = proto::ip;

std::vector<Ipv4Prefix> prefixes(const std::vector<std::string>& texts) {
    std::vector<Ipv4Prefix> out;
    for (const auto& t : texts)
        out.push_back(*parse_ipv4_prefix(t));
    return out;
}

std::vector<std::string> texts(const std::vector<Ipv4Prefix>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps)
        out.push_back(ip::to_text(p.address) + "/" + std::to_string(p.length));
    return out;
}

TEST(TunRoutes, TakesEverythingButZeroNetOverLessTheExclusions) {
    EXPECT_EQ(texts(takeover_prefixes({}, {})),
              (std::vector<std::string>{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                                        "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"}));
    // An exclusion cuts a hole; host bits and overlapping exclusions make no difference.
    EXPECT_EQ(texts(takeover_prefixes(prefixes({"128.0.0.0/1"}), prefixes({"192.0.0.0/2", "128.0.0.1/1",
                                                                           "224.0.0.0/3", "128.0.0.0/2"}))),
              std::vector<std::string>{});
    EXPECT_EQ(texts(takeover_prefixes(prefixes({"10.0.0.0/8"}), prefixes({"10.128.0.0/9", "10.0.0.0/24"}))),
              (std::vector<std::string>{"10.0.1.0/24", "10.0.2.0/23", "10.0.4.0/22", "10.0.8.0/21",
                                        "10.0.16.0/20", "10.0.32.0/19", "10.0.64.0/18", "10.0.128.0/17",
                                        "10.1.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13",
                                        "10.16.0.0/12", "10.32.0.0/11", "10.64.0.0/10"}));
    // Wanted ranges that overlap are routed once.
    EXPECT_EQ(texts(takeover_prefixes(prefixes({"0.0.0.0/0", "128.0.0.0/1"}), prefixes({"0.0.0.0/1"}))),
              (std::vector<std::string>{"128.0.0.0/1"}));
    EXPECT_FALSE(parse_ipv4_prefix("fc00::/7"));
    EXPECT_FALSE(parse_ipv4_prefix("10.0.0.0/33"));
    EXPECT_EQ(parse_ipv4_prefix("172.19.0.1/30"), (Ipv4Prefix{*ip::from_text("172.19.0.1"), 30}));
}

TEST(TunNatTable, GivesEachFlowAPortAndForgetsItOnlyWhenIdle) {
    TunNat nat;
    const auto t0 = TunNat::Clock::now();
    const ip::Endpoint client{*ip::from_text("172.19.0.1"), 40000};
    const ip::Endpoint a{*ip::from_text("203.0.113.10"), 80}, b{*ip::from_text("203.0.113.10"), 443};
    EXPECT_FALSE(nat.outbound(client, a, false, t0)) << "only a SYN opens a flow";
    auto pa = nat.outbound(client, a, true, t0);
    auto pb = nat.outbound(client, b, true, t0);
    ASSERT_TRUE(pa && pb);
    EXPECT_NE(*pa, *pb);
    EXPECT_EQ(nat.outbound(client, a, false, t0), pa);
    const auto* flow = nat.inbound(*pa, t0);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->source, client);
    EXPECT_EQ(flow->destination, a);

    // A flow whose session runs is kept however quiet; one that ended, or never got one, goes when idle.
    nat.accepted(*pa);
    nat.expire(t0 + TunNat::kIdle + std::chrono::seconds(1));
    EXPECT_NE(nat.inbound(*pa, t0), nullptr);
    EXPECT_EQ(nat.inbound(*pb, t0), nullptr);
    nat.ended(*pa, t0);
    nat.expire(t0 + TunNat::kIdle + std::chrono::seconds(1));
    EXPECT_EQ(nat.inbound(*pa, t0), nullptr);
    EXPECT_EQ(nat.size(), 0u);
    // A freed port is handed out again only after the others.
    auto next = nat.outbound(client, a, true, t0);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, *pb);
}

TEST(InterfaceBinding, PicksTheDefaultRouteWithTheLowestMetricOutsideTheTun) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "utun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    EXPECT_EQ(default_route_interface(table, "utun0"), "eth0");
    EXPECT_EQ(default_route_interface(table, "other"), "utun0");
    EXPECT_FALSE(default_route_interface("Iface\tDestination\n", "utun0"));
}

}  // namespace
}  // namespace tolm::proxycore
