// The route checks over netstat and ifconfig texts, and against a real tunnel device and its routes in a
// private network namespace (read through the netstat stand-in and Linux's ifconfig).
#include "tun/routes/routes.hpp"

#include <gtest/gtest.h>

#include "testing/network_standins.hpp"
#include "testing/private_network.hpp"
#include "tun/identity/identity_test_support.hpp"

namespace tolm::tun {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> builtin() {
    return {kBuiltinExcludes.begin(), kBuiltinExcludes.end()};
}

}  // namespace

void PrintTo(const LocalAddr& a, std::ostream* os) {
    *os << a.interface << " " << a.address.text() << "/" << int(a.prefix_length);
}

namespace {

LocalAddr addr(const std::string& name, const std::string& ip, std::uint8_t length) {
    return LocalAddr{name, *IpAddress::parse(ip), length};
}

// A macOS netstat table whose lines on `tun` have these destinations, among lines that never count.
std::string table_with(const std::vector<std::string>& destinations, const std::string& tun = "utun7") {
    std::string t =
        "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
        "default            192.168.1.1        UGScg          en0\n"
        "0/1                192.168.1.1        UGSc           en0\n";
    for (const auto& d : destinations)
        t += d + "                  172.19.0.1         UGSc         " + tun + "\n";
    return t;
}

TEST(TunRoutes, AddressesAndTheirPrefixLengths) {
    const std::string text =
        "\tinet 10.0.0.1 netmask 0xff000000\n"
        "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
        "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
        "\tinet6 fe80::1c2d%en0 prefixlen 64 secured scopeid 0x6\n"
        "\tinet 10.1.1.1 netmask 255.255.0.0\n"
        "\tinet 10.2.2.2 netmask 0xZZ\n"
        "\tinet 10.3.3.3 netmask whatever\n"
        "\tinet 10.4.4.4 netmask 255.0.0.0 prefixlen 20 prefixlen x\n"
        "\tinet not-an-address netmask 0xff000000\n"
        "\tinet6 2001:db8::5 prefixlen 56\n"
        "utun7: flags=4241<UP,POINTOPOINT,NOARP,MULTICAST>  mtu 1500\r\n"
        "        inet 172.19.0.1  netmask 255.255.255.252  destination 172.19.0.1\r\n";
    // An address before any interface line has no interface name.
    EXPECT_EQ(parse_addresses(text), (std::vector<LocalAddr>{
                                         addr("", "10.0.0.1", 8),
                                         addr("en0", "192.168.1.23", 24),
                                         addr("en0", "fe80::1c2d", 64),
                                         addr("en0", "10.1.1.1", 16),
                                         addr("en0", "10.2.2.2", 0),
                                         addr("en0", "10.3.3.3", 32),
                                         addr("en0", "10.4.4.4", 20),
                                         addr("en0", "2001:db8::5", 56),
                                         addr("utun7", "172.19.0.1", 30),
                                     }));
}

TEST(TunRoutes, OwnNetworksAndTheExclusionList) {
    EXPECT_EQ(
        subnets({addr("en0", "192.168.1.23", 24), addr("lo0", "127.0.0.1", 8), addr("en0", "fe80::1", 64),
                 addr("en0", "2001:db8::5", 64), addr("en1", "192.168.1.99", 24), addr("en2", "10.2.2.2", 0),
                 addr("en3", "169.254.3.3", 16), addr("en4", "::", 64)}),
        (std::vector<std::string>{"192.168.1.0/24", "2001:db8::/64"}));
    auto list = excludes({" ", "10.0.0.0/8", "192.168.1.0/24"}, {"192.168.1.0/24 "});
    auto expected = builtin();
    expected.push_back("192.168.1.0/24");
    EXPECT_EQ(list, expected);
}

TEST(TunRoutes, ExpectedTakeoverSet) {
    EXPECT_EQ(expected_takeover_ranges({}).size(), 8u);
    const auto ranges = expected_takeover_ranges(builtin());
    std::vector<std::string> texts;
    auto ip = [](std::uint32_t a) {
        const std::string t = describe_prefix({a, 32});
        return t.substr(0, t.size() - 3);
    };
    for (const auto& r : ranges)
        texts.push_back(ip(r.first) + "-" + ip(r.last));
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "1.0.0.0-1.255.255.255", "2.0.0.0-3.255.255.255", "4.0.0.0-7.255.255.255",
                  "8.0.0.0-9.255.255.255", "11.0.0.0-15.255.255.255", "16.0.0.0-31.255.255.255",
                  "32.0.0.0-63.255.255.255", "64.0.0.0-100.63.255.255", "100.128.0.0-126.255.255.255",
                  "128.0.0.0-169.253.255.255", "169.255.0.0-172.15.255.255", "172.32.0.0-192.167.255.255",
                  "192.169.0.0-198.17.255.255", "198.20.0.0-223.255.255.255", "240.0.0.0-255.255.255.254"}));
}

TEST(TunRoutes, MissingTakeoverRoutes) {
    const std::vector<std::string> eight = {"1", "2/7", "4/6", "8/5", "16/4", "32/3", "64/2", "128.0/1"};
    EXPECT_TRUE(missing_in_table(table_with(eight), "utun7", {}).empty());
    EXPECT_TRUE(missing_in_table(table_with(eight), "utun7", builtin()).empty());
    EXPECT_TRUE(missing_in_table(table_with({"0/1", "128.0/1"}), "utun7", builtin()).empty());
    // Other interfaces, title lines, five octets and empty octets never count.
    EXPECT_EQ(missing_in_table(table_with({"1.0.0.0.0/8", "1..0/8", "x/8"}), "utun7", {}).size(), 8u);
    EXPECT_EQ(missing_in_table(table_with(eight, "utun8"), "utun7", {}).size(), 8u);

    const auto half = missing_in_table(table_with({"128.0/1"}), "utun7", builtin());
    ASSERT_EQ(half.size(), 19u);
    EXPECT_EQ(std::vector<std::string>(half.begin(), half.begin() + 12),
              (std::vector<std::string>{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/7", "11.0.0.0/8",
                                        "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/3", "96.0.0.0/6",
                                        "100.0.0.0/10", "100.128.0.0/9"}));
    EXPECT_TRUE(routes_left_in(table_with({"128.0/1"}), "utun7"));
    EXPECT_FALSE(routes_left_in(table_with({"128.0/1"}), "utun70"));
}

TEST(TunRoutes, PrefixesCoveringARange) {
    auto texts = [](std::uint32_t first, std::uint32_t last) {
        std::vector<std::string> out;
        for (const auto& p : range_prefixes(first, last))
            out.push_back(describe_prefix(p));
        return out;
    };
    EXPECT_EQ(texts(0, 0xFFFFFFFFu), std::vector<std::string>{"0.0.0.0/0"});
    EXPECT_EQ(texts(0xF0000000u, 0xFFFFFFFEu).size(), 28u);
    EXPECT_EQ(texts(0x0A000001u, 0x0A000006u),
              (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
    EXPECT_TRUE(texts(5, 4).empty());
    EXPECT_EQ(texts(0xFFFFFFFFu, 0xFFFFFFFFu), std::vector<std::string>{"255.255.255.255/32"});
}

TEST(TunRoutes, TheTunAddressWhateverTheName) {
    identity::install_for_tests();
    EXPECT_EQ(device_name({addr("en0", "192.168.1.2", 24), addr("bridge9", "172.19.0.1", 30)}), "bridge9");
    EXPECT_EQ(device_name({addr("utun3", "172.19.0.2", 30)}), std::nullopt);
}

// A tunnel device with the TUN address and the eight takeover routes, read as the application reads them.
TEST(TunRoutes, ARealTunnelDeviceAndItsRoutes) {
    if (!testing::inside_private_network()) {
        testing::PrivateNetworkOptions o;
        o.en0 = true;
        testing::run_inside_private_network(o);
        return;
    }
    identity::install_for_tests();
    testing::NetworkStandins standins;
    EXPECT_EQ(wait_until_device_up(0ms), std::nullopt);
    testing::run_inside(
        "ip tuntap add dev utun7 mode tun && ip addr add 172.19.0.1/30 dev utun7 && "
        "ip link set utun7 up");
    EXPECT_EQ(wait_until_device_up(0ms), "utun7");  // one attempt finds it
    auto own = subnets(collect());
    EXPECT_NE(std::find(own.begin(), own.end(), "192.0.2.0/24"), own.end());

    const auto list = excludes(own, {});
    auto missing = missing_takeover("utun7", list);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->front(), "1.0.0.0/8");
    testing::run_inside("ip route add 128.0.0.0/1 dev utun7");
    missing = missing_takeover("utun7", builtin());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->size(), 19u);
    testing::run_inside(
        "for r in 1.0.0.0/8 2.0.0.0/7 4.0.0.0/6 8.0.0.0/5 16.0.0.0/4 32.0.0.0/3 64.0.0.0/2; do "
        "ip route add $r dev utun7; done");
    missing = missing_takeover("utun7", list);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::vector<std::string>{});
    EXPECT_EQ(routes_left("utun7").value(), true);

    testing::run_inside("ip link del utun7");
    EXPECT_EQ(routes_left("utun7").value(), false);
    EXPECT_EQ(wait_until_device_up(300ms), std::nullopt);

    standins.add_fault("netstat", {{"action", "fail"}, {"exit_code", 1}});
    auto failed = routes_left("utun7");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "/usr/sbin/netstat 返回 exit status: 1");
}

}  // namespace
}  // namespace tolm::tun
