#include "platform/proxy-core/core/router.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "platform/proxy-core/session/outbound.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxycore {
namespace {

TEST(Router, FirstMatchingRuleWinsThenFinal) {
    DirectOutbound direct("direct", AddressPreference::Any);
    BlockOutbound proxy("proxy");  // any outbound will do: only the choice is looked at
    BlockOutbound local("route-local");
    std::map<std::string, Outbound*> outbounds{
        {"direct", &direct}, {"proxy", &proxy}, {"route-local", &local}};

    RouteConfig route;
    route.final_outbound = "proxy";
    RuleSetConfig geo;
    geo.tag = "geo";
    geo.content = ruleset::compile(
        {{"exact.example"},
         {"cn", ".sub.example"},
         {"taobao"},
         {ruleset::parse_cidr("1.0.1.0/24").value(), ruleset::parse_cidr("2400:da00::/32").value()}});
    route.rule_sets.push_back(geo);

    RouteRule priv;
    priv.outbound = "direct";
    priv.ip_is_private = true;
    RouteRule suffix;
    suffix.outbound = "direct";
    suffix.domain_suffix = {"corp.example"};
    RouteRule by_set;
    by_set.outbound = "route-local";
    by_set.rule_set = {"geo"};
    RouteRule quic;  // protocol rules need sniffing and never match on the mixed inbound
    quic.action = "reject";
    quic.protocol = {"quic"};
    route.rules = {priv, suffix, by_set, quic};

    Router router(route, outbounds, &direct);
    struct Case {
        const char* host;
        const char* tag;
    };
    const Case cases[] = {
        {"192.168.1.10", "direct"},
        {"10.1.2.3", "direct"},
        {"127.0.0.1", "direct"},
        {"::1", "direct"},
        {"fe80::1", "direct"},
        {"::ffff:192.168.0.1", "direct"},
        {"corp.example", "direct"},
        {"a.b.corp.example", "direct"},
        {"notcorp.example", "proxy"},
        {"exact.example", "route-local"},
        {"x.exact.example", "proxy"},
        {"www.baidu.cn", "route-local"},
        {"cn", "route-local"},
        {"WWW.QQ.CN.", "route-local"},
        {"sub.example", "proxy"},
        {"a.sub.example", "route-local"},
        {"m.taobao.com", "route-local"},
        {"1.0.1.77", "route-local"},
        {"1.0.2.1", "proxy"},
        {"2400:da00::6666", "route-local"},
        {"example.com", "proxy"},
        {"8.8.8.8", "proxy"},
    };
    for (const auto& c : cases) {
        Decision d = router.route(proto::Target{c.host, 443});
        ASSERT_NE(d.outbound, nullptr) << c.host;
        EXPECT_EQ(d.outbound->tag(), c.tag) << c.host;
    }
}

TEST(Router, RejectInvertAndDefaultFinal) {
    DirectOutbound first("first", AddressPreference::Any);
    DirectOutbound other("other", AddressPreference::Any);
    std::map<std::string, Outbound*> outbounds{{"first", &first}, {"other", &other}};
    RouteConfig route;  // no final: the first outbound
    RouteRule reject;
    reject.action = "reject";
    reject.domain = {"ads.example"};
    RouteRule inverted;
    inverted.outbound = "other";
    inverted.domain_suffix = {"keep.example"};
    inverted.invert = true;
    route.rules = {reject, inverted};
    Router router(route, outbounds, &first);
    EXPECT_EQ(router.route({"ads.example", 80}).outbound, nullptr);
    EXPECT_EQ(router.route({"a.keep.example", 80}).outbound->tag(), "first");
    EXPECT_EQ(router.route({"elsewhere.example", 80}).outbound->tag(), "other");
    EXPECT_EQ(router.route({"a.keep.example", 80}).rule, "final");
}

Address address(const char* text) {
    Address a;
    a.v6 = inet_pton(AF_INET, text, a.bytes.data()) != 1;
    if (a.v6) {
        EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    }
    return a;
}

// After a resolve rule the address conditions also see the addresses a name resolved to. A name that a rule
// before it decided is never looked up, an address literal needs no lookup, and a failed lookup goes on
// with the name alone.
TEST(Router, ResolveRuleLetsAddressConditionsSeeNames) {
    DirectOutbound direct("direct", AddressPreference::Any);
    BlockOutbound proxy("proxy");
    BlockOutbound local("route-local");
    std::map<std::string, Outbound*> outbounds{
        {"direct", &direct}, {"proxy", &proxy}, {"route-local", &local}};
    RouteConfig route;
    route.final_outbound = "proxy";
    RuleSetConfig region;
    region.tag = "geoip-jp";
    region.content = ruleset::compile({{}, {}, {}, {ruleset::parse_cidr("1.0.1.0/24").value()}});
    route.rule_sets.push_back(region);
    RouteRule corp;
    corp.outbound = "direct";
    corp.domain_suffix = {"corp.example"};
    RouteRule resolve;
    resolve.action = "resolve";
    resolve.server = "dns-local-1";
    RouteRule priv;
    priv.outbound = "direct";
    priv.ip_is_private = true;
    RouteRule by_region;
    by_region.outbound = "route-local";
    by_region.rule_set = {"geoip-jp"};
    route.rules = {corp, resolve, priv, by_region};
    Router router(route, outbounds, &direct);

    EXPECT_EQ(router.route({"www.corp.example", 443}).outbound->tag(), "direct");
    EXPECT_FALSE(router.route({"www.corp.example", 443}).lookup_from);
    EXPECT_EQ(router.route({"1.0.1.9", 443}).outbound->tag(), "route-local");
    EXPECT_EQ(router.route({"192.168.1.1", 443}).outbound->tag(), "direct");

    const proto::Target shop{"shop.example", 443};
    const Decision stop = router.route(shop);
    ASSERT_TRUE(stop.lookup_from);
    struct Case {
        std::vector<Address> addresses;
        const char* tag;
    };
    const std::vector<Case> cases = {
        {{address("1.0.1.5")}, "route-local"},
        {{address("2001:db8::1"), address("1.0.1.5")}, "route-local"},  // any of the addresses
        {{address("10.0.0.7")}, "direct"},
        {{address("::1")}, "direct"},
        {{address("8.8.8.8")}, "proxy"},
        {{}, "proxy"},  // the lookup failed
    };
    for (const auto& c : cases) {
        Decision d = router.route_resolved(shop, c.addresses, *stop.lookup_from);
        ASSERT_NE(d.outbound, nullptr) << c.tag;
        EXPECT_EQ(d.outbound->tag(), c.tag);
        EXPECT_FALSE(d.lookup_from);
    }

    // The whole route of a connection, with the lookup answered by the test hosts list.
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "other.example=9.9.9.9,shop.example=1.0.1.5");
    asio::io_context io;
    std::optional<Decision> routed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            routed = co_await route_after_lookup(router, shop, router.route(shop));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(routed && routed->outbound);
    EXPECT_EQ(routed->outbound->tag(), "route-local");
}

}  // namespace
}  // namespace tolm::proxycore
