/*
 * Exercises build through a fixture with a small invented rule installation, comparing the
 * produced JSON and server lists with literal expectations. The cases cover the China split, other
 * regions and modes, the resolver setting, an incomplete local layer, the errors and the fallback
 * order of default_domain_resolver. Several tests change the fixture between runs, so the order of
 * statements inside them matters. The server checks outside the setting's own test expect
 * TOLM_LOCAL_RESOLVERS to be unset.
 */
#include "src/rules/plan.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "testing/temp_home.hpp"

namespace tolm::rules::plan {
namespace {

using nlohmann::json;

// Six items and three categories, chosen for their overlaps: "video" repeats the set of "ai",
// "empty" has no sets, and Japan has an address set without a domain set.
InstalledRules sample_rules() {
    InstalledRules r;
    r.dir = "/data/rules/v1";
    auto item = [](std::string id, std::string kind) {
        return ManifestItem{id, kind, "rules/" + id + ".srs", std::string(64, 'a'), 1};
    };
    r.manifest.items = {item("geosite-cn", "geosite"),    item("geoip-cn", "geoip"),
                        item("geoip-jp", "geoip"),        item("geosite-ai", "geosite"),
                        item("geosite-video", "geosite"), item("geoip-video", "geoip")};
    r.categories = {{"ai", "", "", "", 0, {"geosite-ai"}, true},
                    {"video", "", "", "", 0, {"geosite-video", "geoip-video", "geosite-ai"}, true},
                    {"empty", "", "", "", 0, {}, false}};
    r.direct_exceptions["cn"] = {"shop.test", "bank.test"};
    return r;
}

// PlanInput holds references, so the fixture owns the data they point to. Each run builds from the
// current members, which lets a test edit targets, suffixes or rules and run again.
struct Fixture {
    InstalledRules rules = sample_rules();
    std::vector<std::string> targets;
    std::vector<std::string> suffixes = {"corp.test"};

    base::Result<RoutePlan, PlanError> run(std::string_view mode, const Region& region) {
        return build(PlanInput{mode, region, targets, rules, suffixes});
    }
};

// Flattens each server to "tag=address" in configuration order, so one comparison checks tags,
// addresses, order and count.
std::vector<std::string> servers_of(const RoutePlan& p) {
    std::vector<std::string> out;
    for (const auto& s : p.dns["servers"])
        out.push_back(s["tag"].get<std::string>() + "=" + s["server"].get<std::string>());
    return out;
}

TEST(RoutePlan, SmartModeInMainlandChina) {
    Fixture f;
    auto p = f.run("direct", Region::cn());
    ASSERT_TRUE(p) << p.error().display();
    // Comparing as JSON ignores the order of keys inside an object but not the order of the rules,
    // which is what matters here.
    EXPECT_EQ(json(p->rules), json::parse(R"([
        {"action":"route","ip_is_private":true,"outbound":"direct"},
        {"action":"route","domain_suffix":["corp.test"],"outbound":"direct"},
        {"action":"route","domain":["shop.test","bank.test"],"outbound":"route-local"},
        {"action":"route","rule_set":["geosite-cn","geoip-cn"],"outbound":"route-local"}])"));
    EXPECT_EQ(p->final_outbound, "proxy");
    EXPECT_EQ(p->route_local_default, "direct");
    EXPECT_EQ(p->rule_set_tags, (std::vector<std::string>{"geosite-cn", "geoip-cn"}));
    EXPECT_EQ(p->domain_rule_set_tags, (std::vector<std::string>{"geosite-cn"}));
    EXPECT_EQ(json(p->rule_sets[0]),
              json::parse(R"({"format":"binary","path":"/data/rules/v1/rules/geosite-cn.srs",
        "tag":"geosite-cn","type":"local"})"));
    EXPECT_EQ(servers_of(*p), (std::vector<std::string>{"dns-local-1=223.5.5.5", "dns-local-2=119.29.29.29",
                                                        "dns-remote-1=1.1.1.1",
                                                        std::string("dns-remote-2=") + kRemoteResolverHost}));
    EXPECT_EQ(p->dns["rules"], json::parse(R"([{"domain_suffix":["corp.test"],"server":"dns-local-1"},
        {"domain":["shop.test","bank.test"],"server":"dns-local-1"},
        {"rule_set":["geosite-cn"],"server":"dns-local-1"}])"));
    // Names outside the local rules go to the remote resolver, although no DNS rule mentions it.
    EXPECT_EQ(p->dns["final"], "dns-remote-1");
    EXPECT_EQ(p->dns["strategy"], "prefer_ipv4");
    // Index 2 is the first remote server, after the two local ones.
    EXPECT_EQ(p->dns["servers"][2]["detour"], "proxy");
    EXPECT_EQ(p->default_domain_resolver(), "dns-local-1");
}

TEST(RoutePlan, OtherModesAndRegions) {
    Fixture f;
    // The spaces around the mode and the upper-case code check both normalisations at once: the
    // layer must still come out as "geoip-jp".
    auto jp = f.run(" proxy_all ", Region::from_code("JP"));
    ASSERT_TRUE(jp);
    EXPECT_EQ(jp->rules.back()["rule_set"], json({"geoip-jp"}));
    EXPECT_EQ(jp->route_local_default, "proxy");
    // Two servers only: Japan has no domain set, so nothing refers to a remote resolver.
    EXPECT_EQ(servers_of(*jp), (std::vector<std::string>{"dns-local-1=1.1.1.1", "dns-local-2=8.8.8.8"}));
    EXPECT_EQ(jp->dns["rules"].size(), 1u);
    EXPECT_EQ(jp->dns["final"], "dns-local-1");

    auto unknown = f.run("direct", Region::unknown());
    ASSERT_TRUE(unknown);
    // Just the private-address rule and the corp.test rule, since an unknown region has no layer
    // and no exceptions.
    EXPECT_EQ(unknown->rules.size(), 2u);
    EXPECT_TRUE(unknown->rule_sets.empty());

    // "video" comes first and already brings in geosite-ai, so "ai" adds nothing and the tag keeps
    // its third place.
    f.targets = {"video", "ai"};
    auto sel = f.run("proxy_selected", Region::cn());
    ASSERT_TRUE(sel);
    const std::vector<std::string> tags = {"geosite-video", "geoip-video", "geosite-ai"};
    EXPECT_EQ(sel->rule_set_tags, tags);
    EXPECT_EQ(sel->domain_rule_set_tags, (std::vector<std::string>{"geosite-video", "geosite-ai"}));
    EXPECT_EQ(sel->rules.back(), json({{"action", "route"}, {"rule_set", tags}, {"outbound", "proxy"}}));
    EXPECT_EQ(sel->final_outbound, "direct");
    // No rule points to "route-local" in this mode, so it gets no default.
    EXPECT_FALSE(sel->route_local_default);
    EXPECT_EQ(sel->dns["rules"].back(),
              json({{"rule_set", {"geosite-video", "geosite-ai"}}, {"server", "dns-remote-1"}}));
    // The remote pair is present because the category's DNS rule asks for it, even though the
    // final server is local.
    EXPECT_EQ(servers_of(*sel).size(), 4u);
    EXPECT_EQ(servers_of(*sel)[0], "dns-local-1=223.5.5.5");
    EXPECT_EQ(sel->dns["final"], "dns-local-1");
    EXPECT_EQ(sel->rules.size(), 3u);  // no exceptions outside the smart modes

    // A category without sets is a valid choice. With the suffixes cleared too, only the
    // private-address rule remains and the DNS rules are empty.
    f.targets = {"empty"};
    f.suffixes.clear();
    auto none = f.run("proxy_selected", Region::unknown());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rule_sets.empty());
    EXPECT_EQ(none->rules.size(), 1u);
    EXPECT_EQ(servers_of(*none).size(), 2u);
    EXPECT_TRUE(none->dns["rules"].empty());
}

TEST(RoutePlan, TheLocalResolversSettingReplacesTheRegionsPair) {
    Fixture f;
    // The space after the comma checks that each half is trimmed.
    testing::ScopedEnv setting("TOLM_LOCAL_RESOLVERS", "203.0.113.53, 198.51.100.53");
    auto two = f.run("proxy_all", Region::cn());
    ASSERT_TRUE(two);
    EXPECT_EQ(servers_of(*two)[0], "dns-local-1=203.0.113.53");
    EXPECT_EQ(servers_of(*two)[1], "dns-local-2=198.51.100.53");
    EXPECT_EQ(servers_of(*two)[2], "dns-remote-1=1.1.1.1") << "the remote ones stay";

    // A single address has to fill both local places. Japan is used so that no remote servers
    // follow and the whole list can be compared.
    setting.set("203.0.113.53");
    auto one = f.run("proxy_all", Region::from_code("JP"));
    ASSERT_TRUE(one);
    EXPECT_EQ(servers_of(*one),
              (std::vector<std::string>{"dns-local-1=203.0.113.53", "dns-local-2=203.0.113.53"}));

    // Both halves are blank after trimming, so the setting counts as absent and the region's pair
    // returns.
    setting.set(" ,");
    auto blank = f.run("proxy_all", Region::from_code("JP"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(servers_of(*blank)[0], "dns-local-1=1.1.1.1");
}

TEST(RoutePlan, MissingLocalLayerWarnsAndFallsBack) {
    Fixture f;
    // Removes only half of the layer. geosite-cn is still installed, yet it must disappear from
    // the plan as well.
    std::erase_if(f.rules.manifest.items, [](const ManifestItem& i) { return i.id == "geoip-cn"; });
    // The capture has to exist before the run, or the warning would be logged unseen.
    base::log::ScopedCapture capture;
    auto p = f.run("direct", Region::cn());
    ASSERT_TRUE(p);
    EXPECT_TRUE(
        capture.contains("本地层规则集缺失（region=cn，rule_set=geosite-cn,geoip-cn），本次不做本地直连"));
    EXPECT_TRUE(p->rule_sets.empty());
    // Without its layer China gets the general resolver pair, not its own.
    EXPECT_EQ(servers_of(*p), (std::vector<std::string>{"dns-local-1=1.1.1.1", "dns-local-2=8.8.8.8"}));
    EXPECT_EQ(p->dns["final"], "dns-local-1");
    EXPECT_EQ(p->rules.back()["outbound"], "route-local");  // the exceptions stay
    EXPECT_TRUE(p->rules.back().contains("domain"));

    Fixture g;
    // The id is still present, so the layer counts as complete and the smart split stays on; only
    // the DNS rule for the set must vanish.
    g.rules.manifest.items[0].kind = "domain";  // geosite-cn no longer a domain set
    auto q = g.run("direct", Region::cn());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->dns["final"], "dns-remote-1");
    EXPECT_EQ(servers_of(*q).size(), 4u);
    for (const auto& r : q->dns["rules"])
        EXPECT_FALSE(r.contains("rule_set"));
}

TEST(RoutePlan, Errors) {
    Fixture f;
    struct Case {
        std::string mode;
        std::vector<std::string> targets;
        std::string display;
        std::string reason;
    };
    // The mode match is case-sensitive, an empty mode is refused like an unknown one, and of two
    // unknown targets the first is reported.
    const std::vector<Case> cases = {
        {"Direct", {}, "不支持的分流模式：Direct", "invalid_routing_mode"},
        {"", {}, "不支持的分流模式：", "invalid_routing_mode"},
        {"proxy_selected", {}, "指定服务走 VPN 时至少要选一个分类", "route_targets_empty"},
        {"proxy_selected", {"ai", "nope", "gone"}, "未知分类：nope", "category_unknown"},
    };
    for (const auto& c : cases) {
        f.targets = c.targets;
        auto p = f.run(c.mode, Region::cn());
        ASSERT_FALSE(p) << c.mode;
        EXPECT_EQ(p.error().display(), c.display);
        EXPECT_STREQ(p.error().reason(), c.reason.c_str());
    }
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_STREQ((PlanError{PlanErrorKind::InvalidRoutingMode, "x"}.code()), "INVALID_ARGUMENT");

    // The category exists but its set has no manifest item, so selection succeeds and the failure
    // comes from add_rule_set_entries.
    f.rules.categories.push_back({"broken", "", "", "", 0, {"geosite-missing"}, true});
    f.targets = {"broken"};
    auto missing = f.run("proxy_selected", Region::cn());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "规则数据里缺少规则集：geosite-missing");
    EXPECT_STREQ(missing.error().code(), "PRECONDITION_FAILED");

    // Exactly 32 distinct sets pass the limit (and then fail only on the missing items); 33 do not.
    Category big{"big", "", "", "", 0, {}, true};
    // Each set also gets a manifest item, which leaves the limit as the only possible cause of
    // failure.
    for (int i = 0; i < 33; ++i) {
        big.rule_sets.push_back("set-" + std::to_string(i));
        f.rules.manifest.items.push_back({"set-" + std::to_string(i), "geosite", "s", "", 0});
    }
    f.rules.categories.push_back(big);
    f.targets = {"big"};
    auto too_many = f.run("proxy_selected", Region::cn());
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().display(), "单套配置引用了 33 个规则集，超过上限 32");
    // Dropping one set leaves 32, exactly the limit, and the same build succeeds.
    f.rules.categories.back().rule_sets.pop_back();
    EXPECT_TRUE(f.run("proxy_selected", Region::cn()));
}

// Walks the fallbacks in order: null dns, a local tag in second place, no local tag at all, and a
// first tag that is not a string.
TEST(RoutePlan, DefaultDomainResolverOnHandMadeDns) {
    RoutePlan p;
    EXPECT_EQ(p.default_domain_resolver(), "dns-local-1");
    p.dns = json::parse(R"({"servers":[{"tag":"remote"},{"tag":"dns-local-9"}]})");
    EXPECT_EQ(p.default_domain_resolver(), "dns-local-9");
    p.dns = json::parse(R"({"servers":[{"tag":"remote"}]})");
    EXPECT_EQ(p.default_domain_resolver(), "remote");
    p.dns = json::parse(R"({"servers":[{"tag":5}]})");
    EXPECT_EQ(p.default_domain_resolver(), "dns-local-1");
}

}  // namespace
}  // namespace tolm::rules::plan
