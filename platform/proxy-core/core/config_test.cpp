#include "platform/proxy-core/core/config.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/temp_home.hpp"

namespace tolm::proxycore {
namespace {

using nlohmann::json;

// The shape the application's configuration builder writes: two nodes, the "proxy" and "route-local"
// selectors, private addresses direct, a local rule-set layer, DNS servers and the Clash API.
json builder_document(const std::string& rules_dir) {
    return json::parse(R"({
      "dns": {
        "final": "dns-remote-1",
        "rules": [{"action": "route", "domain_suffix": ["corp.example"], "server": "dns-local-1"},
                  {"action": "route", "rule_set": ["geosite-cn"], "server": "dns-local-1"}],
        "servers": [{"server": "223.5.5.5", "tag": "dns-local-1", "type": "udp"},
                    {"server": "119.29.29.29", "tag": "dns-local-2", "type": "udp"},
                    {"detour": "proxy", "server": "1.1.1.1", "tag": "dns-remote-1", "type": "https"},
                    {"detour": "proxy", "server": "dns.example", "tag": "dns-remote-2", "type": "https"}],
        "strategy": "prefer_ipv4"
      },
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "abc"}},
      "inbounds": [{"listen": "127.0.0.1", "listen_port": 7890, "tag": "mixed-in", "type": "mixed"}],
      "log": {"level": "info", "timestamp": true},
      "outbounds": [
        {"method": "aes-256-gcm", "password": "p", "server": "127.0.0.1", "server_port": 8388,
         "tag": "node-1", "type": "shadowsocks"},
        {"server": "vless.example", "server_port": 443, "tag": "node-2", "type": "vless", "uuid": "u",
         "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "k", "short_id": ""},
                 "server_name": "s", "utls": {"enabled": true, "fingerprint": "chrome"}}},
        {"password": "p", "server": "hy.example", "server_port": 443, "tag": "node-3", "type": "hysteria2",
         "tls": {"enabled": true, "insecure": false, "server_name": "s"}},
        {"default": "node-1", "outbounds": ["node-1", "node-2", "node-3"], "tag": "proxy", "type": "selector"},
        {"tag": "direct", "type": "direct"},
        {"default": "direct", "outbounds": ["direct", "proxy"], "tag": "route-local", "type": "selector"}
      ],
      "route": {
        "default_domain_resolver": "dns-local-1",
        "final": "proxy",
        "rule_set": [{"format": "binary", "path": "RULES/geosite-cn.srs", "tag": "geosite-cn", "type": "local"}],
        "rules": [{"action": "route", "domain_suffix": ["corp.example"], "outbound": "direct"},
                  {"action": "route", "rule_set": ["geosite-cn"], "outbound": "route-local"},
                  {"action": "resolve", "server": "dns-local-1"},
                  {"action": "route", "ip_is_private": true, "outbound": "direct"}]
      }
    })")
        .patch(json::parse(R"([{"op": "replace", "path": "/route/rule_set/0/path", "value": ")" + rules_dir +
                           R"(/geosite-cn.srs"}])"));
}

class ConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ruleset::RuleSet set;
        set.domain_suffix = {"cn"};
        auto bytes = ruleset::encode(set);
        std::ofstream(dir.path() / "geosite-cn.srs", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    base::Result<Config, std::string> load(const json& doc) {
        auto path = dir.path() / "config.json";
        std::ofstream(path) << doc.dump(2);
        return load_config(path);
    }
    testing::TempDir dir;
};

TEST_F(ConfigFiles, AcceptsWhatTheBuilderWritesAndLoadsRuleSets) {
    auto c = load(builder_document(dir.path().string()));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->outbounds.size(), 6u);
    EXPECT_EQ(c->outbounds[3].members, (std::vector<std::string>{"node-1", "node-2", "node-3"}));
    const auto& cn = c->route.rule_sets.at(0).content;
    EXPECT_TRUE(cn.matches({"www.example.cn", {}, {}, {}}));
    EXPECT_FALSE(cn.matches({"example.com", {}, {}, {}}));
    EXPECT_EQ(c->route.default_domain_resolver, "dns-local-1");
    EXPECT_EQ(c->clash_api.secret, "abc");
    EXPECT_EQ(c->inbounds.at(0).listen_port, 7890);
}

TEST_F(ConfigFiles, AcceptsTheTunShapeForChecking) {
    json doc = builder_document(dir.path().string());
    doc["inbounds"] = json::parse(R"([{"address": ["172.19.0.1/30"], "auto_route": true, "dns_mode": "hijack",
        "mtu": 9000, "route_exclude_address": ["10.0.0.0/8"], "stack": "gvisor", "tag": "tun-in", "type": "tun"}])");
    doc["route"]["auto_detect_interface"] = true;
    auto& rules = doc["route"]["rules"];
    rules.insert(rules.begin(), json::parse(R"({"action": "hijack-dns", "protocol": "dns"})"));
    rules.insert(
        rules.begin(),
        json::parse(R"({"action": "sniff", "sniffer": ["http", "tls", "quic", "dns"], "timeout": "300ms"})"));
    rules.push_back(json::parse(R"({"action": "reject", "protocol": "quic"})"));
    doc["dns"]["strategy"] = "ipv4_only";
    auto c = load(doc);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->inbounds.at(0).type, "tun");

    // Interface addresses carry host bits; ranges may be IPv6 and as wide as the whole space.
    doc["inbounds"][0]["address"] = {"172.19.0.1/30", "fdfe:dcba:9876::1/126"};
    doc["inbounds"][0]["route_exclude_address"] = {"10.0.0.0/8", "192.168.1.7/32", "fe80::/10", "::/0"};
    auto wide = load(doc);
    EXPECT_TRUE(wide.ok()) << wide.error();
}

// Every refusal is one line, and names the fault in words the application's explanation table looks for.
TEST_F(ConfigFiles, RefusesFaultyDocumentsWithARecognisableReason) {
    struct Case {
        const char* name;
        const char* patch;     // JSON patch applied to the builder's document
        const char* expected;  // substring of the lower-cased reason
    };
    const Case cases[] = {
        {"unknown top-level key", R"([{"op": "add", "path": "/bogus", "value": 1}])",
         "unknown field \"bogus\""},
        {"unknown outbound key", R"([{"op": "add", "path": "/outbounds/0/plugin", "value": "x"}])",
         "outbounds[0]: json: unknown field \"plugin\""},
        {"port as text", R"([{"op": "replace", "path": "/inbounds/0/listen_port", "value": "7890"}])",
         "inbounds[0].listen_port: bad type: expected integer, got string"},
        {"port out of range", R"([{"op": "replace", "path": "/outbounds/0/server_port", "value": 70000}])",
         "out of range"},
        {"flag as text", R"([{"op": "replace", "path": "/log/timestamp", "value": "yes"}])",
         "log.timestamp: bad type"},
        {"missing method", R"([{"op": "remove", "path": "/outbounds/0/method"}])",
         "missing field \"method\""},
        {"unknown cipher", R"([{"op": "replace", "path": "/outbounds/0/method", "value": "rc4-md5"}])",
         "unknown method: rc4-md5"},
        // Methods of the real core that this one cannot dial are refused before anything starts.
        {"2022 method",
         R"([{"op": "replace", "path": "/outbounds/0/method", "value": "2022-blake3-aes-128-gcm"}])",
         "outbounds[0].method: shadowsocks method 2022-blake3-aes-128-gcm is not supported by this build"},
        {"2022 chacha method",
         R"([{"op": "replace", "path": "/outbounds/0/method", "value": "2022-blake3-chacha20-poly1305"}])",
         "shadowsocks method 2022-blake3-chacha20-poly1305 is not supported"},
        {"no cipher", R"([{"op": "replace", "path": "/outbounds/0/method", "value": "none"}])",
         "shadowsocks method none is not supported"},
        {"unknown outbound type", R"([{"op": "replace", "path": "/outbounds/4/type", "value": "wireguard"}])",
         "unknown outbound type"},
        {"selector member missing",
         R"([{"op": "add", "path": "/outbounds/3/outbounds/-", "value": "node-9"}])",
         "outbound not found: node-9"},
        {"selector default not a member",
         R"([{"op": "replace", "path": "/outbounds/3/default", "value": "direct"}])",
         "default outbound not found"},
        {"duplicate tag", R"([{"op": "replace", "path": "/outbounds/1/tag", "value": "node-1"}])",
         "duplicate outbound tag"},
        {"rule to missing outbound", R"([{"op": "replace", "path": "/route/final", "value": "nowhere"}])",
         "outbound not found: nowhere"},
        {"rule names missing rule set",
         R"([{"op": "replace", "path": "/route/rules/1/rule_set/0", "value": "x"}])",
         "rule-set not found: x"},
        {"resolve through missing server",
         R"([{"op": "replace", "path": "/route/rules/2/server", "value": "dns-9"}])",
         "route.rules[2]: dns server not found: dns-9"},
        {"resolve with an outbound",
         R"([{"op": "add", "path": "/route/rules/2/outbound", "value": "direct"}])",
         "unknown field \"outbound\""},
        {"rule-set file missing",
         R"([{"op": "replace", "path": "/route/rule_set/0/path", "value": "/nonexistent/x.srs"}])",
         "parse rule-set geosite-cn: open /nonexistent/x.srs"},
        {"rule-set source format",
         R"([{"op": "replace", "path": "/route/rule_set/0/format", "value": "source"}])", "rule-set: format"},
        {"legacy dns server",
         R"([{"op": "add", "path": "/dns/servers/0/address", "value": "udp://1.1.1.1"}])",
         "legacy dns server formats"},
        {"no default resolver", R"([{"op": "remove", "path": "/route/default_domain_resolver"}])",
         "default_domain_resolver"},
        {"dns rule to missing server",
         R"([{"op": "replace", "path": "/dns/rules/0/server", "value": "dns-9"}])",
         "server not found: dns-9"},
        {"bad log level", R"([{"op": "replace", "path": "/log/level", "value": "loud"}])",
         "unknown value \"loud\""},
        {"bad tun name", R"([{"op": "replace", "path": "/inbounds/0", "value": {"type": "tun", "tag": "t",
            "interface_name": "this-name-is-far-too-long"}}])",
         "bad tun name"},
        {"shadowsocks without password", R"([{"op": "remove", "path": "/outbounds/0/password"}])",
         "outbounds[0].password: missing password"},
        {"shadowsocks with empty password",
         R"([{"op": "replace", "path": "/outbounds/0/password", "value": ""}])",
         "outbounds[0].password: missing password"},
        {"tun address without length", R"([{"op": "replace", "path": "/inbounds/0", "value": {"type": "tun",
            "address": ["172.19.0.1"], "route_exclude_address": ["10.0.0.0/8"]}}])",
         "inbounds[0].address: not an ip prefix: 172.19.0.1"},
        {"tun address not an address", R"([{"op": "replace", "path": "/inbounds/0", "value": {"type": "tun",
            "address": ["tun0/30"], "route_exclude_address": ["10.0.0.0/8"]}}])",
         "inbounds[0].address: not an ip prefix: tun0/30"},
        {"tun exclude host name", R"([{"op": "replace", "path": "/inbounds/0", "value": {"type": "tun",
            "address": ["172.19.0.1/30"], "route_exclude_address": ["10.0.0.0/8", "intranet.example"]}}])",
         "inbounds[0].route_exclude_address: not an ip prefix: intranet.example"},
        {"tun exclude length too long", R"([{"op": "replace", "path": "/inbounds/0", "value": {"type": "tun",
            "address": ["172.19.0.1/30"], "route_exclude_address": ["10.0.0.0/33"]}}])",
         "not an ip prefix: 10.0.0.0/33"},
        {"tun exclude empty length", R"([{"op": "replace", "path": "/inbounds/0", "value": {"type": "tun",
            "address": ["172.19.0.1/30"], "route_exclude_address": ["fd00::/"]}}])",
         "not an ip prefix: fd00::/"},
        {"listen not an address",
         R"([{"op": "replace", "path": "/inbounds/0/listen", "value": "localhost"}])", "not an ip address"},
        {"bad controller", R"([{"op": "replace", "path": "/experimental/clash_api/external_controller",
            "value": "nowhere"}])",
         "external_controller: bad address"},
    };
    for (const auto& c : cases) {
        json doc = builder_document(dir.path().string()).patch(json::parse(c.patch));
        auto r = load(doc);
        ASSERT_FALSE(r.ok()) << c.name;
        std::string reason = r.error();
        EXPECT_EQ(reason.find('\n'), std::string::npos) << c.name;
        std::transform(reason.begin(), reason.end(), reason.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_NE(reason.find(c.expected), std::string::npos) << c.name << ": " << r.error();
    }
}

TEST_F(ConfigFiles, ReportsUnreadableAndDamagedInput) {
    EXPECT_NE(load_config(dir.path() / "missing.json").error().find("No such file"), std::string::npos);
    auto path = dir.path() / "broken.json";
    std::ofstream(path) << "{\"log\": ";
    EXPECT_NE(load_config(path).error().find("syntax error"), std::string::npos);

    std::ofstream(dir.path() / "geosite-cn.srs", std::ios::binary) << "garbage";
    auto r = load(builder_document(dir.path().string()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("parse rule-set geosite-cn: not a rule-set file"), std::string::npos)
        << r.error();

    // A set whose rule names a process: read, but a condition this core cannot judge, so refused by name.
    const std::uint8_t body[] = {1, 0, 11, 1, 4, 'c', 'u', 'r', 'l', 0xFF, 0};
    uLongf size = compressBound(sizeof body);
    std::string file(4 + size, '\0');
    file.replace(0, 4, "SRS\x03");
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(file.data() + 4), &size, body, sizeof body), Z_OK);
    file.resize(4 + size);
    std::ofstream(dir.path() / "geosite-cn.srs", std::ios::binary) << file;
    r = load(builder_document(dir.path().string()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(
        r.error().find("parse rule-set geosite-cn: rule item process_name is not supported by this core"),
        std::string::npos)
        << r.error();
}

}  // namespace
}  // namespace tolm::proxycore
