/*
 * Checks, by exact JSON and error text, how the builder validates its input, turns a node into an
 * outbound and assembles a whole configuration document. Three helpers supply a valid node, a
 * proxy-mode input and a routing plan, and the tests alter the fields they are about before
 * calling the builder. The document tests run the full path through build_routed_multi, where
 * input checks, node outbounds, selectors, DNS and rule order meet. The log level comes from a
 * process-wide environment variable, so the test that sets it must also clear it.
 */
#include "src/config/builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"

namespace tolm::config::builder {
namespace {

using nlohmann::json;

// The id also forms the name, and the document tests expect it in the outbound tag as "node-" plus
// id. The password "pw" is the text a later test searches the captured log for, so change both
// together.
NodeDescriptor ss_node(std::string id, std::string method = "aes-256-gcm") {
    return {id, "name-" + id, "127.0.0.1", 8388, Shadowsocks{"pw", std::move(method)}};
}

BuildInput proxy_input() {
    return BuildInput::create(ss_node("a"), 7890, 9090, "secret");
}

// Holds a single address rule, which makes a proxy-mode document add a resolve step. Without the
// route-local default, the document has one selector fewer.
rules::plan::RoutePlan sample_plan(bool with_route_local = true) {
    rules::plan::RoutePlan p;
    p.dns =
        json::parse(R"({"final":"dns-local-1","rules":[],"servers":[{"server":"1.1.1.1","tag":"dns-local-1",
        "type":"udp"}],"strategy":"prefer_ipv4"})");
    p.rules = {json::parse(R"({"action":"route","ip_is_private":true,"outbound":"direct"})")};
    p.rule_sets = {json::parse(R"({"format":"binary","path":"/r/x.srs","tag":"x","type":"local"})")};
    p.rule_set_tags = {"x"};
    p.final_outbound = "proxy";
    if (with_route_local)
        p.route_local_default = "direct";
    return p;
}

TEST(ConfigInput, LogLevelFromEnvironment) {
    // Space around the value and its case are ignored, so " DEBUG " gives "debug". A level that is
    // not accepted, such as "trace", falls back to "warn", as an empty value does.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {" DEBUG ", "debug"}, {"trace", "warn"}, {"Warning", "warn"}, {"", "warn"}, {"error", "error"}};
    for (const auto& [value, level] : cases) {
        ::setenv("TOLM_SINGBOX_LOG", value, 1);
        EXPECT_EQ(proxy_input().log_level, level) << value;
    }
    ::unsetenv("TOLM_SINGBOX_LOG");
    // The variable is gone by now, so this is the plain default; the proxy document test relies on
    // the same "warn".
    EXPECT_EQ(proxy_input().log_level, "warn");
    EXPECT_FALSE(proxy_input().tun);
}

TEST(ConfigInput, ValidateInput) {
    struct Case {
        bool tun;
        std::uint16_t mixed, clash;
        std::vector<std::string> excludes;
        std::string secret;
        std::string error;  // empty = passes
    };
    // The mixed port matters in proxy mode alone: 0, or a clash of 9090 with 9090, passes with tun
    // set and fails without it. TUN needs at least one excluded range instead, and a secret of
    // spaces counts as empty.
    const std::vector<Case> cases = {
        {false, 7890, 9090, {}, "s", ""},
        {true, 0, 9090, {"10.0.0.0/8"}, "s", ""},
        {true, 9090, 9090, {"10.0.0.0/8"}, "s", ""},
        {false, 0, 9090, {}, "s", "mixed_port must not be zero"},
        {false, 9090, 9090, {}, "s", "mixed_port and clash_port must differ"},
        {true, 0, 0, {}, "s", "clash_port must not be zero"},
        {true, 1, 2, {}, "s", "TUN 模式必须给出排除网段，否则内网流量会全部进隧道"},
        {false, 1, 2, {}, "   ", "clash secret must not be empty"},
    };
    for (const auto& c : cases) {
        BuildInput in = BuildInput::create(ss_node("a"), c.mixed, c.clash, c.secret);
        in.tun = c.tun;
        in.tun_excludes = c.excludes;
        auto r = validate_input(in);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            // Stops the test here on an unexpected success, since the lines below read the error.
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().display(), "config error: " + c.error);
            EXPECT_STREQ(r.error().code(), "INVALID_ARGUMENT");
        }
    }
}

TEST(ConfigInput, ValidateNode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(253, 'a'), ""},
        {std::string(254, 'a'), "server host is invalid"},
        {"", "server host is invalid"},
        {"ss://host", "server must be a bare host, not a URL"},
        {"host/path", "server host contains illegal characters"},
        {"ho st", "server host contains illegal characters"},
        {"host\u3000", "server host contains illegal characters"},
        {"host\u0085", "server host contains illegal characters"},
        {"a\\b", "server host contains illegal characters"},
        {"10.0.0.1", ""},
        {"[2001:db8::1]", ""},
    };
    for (const auto& [server, error] : cases) {
        NodeDescriptor n = ss_node("a");
        n.server = server;
        auto r = validate_node(n);
        if (error.empty()) {
            EXPECT_TRUE(r) << server;
        } else {
            ASSERT_FALSE(r) << server;
            EXPECT_EQ(r.error().message, error) << server;
        }
    }
    NodeDescriptor zero = ss_node("a");
    zero.server_port = 0;
    EXPECT_EQ(validate_node(zero).error().message, "server_port must not be zero");
}

TEST(ConfigObjects, ShadowsocksOutbound) {
    auto ok = node_outbound(ss_node("a"), "node-a");
    ASSERT_TRUE(ok);
    // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
    // as a string.
    EXPECT_EQ(ok->dump(),
              R"({"method":"aes-256-gcm","password":"pw","server":"127.0.0.1","server_port":8388,)"
              R"("tag":"node-a","type":"shadowsocks"})");
    // The tag comes from the argument and not from the node; once it is made equal, nothing else
    // may differ.
    auto other = node_outbound(ss_node("a"), "t2");
    (*other)["tag"] = "node-a";
    EXPECT_EQ(*other, *ok);

    // Methods match exactly: neither upper case nor a leading space is forgiven.
    for (const char* method : {"AES-256-GCM", " aes-256-gcm", "rc4-md5"}) {
        auto r = node_outbound(ss_node("a", method), "t");
        ASSERT_FALSE(r) << method;
        EXPECT_STREQ(r.error().code(), "UNSUPPORTED");
        EXPECT_EQ(r.error().display(),
                  std::string("unsupported: shadowsocks method ") + method + " is not supported");
        EXPECT_EQ(r.error().details["method"], method);
        // The list's size and both ends are pinned, so adding or reordering methods fails here.
        // Its last entry is a 2022 method: node_outbound accepts it, although build_routed_multi
        // leaves such a node out.
        EXPECT_EQ(r.error().details["supported"].size(), 11u);
        EXPECT_EQ(r.error().details["supported"][0], "aes-128-gcm");
        EXPECT_EQ(r.error().details["supported"][10], "2022-blake3-chacha20-poly1305");
    }
    EXPECT_EQ(node_outbound(ss_node("a", "   "), "t").error().message, "method must not be empty");
    // With both fields empty the error names the method, which fixes the order of the two checks.
    NodeDescriptor both = ss_node("a", "");
    std::get<Shadowsocks>(both.protocol).password = "";
    EXPECT_EQ(node_outbound(both, "t").error().message, "password must not be empty");
}

TEST(ConfigObjects, VlessAndHysteria2Outbounds) {
    // Flow and fingerprint start unset: the flow key is then left out, while the fingerprint
    // becomes "chrome". An empty short_id is allowed and still written.
    NodeDescriptor v{"v", "n", "h", 443, Vless{"uuid-1", std::nullopt, "sni.test", "pk", "", std::nullopt}};
    auto a = node_outbound(v, "node-v");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->contains("flow"));
    EXPECT_EQ((*a)["tls"],
              json::parse(R"({"enabled":true,"reality":{"enabled":true,"public_key":"pk","short_id":""},
        "server_name":"sni.test","utls":{"enabled":true,"fingerprint":"chrome"}})"));
    // A reference into v, so each edit below carries over to the later calls. A fingerprint set to
    // empty is kept as it is, unlike an unset one, whereas a blank flow is dropped.
    auto& vl = std::get<Vless>(v.protocol);
    vl.fingerprint = "";
    vl.flow = "  ";
    EXPECT_EQ((*node_outbound(v, "t"))["tls"]["utls"]["fingerprint"], "");
    EXPECT_FALSE(node_outbound(v, "t")->contains("flow"));
    vl.flow = "xtls-rprx-vision";
    EXPECT_EQ((*node_outbound(v, "t"))["flow"], "xtls-rprx-vision");
    vl.public_key = " ";
    EXPECT_EQ(node_outbound(v, "t").error().message, "public_key must not be empty");

    NodeDescriptor h{"h", "n", "h", 443, Hysteria2{"pw", "sni", false}};
    auto b = node_outbound(h, "node-h");
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["tls"], json::parse(R"({"enabled":true,"insecure":false,"server_name":"sni"})"));
    std::get<Hysteria2>(h.protocol).server_name = "";
    EXPECT_EQ(node_outbound(h, "t").error().message, "server_name must not be empty");
}

TEST(ConfigObjects, Inbounds) {
    BuildInput in = proxy_input();
    EXPECT_EQ(inbound(in),
              json::parse(R"({"listen":"127.0.0.1","listen_port":7890,"tag":"mixed-in","type":"mixed"})"));
    // The input still carries port 7890, but a TUN inbound does not listen on it, so both listen
    // keys must vanish.
    in.tun = true;
    in.tun_excludes = {"10.0.0.0/8", "192.168.0.0/16"};
    json tun = inbound(in);
    EXPECT_FALSE(tun.contains("listen"));
    EXPECT_FALSE(tun.contains("listen_port"));
    EXPECT_EQ(tun["address"], json::array({"172.19.0.1/30"}));
    EXPECT_EQ(tun["route_exclude_address"], json::array({"10.0.0.0/8", "192.168.0.0/16"}));
    EXPECT_EQ(tun["stack"], "gvisor");
    EXPECT_EQ(tun["mtu"], 9000);
}

TEST(ConfigDocument, ProxyMode) {
    BuildInput in = proxy_input();
    in.clash_port = 80;
    auto plan = sample_plan();
    // Outbounds come in a fixed order: the three nodes at 0 to 2, the "proxy" selector at 3,
    // "direct" at 4 and "route-local" at 5. The selected id "2" becomes the selector's default,
    // "node-2".
    auto doc = build_routed_multi(in, {ss_node("1"), ss_node("2"), ss_node("3")}, "2", plan);
    ASSERT_TRUE(doc) << doc.error().display();
    const json& obs = (*doc)["outbounds"];
    ASSERT_EQ(obs.size(), 6u);
    EXPECT_EQ(obs[3],
              json::parse(R"({"default":"node-2","outbounds":["node-1","node-2","node-3"],"tag":"proxy",
        "type":"selector"})"));
    EXPECT_EQ(obs[4], json::parse(R"({"tag":"direct","type":"direct"})"));
    EXPECT_EQ(obs[5], json::parse(R"({"default":"direct","outbounds":["direct","proxy"],"tag":"route-local",
        "type":"selector"})"));
    EXPECT_EQ((*doc)["experimental"]["clash_api"]["external_controller"], "127.0.0.1:80");
    EXPECT_EQ((*doc)["experimental"]["clash_api"]["secret"], "secret");
    EXPECT_EQ((*doc)["dns"], plan.dns);
    // The plan's one rule tests an address, so the resolve step goes in front of it and uses the
    // plan's DNS server tag.
    EXPECT_EQ((*doc)["route"]["rules"], json::parse(R"([{"action":"resolve","server":"dns-local-1"},
        {"action":"route","ip_is_private":true,"outbound":"direct"}])"));
    EXPECT_FALSE((*doc)["route"].contains("auto_detect_interface"));
    EXPECT_EQ((*doc)["route"]["default_domain_resolver"], "dns-local-1");
    EXPECT_EQ((*doc)["route"]["final"], "proxy");
    EXPECT_EQ((*doc)["route"]["rule_set"], json(plan.rule_sets));
    EXPECT_EQ((*doc)["log"], json::parse(R"({"level":"warn","timestamp":true})"));
    EXPECT_EQ(doc->dump().substr(0, 7), R"({"dns":)");

    // An empty or unknown selection falls back to the first node instead of failing. With two
    // nodes the selector sits at index 2.
    for (const char* selected : {"", "zzz"}) {
        auto one = build_routed_multi(in, {ss_node("x"), ss_node("y")}, selected, sample_plan(false));
        ASSERT_TRUE(one);
        EXPECT_EQ((*one)["outbounds"][2]["default"], "node-x");
        EXPECT_EQ((*one)["outbounds"].size(), 4u);  // no route-local without its default
    }
}

// A proxy-mode document looks a host name up only after every name condition, so that the address
// conditions (private addresses, the region's address sets) see the addresses of named sites too; a
// rule-set condition splits by what its sets hold. A TUN document, whose destinations are addresses, keeps
// the plan's rules as they are.
TEST(ConfigDocument, ProxyModeResolvesNamesBeforeAddressConditions) {
    auto plan = sample_plan();
    plan.rules = json::parse(R"([
        {"action":"route","ip_is_private":true,"outbound":"direct"},
        {"action":"route","domain_suffix":["corp.test"],"outbound":"direct"},
        {"action":"route","domain":["shop.test"],"outbound":"route-local"},
        {"action":"route","rule_set":["geosite-cn","geoip-cn"],"outbound":"route-local"}])")
                     .get<std::vector<json>>();
    // Marks which sets hold names. The last rule mixes both kinds, so it is split: its geosite-cn
    // half stays before the resolve step and its geoip-cn half goes after it. The private-address
    // rule, first in the plan, also moves behind that step, and each group keeps its own order.
    plan.domain_rule_set_tags = {"geosite-cn"};
    auto doc = build_routed_multi(proxy_input(), {ss_node("a")}, "a", plan);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ((*doc)["route"]["rules"], json::parse(R"([
        {"action":"route","domain_suffix":["corp.test"],"outbound":"direct"},
        {"action":"route","domain":["shop.test"],"outbound":"route-local"},
        {"action":"route","outbound":"route-local","rule_set":["geosite-cn"]},
        {"action":"resolve","server":"dns-local-1"},
        {"action":"route","ip_is_private":true,"outbound":"direct"},
        {"action":"route","outbound":"route-local","rule_set":["geoip-cn"]}])"));

    auto tun_input = proxy_input();
    tun_input.tun = true;
    tun_input.tun_excludes = {"10.0.0.0/8"};
    auto tun = build_routed_multi(tun_input, {ss_node("a")}, "a", plan);
    ASSERT_TRUE(tun) << tun.error().display();
    const json& tun_rules = (*tun)["route"]["rules"];
    // Skips the sniff and hijack-dns rules in front and the QUIC reject at the end; the four
    // between must equal the plan's, unsplit and in order.
    EXPECT_EQ(json(std::vector<json>(tun_rules.begin() + 2, tun_rules.end() - 1)), json(plan.rules));

    // Only name conditions: nothing to look up.
    plan.rules = {plan.rules[1], plan.rules[2]};
    auto names = build_routed_multi(proxy_input(), {ss_node("a")}, "a", plan);
    ASSERT_TRUE(names);
    EXPECT_EQ((*names)["route"]["rules"], json(plan.rules));
}

TEST(ConfigDocument, TunMode) {
    BuildInput in = proxy_input();
    in.tun = true;
    in.tun_excludes = {"10.0.0.0/8"};
    auto plan = sample_plan();
    // With no plan rules, what remains is the builder's own.
    plan.rules.clear();
    auto doc = build_routed_multi(in, {ss_node("a")}, "a", plan);
    ASSERT_TRUE(doc);
    // Sniffing has to come first, because the two rules after it match on the protocol that it
    // detects.
    EXPECT_EQ((*doc)["route"]["rules"], json::parse(R"([
        {"action":"sniff","sniffer":["http","tls","quic","dns"],"timeout":"300ms"},
        {"action":"hijack-dns","protocol":"dns"},
        {"action":"reject","protocol":"quic"}])"));
    EXPECT_EQ((*doc)["route"]["auto_detect_interface"], true);
    json expected_dns = plan.dns;
    // The plan's "prefer_ipv4" is replaced in TUN mode; the rest of its DNS section passes through
    // unchanged.
    expected_dns["strategy"] = "ipv4_only";
    EXPECT_EQ((*doc)["dns"], expected_dns);
    EXPECT_EQ((*doc)["inbounds"][0]["tag"], "tun-in");
}

TEST(ConfigDocument, Failures) {
    auto plan = sample_plan();
    BuildInput bad = proxy_input();
    bad.clash_port = 0;
    // The node list is empty here as well, yet the port is reported, so the input is checked
    // before the nodes.
    EXPECT_EQ(build_routed_multi(bad, {}, "", plan).error().message, "clash_port must not be zero");
    auto empty = build_routed_multi(proxy_input(), {}, "", plan);
    EXPECT_EQ(empty.error().display(), "config error: 配置里没有节点");
    // The broken node is not the selected one and still fails the whole build. A method outside
    // the supported list is an error, unlike the 2022 methods, which are left out.
    auto third =
        build_routed_multi(proxy_input(), {ss_node("1"), ss_node("2"), ss_node("3", "rc4")}, "1", plan);
    EXPECT_STREQ(third.error().code(), "UNSUPPORTED");
}

// A subscription often mixes 2022 nodes with classic ones. The bundled core's check refuses a whole
// configuration for one outbound it cannot dial, so the document leaves those out and the other nodes stay
// usable; only starting on such a node fails, with an error that names its method.
TEST(ConfigDocument, LeavesOutNodesTheBundledCoreCannotDial) {
    const std::vector<NodeDescriptor> mixed = {
        ss_node("a", "aes-128-ctr"), ss_node("b", "2022-blake3-aes-256-gcm"),
        ss_node("c", "xchacha20-ietf-poly1305"), ss_node("d", "2022-blake3-chacha20-poly1305")};
    const auto plan = sample_plan(false);
    for (const char* selected : {"c", ""}) {
        SCOPED_TRACE(selected);
        // Made anew for each selection, so the count of one line below covers a single build.
        base::log::ScopedCapture logs;
        auto doc = build_routed_multi(proxy_input(), mixed, selected, plan);
        ASSERT_TRUE(doc) << doc.error().display();
        const json& obs = (*doc)["outbounds"];
        ASSERT_EQ(obs.size(), 4u) << obs;
        EXPECT_EQ(obs[0]["tag"], "node-a");
        EXPECT_EQ(obs[1]["tag"], "node-c");
        // An empty selection falls to the first node that was kept, "node-a". The left-out nodes
        // must not appear among the selector's members either, as it would then name outbounds
        // that do not exist.
        EXPECT_EQ(obs[2], json({{"default", *selected ? "node-c" : "node-a"},
                                {"outbounds", {"node-a", "node-c"}},
                                {"tag", "proxy"},
                                {"type", "selector"}}));
        // One line names what was left out, and no password.
        std::vector<std::string> lines;
        for (const auto& r : logs.records())
            if (r.message.find("2022-blake3") != std::string::npos)
                lines.push_back(r.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("b (2022-blake3-aes-256-gcm)"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("d (2022-blake3-chacha20-poly1305)"), std::string::npos) << lines[0];
        EXPECT_FALSE(logs.contains("pw"));
    }

    struct Refused {
        std::vector<NodeDescriptor> nodes;
        std::string selected;
        std::string method;
    };
    // Selecting a left-out node fails even though "a" and "c" could be used; the builder does not
    // quietly switch to another node.
    const std::vector<Refused> refused = {
        {mixed, "b", "2022-blake3-aes-256-gcm"},
        {mixed, "d", "2022-blake3-chacha20-poly1305"},
        // Nothing left to start on: the first node's method is named.
        {{ss_node("x", "2022-blake3-aes-128-gcm"), ss_node("y", "2022-blake3-aes-256-gcm")},
         "",
         "2022-blake3-aes-128-gcm"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.selected + " " + r.method);
        auto doc = build_routed_multi(proxy_input(), r.nodes, r.selected, plan);
        ASSERT_FALSE(doc);
        EXPECT_STREQ(doc.error().code(), "RUNTIME_CONFIG_INVALID");
        EXPECT_NE(doc.error().display().find(r.method), std::string::npos) << doc.error().display();
        // Compared as a whole object, so an added detail key fails the test too.
        EXPECT_EQ(doc.error().details, json({{"method", r.method}, {"reason", "unsupported_method"}}));
    }
}

}  // namespace
}  // namespace tolm::config::builder
