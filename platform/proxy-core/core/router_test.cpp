#include "platform/proxy-core/core/router.hpp"

#include <gtest/gtest.h>

#include "platform/proxy-core/session/outbound.hpp"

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
    geo.content.domain = {"exact.example"};
    geo.content.domain_suffix = {"cn", ".sub.example"};
    geo.content.domain_keyword = {"taobao"};
    geo.content.ip_cidr = {ruleset::parse_cidr("1.0.1.0/24").value(),
                           ruleset::parse_cidr("2400:da00::/32").value()};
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

}  // namespace
}  // namespace tolm::proxycore
