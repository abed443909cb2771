/*
 * Exercises the HTTPS check on three levels: parsing and address rules as plain functions, the
 * check loop over a scripted probe and fake services, and the live probe against TLS servers
 * inside a private network. The scripted probe looks names and pages up by exact text, so a
 * wrongly built redirect URL shows up as a failed request, and it records each fetch so that route
 * and address order can be compared. The live tests return early after run_inside_private_network
 * when they are not yet inside, and do their work only when they are. The last one goes through a
 * started runtime and a node, not a direct connection.
 */
#include "src/net_tools/http_check.hpp"

#include <gtest/gtest.h>

#include "src/net_tools/net_tools_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/private_address.hpp"
#include "testing/private_network.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::net_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::call_tool;
using test::FakeServices;

// One table holds accepted and refused texts; a null url marks a refused row, and the loop below
// reads the other columns accordingly.
TEST(HttpCheckTargets, AddressesAreConfinedToHttpsOn443) {
    const struct {
        const char* text;
        const char* url;     // nullptr: refused
        const char* reason;  // or the host when accepted
        // Null in accepted rows, where it is not read.
        const char* message;
    } cases[] = {
        {"HTTPS://h.example/", nullptr, "insecure_scheme", "只支持 https:// 开头的地址"},
        {"http://h.example/", nullptr, "insecure_scheme", "只支持 https:// 开头的地址"},
        {"  https://H.Example.:443/a/b?x=1#top \t", "https://h.example/a/b?x=1", "h.example", nullptr},
        {"https://h.example?x=1", "https://h.example/?x=1", "h.example", nullptr},
        {"https://h.example", "https://h.example/", "h.example", nullptr},
        {"https://h.example#frag", "https://h.example/", "h.example", nullptr},
        {"https://h.example:+443", "https://h.example/", "h.example", nullptr},
        {"https://h.example:0443/p", "https://h.example/p", "h.example", nullptr},
        {"https://h.example:", nullptr, "invalid_url", "端口格式不对"},
        {"https://h.example:44x", nullptr, "invalid_url", "端口格式不对"},
        {"https://h.example:-443", nullptr, "invalid_url", "端口格式不对"},
        {"https://h.example:99999", nullptr, "invalid_url", "端口格式不对"},
        {"https://h.example:8443", nullptr, "unsupported_port", "只允许 443 端口"},
        {"https://:80/", nullptr, "unsupported_port", "只允许 443 端口"},
        {"https://[2001:db8::1]/", "https://[2001:db8::1]/", "2001:db8::1", nullptr},
        {"https://[2001:db8::1]:8443/", nullptr, "unsupported_port", "只允许 443 端口"},
        {"https://[2001:db8::1]x/", nullptr, "invalid_url", "端口格式不对"},
        {"https://[2001:db8::1", nullptr, "invalid_url", "IPv6 地址格式不对"},
        {"https://2001:db8::1/", nullptr, "invalid_url", "IPv6 地址要加方括号"},
        {"https://user:pw@h.example/", nullptr, "invalid_url", "地址里不能带用户名或密码"},
        {"https://.../", nullptr, "invalid_url", "地址里缺少主机名"},
        {"https:///path", nullptr, "invalid_url", "地址里缺少主机名"},
        {"https://bücher.example/", nullptr, "invalid_url", "这个工具只接受 ASCII 域名，请用 punycode 形式"},
        {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example",
         nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_https_url(c.text);
        if (c.url) {
            // The streamed error is evaluated only when the assertion fails, so error() is not
            // asked of a target that parsed.
            ASSERT_TRUE(parsed) << c.text << " " << parsed.error().message;
            EXPECT_EQ(parsed->url, c.url);
            EXPECT_EQ(parsed->host, c.reason);
            EXPECT_EQ(parsed->port, 443);
        } else {
            // Has to stop the test on failure, since the next lines read error().
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().code, "INVALID_ARGUMENT");
            EXPECT_EQ(parsed.error().message, c.message) << c.text;
            // Compares the whole object, so an extra key in details would fail as well.
            EXPECT_EQ(parsed.error().details, (json{{"reason", c.reason}})) << c.text;
        }
    }
    // host is kept without brackets; origin must put them back.
    EXPECT_EQ(parse_https_url("https://[2001:db8::1]/")->origin(), "https://[2001:db8::1]");

    // Two path segments and a query, so each relative form below shows what it keeps and what it
    // replaces.
    const auto current = parse_https_url("https://h.example/a/b?x=1").value();
    // "/c" keeps the origin, "?page=2" also the path, "c" only the folder "/a/", and
    // "//cdn.example/x" nothing but the scheme. The last row has spaces around it, which are
    // trimmed first.
    const std::pair<const char*, const char*> redirects[] = {
        {"/c", "https://h.example/c"},
        {"?page=2", "https://h.example/a/b?page=2"},
        {"c", "https://h.example/a/c"},
        {"//cdn.example/x", "https://cdn.example/x"},
        {" https://other.example ", "https://other.example/"},
    };
    for (const auto& [location, url] : redirects)
        EXPECT_EQ(next_target(current, location).value().url, url) << location;
    for (const char* refused : {"http://h.example/", "ftp://h.example/", "HTTPS://h.example/"})
        EXPECT_EQ(next_target(current, refused).error().details, (json{{"reason", "insecure_scheme"}}))
            << refused;
    EXPECT_EQ(next_target(current, "   ").error().message, "跳转地址为空");
    // An absolute https Location does not skip the port rule.
    EXPECT_EQ(next_target(current, "https://h.example:8443/").error().details,
              (json{{"reason", "unsupported_port"}}));
}

TEST(HttpCheckTargets, OnlyPublicAddressesMayBeFetched) {
    for (const char* refused : {"100.64.0.1",
                                "100.127.255.255",
                                "192.0.0.8",
                                "10.0.0.5",
                                "127.0.0.1",
                                "0.1.2.3",
                                "169.254.1.1",
                                "172.31.0.1",
                                "192.168.1.1",
                                "192.0.2.1",
                                "198.51.100.1",
                                "203.0.113.1",
                                "224.0.0.1",
                                "255.255.255.255",
                                "::ffff:10.0.0.1",
                                "::10.0.0.1",
                                "::",
                                "::1",
                                "fe80::1",
                                "fd00::1",
                                "ff02::1",
                                "not-an-ip",
                                ""})
        EXPECT_FALSE(is_public_ip(refused)) << refused;
    for (const char* allowed : {"100.128.0.1", "192.0.1.8", "::ffff:8.8.8.8", "8.8.8.8", "198.18.0.1",
                                "240.0.0.1", "fec0::1", "2001:db8::1", "2606:4700::1111"})
        EXPECT_TRUE(is_public_ip(allowed)) << allowed;

    // 11 bytes of name and 3 of value; a counted separator would make it more than 14.
    EXPECT_EQ(header_bytes({{"x-tenbytes!", "abc"}}), 14u);
    // 10 + 3 and 10 + 5: a repeated name counts again and is not merged.
    EXPECT_EQ(header_bytes({{"set-cookie", "abc"}, {"set-cookie", "abcde"}}), 28u);
    EXPECT_EQ(header_bytes({}), 0u);
    EXPECT_EQ(fetch_failure_text({base::HttpErrorCode::timeout, "x"}), "等响应超时");
    // The code says nothing about TLS here, so the word "certificate" in the message decides.
    EXPECT_EQ(fetch_failure_text({base::HttpErrorCode::other, "SSL certificate problem"}), "TLS 握手失败");
    // "refused" holds none of the TLS words, so the code decides.
    EXPECT_EQ(fetch_failure_text({base::HttpErrorCode::connect_failed, "refused"}),
              "连接没有建立（被拒绝或不可达）");
    EXPECT_EQ(fetch_failure_text({base::HttpErrorCode::receive_failed, "reset"}), "响应无法解析");
    // send_failed matches no branch and falls through to the general text.
    EXPECT_EQ(fetch_failure_text({base::HttpErrorCode::send_failed, "x"}), "请求失败");
}

// A probe whose names and answers the test scripts; it records the fetches.
class ScriptedProbe final : public HttpProbe {
  public:
    // Keyed by host as CheckTarget holds it: lower case, without brackets or trailing dots.
    std::map<std::string, base::Result<std::vector<std::string>, ProbeFailure>> names;
    std::map<std::string, base::Result<ProbeResponse, ProbeFailure>> pages;
    // Slept inside fetch, to use up the check's budget.
    std::chrono::milliseconds fetch_delay{0};
    // Holds copies, because the references passed to fetch may not outlive the call.
    struct Fetch {
        std::string url;
        std::vector<std::string> addresses;
        ProbeRoute route;
    };
    std::vector<Fetch> fetches;

    base::Result<std::vector<std::string>, ProbeFailure> resolve(const std::string& host, std::uint16_t,
                                                                 std::chrono::milliseconds,
                                                                 const base::CancellationToken&) override {
        // The timeout is ignored, so a name still resolves when no time is left and the check's
        // own test of the remaining time has to stop it.
        const auto it = names.find(host);
        // timed_out keeps its default of false, so an unscripted name counts as a network failure,
        // not a timeout.
        return it == names.end() ? base::err(ProbeFailure{"解析不了 " + host}) : it->second;
    }
    base::Result<ProbeResponse, ProbeFailure> fetch(const std::string& url,
                                                    const std::vector<std::string>& addresses,
                                                    const ProbeRoute& route, std::chrono::milliseconds,
                                                    const base::CancellationToken&) override {
        // Recorded before the lookup, so a request for an unscripted page is counted too.
        fetches.push_back({url, addresses, route});
        std::this_thread::sleep_for(fetch_delay);
        const auto it = pages.find(url);
        return it == pages.end() ? base::err(ProbeFailure{"请求失败"}) : it->second;
    }
};

// The server is always "nginx" and there is no cf_mitigated, so results built from it carry a
// server fact and no captcha fact.
ProbeResponse head(std::uint16_t status, std::uint64_t bytes = 100,
                   std::optional<std::string> location = std::nullopt) {
    return ProbeResponse{status, bytes, std::move(location), std::string("nginx"), std::nullopt};
}

class HttpCheckRun : public ::testing::Test {
  protected:
    HttpCheckRun() {
        // An idle state means the direct route, the starting point for tests that do not call
        // connected().
        services->answer_json("runtime_status", {{"state", "idle"}});
        // IPv6 stands first on purpose of the ordering checks: a list passed on unchanged would
        // differ from one with IPv4 moved to the front.
        probe->names["site.example"] = std::vector<std::string>{"2606:4700::1", "198.18.0.7", "198.18.0.8"};
        probe->pages["https://site.example/"] = head(200);
    }
    void connected(json status) {
        // The idle answer from the constructor is cleared before the new status is set.
        services->clear("runtime_status");
        services->answer_json("runtime_status", std::move(status));
    }
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    // Members are built in the order they are declared, so tool must stay below the two pointers
    // it copies.
    HttpCheckTool tool{probe, services};
};

// Each row fails in a different check, and afterwards the services must not have been asked even
// once.
TEST_F(HttpCheckRun, ArgumentsAreCheckedBeforeAnythingIsAsked) {
    // 999 and 15001 lie just outside the range and get the range message, while 5000.0, -1 and
    // "5000" are not taken as counts and get the integer message. The row with "b" and "a" expects
    // "a", because nlohmann's objects iterate in key order.
    const struct {
        json input;
        const char* reason;
        const char* message;
    } cases[] = {
        {json::array(), "invalid_argument", "参数必须是一个对象"},
        {json::object(), "invalid_url", "缺少要检查的地址"},
        {{{"url", "  "}}, "invalid_url", "缺少要检查的地址"},
        {{{"URL", "https://site.example/"}}, "unknown_argument", "不支持的参数 URL"},
        {{{"url", "https://site.example/"}, {"b", 1}, {"a", 1}}, "unknown_argument", "不支持的参数 a"},
        {{{"url", "https://site.example/"}, {"timeout_ms", 999}},
         "invalid_timeout",
         "timeout_ms 要在 1000–15000 之间"},
        {{{"url", "https://site.example/"}, {"timeout_ms", 15001}},
         "invalid_timeout",
         "timeout_ms 要在 1000–15000 之间"},
        {{{"url", "https://site.example/"}, {"timeout_ms", 5000.0}},
         "invalid_timeout",
         "timeout_ms 必须是整数"},
        {{{"url", "https://site.example/"}, {"timeout_ms", -1}}, "invalid_timeout", "timeout_ms 必须是整数"},
        {{{"url", "https://site.example/"}, {"timeout_ms", "5000"}},
         "invalid_timeout",
         "timeout_ms 必须是整数"},
        {{{"url", "http://site.example/"}}, "insecure_scheme", "只支持 https:// 开头的地址"},
    };
    for (const auto& c : cases) {
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(called.outcome.summary, c.message) << c.input;
        EXPECT_EQ(called.outcome.error->details, (json{{"reason", c.reason}}));
    }
    // Must stand before the next loop, whose valid calls do read the status.
    EXPECT_EQ(services->call_count("runtime_status"), 0u);
    // Null takes the default, and both limits are themselves allowed.
    for (const json& timeout : {json(nullptr), json(1000), json(15000)})
        EXPECT_FALSE(
            call_tool(tool, json{{"url", "https://site.example"}, {"timeout_ms", timeout}}).result.is_error);
}

TEST_F(HttpCheckRun, TheRouteFollowsTheConnection) {
    const auto direct = call_tool(tool, json{{"url", " https://site.example "}});
    EXPECT_EQ(direct.result.content, "网页返回 200（直连）");
    // The result repeats the argument, trimmed but not normalized: no final slash is added.
    EXPECT_EQ(direct.data()["url"], "https://site.example");
    EXPECT_EQ(direct.data()["via"], "direct");
    EXPECT_EQ(direct.data()["tls_ok"], true);
    EXPECT_EQ(direct.data()["error"], nullptr);
    // Address families are reported on failures only.
    EXPECT_FALSE(direct.data().contains("address_families"));
    // The two IPv4 addresses move to the front and keep their order between them.
    EXPECT_EQ(probe->fetches.back().addresses,
              (std::vector<std::string>{"198.18.0.7", "198.18.0.8", "2606:4700::1"}));
    EXPECT_EQ(probe->fetches.back().route.kind, ProbeRoute::Kind::Direct);
    const auto facts = direct.facts();
    // Stops the test when the number is wrong, since the lines below index into the list.
    ASSERT_EQ(facts.size(), 4u);
    EXPECT_EQ(facts[0], (json{{"key", "http.status_code"}, {"params", {{"code", 200}}}}));
    EXPECT_EQ(facts[1]["key"], "http.elapsed_ms");
    EXPECT_EQ(facts[2], (json{{"key", "http.redirects"}, {"params", {{"count", 0}}}}));
    EXPECT_EQ(facts[3], (json{{"key", "http.server"}, {"params", {{"name", "nginx"}}}}));

    // "degraded" still counts as connected, so the request goes to the mixed port.
    connected({{"state", "degraded"}, {"mode", "system_proxy"}, {"mixed_port", 7890}});
    const auto proxied = call_tool(tool, json{{"url", "https://site.example"}});
    EXPECT_EQ(proxied.result.content, "网页返回 200（走 VPN）");
    EXPECT_EQ(probe->fetches.back().route.kind, ProbeRoute::Kind::Proxy);
    EXPECT_EQ(probe->fetches.back().route.proxy, "http://127.0.0.1:7890");

    // A port given as text is not usable, and the check falls back to direct, even though the
    // state is running.
    connected({{"state", "running"}, {"mode", "system_proxy"}, {"mixed_port", "7890"}});
    EXPECT_EQ(call_tool(tool, json{{"url", "https://site.example"}}).data()["via"], "direct");

    // "starting" counts as connected too. The TUN route drops the IPv6 address instead of moving
    // it to the back.
    connected({{"state", "starting"}, {"mode", "tun"}});
    EXPECT_EQ(call_tool(tool, json{{"url", "https://site.example"}}).data()["via"], "tunnel");
    EXPECT_EQ(probe->fetches.back().addresses, (std::vector<std::string>{"198.18.0.7", "198.18.0.8"}));
    // With its one address dropped, nothing is left to fetch. That is a finding about the site, so
    // the tool result is not an error.
    probe->names["v6.example"] = std::vector<std::string>{"2606:4700::1"};
    const auto v6 = call_tool(tool, json{{"url", "https://v6.example"}});
    EXPECT_FALSE(v6.result.is_error);
    EXPECT_EQ(v6.result.content,
              "没访问成功（走 VPN）：TUN 模式下不接管 IPv6，这个域名只有 IPv6 地址，测不了");
    // The family is still named although the filtered list is empty.
    EXPECT_EQ(v6.data()["address_families"], json({"ipv6"}));
    EXPECT_EQ(v6.data()["status"], nullptr);
    EXPECT_EQ(v6.data()["tls_ok"], false);
    EXPECT_EQ(v6.facts(), json::array({{{"key", "http.error"}, {"params", {{"reason", "network"}}}}}));

    services->clear("runtime_status");
    // An unreadable status is a tool failure with a fixed text; the service's own "x" does not
    // appear in it.
    services->fail("runtime_status", services::svc_error("INTERNAL", "x"));
    EXPECT_EQ(call_tool(tool, json{{"url", "https://site.example"}}).outcome.summary,
              "读不到连接状态，稍后再试");
}

TEST_F(HttpCheckRun, RedirectsPrivateNamesHeadsAndTheBudget) {
    // Each page /rN redirects to the next one. The line after the loop turns /r5 into a 200, so
    // starting at /r0 takes exactly five redirects.
    for (int i = 0; i < 6; ++i)
        probe->pages["https://site.example/r" + std::to_string(i)] =
            head(302, 100, "/r" + std::to_string(i + 1));
    probe->pages["https://site.example/r5"] = head(200);
    const auto five = call_tool(tool, json{{"url", "https://site.example/r0"}});
    EXPECT_EQ(five.result.content, "网页返回 200（直连）");
    EXPECT_EQ(five.data()["redirects"], 5);
    // Stays the address asked for, not the one the redirects ended at.
    EXPECT_EQ(five.data()["url"], "https://site.example/r0");
    // Now /r5 redirects as well. That is the sixth, and the check gives up without asking for /r6.
    probe->pages["https://site.example/r5"] = head(302, 100, "/r6");
    const auto six = call_tool(tool, json{{"url", "https://site.example/r0"}});
    EXPECT_EQ(six.outcome.summary, "跳转超过 5 次，放弃");
    EXPECT_EQ(six.outcome.error->details, (json{{"reason", "invalid_url"}}));

    // One address passes and one does not, which is enough to refuse the name. Reached through a
    // redirect, it shows that later hops are judged like the first.
    probe->names["inside.example"] = std::vector<std::string>{"198.18.0.9", "10.0.0.5"};
    probe->pages["https://site.example/away"] = head(301, 100, "https://inside.example/");
    const auto away = call_tool(tool, json{{"url", "https://site.example/away"}});
    EXPECT_EQ(away.outcome.summary, "这个地址指向本机或内网，不能访问");
    EXPECT_EQ(away.outcome.error->details, (json{{"reason", "private_address"}}));
    probe->pages["https://site.example/plain"] = head(301, 100, "http://site.example/");
    EXPECT_EQ(call_tool(tool, json{{"url", "https://site.example/plain"}}).outcome.error->details,
              (json{{"reason", "insecure_scheme"}}));
    // A 301 without a Location has nowhere to go and is reported as the final answer.
    probe->pages["https://site.example/nowhere"] = head(301);
    EXPECT_EQ(call_tool(tool, json{{"url", "https://site.example/nowhere"}}).result.content,
              "网页返回 301（直连）");

    // Exactly the limit still passes; the next case is one byte over.
    probe->pages["https://site.example/big"] = head(204, 65'536);
    EXPECT_EQ(call_tool(tool, json{{"url", "https://site.example/big"}}).result.content,
              "网页返回 204（直连）");
    probe->pages["https://site.example/big"] = head(204, 65'537);
    const auto big = call_tool(tool, json{{"url", "https://site.example/big"}});
    EXPECT_EQ(big.result.content, "没访问成功（直连）：响应头异常大，没有按完整响应判断");
    // The head did arrive, so its status and tls_ok are kept next to the error.
    EXPECT_EQ(big.data()["status"], 204);
    EXPECT_EQ(big.data()["tls_ok"], true);
    // The site has addresses of both kinds, and the direct route drops neither.
    EXPECT_EQ(big.data()["address_families"], json({"ipv4", "ipv6"}));
    EXPECT_EQ(big.facts(),
              json::array({{{"key", "http.error"}, {"params", {{"reason", "headers_too_large"}}}}}));

    // No server is given, so the captcha fact is the last one in the list.
    probe->pages["https://site.example/cf"] =
        ProbeResponse{403, 10, std::nullopt, std::nullopt, std::string("challenge")};
    const auto cf = call_tool(tool, json{{"url", "https://site.example/cf"}});
    EXPECT_EQ(cf.result.content, "网页返回 403（直连）；站点要求人机验证");
    EXPECT_EQ(cf.facts().back(), (json{{"key", "http.captcha_required"}}));
    probe->pages["https://site.example/cf"] =
        ProbeResponse{200, 10, std::nullopt, std::nullopt, std::string("managed")};
    // Another value than "challenge" still gives the fact, but the summary gains no sentence.
    const auto managed = call_tool(tool, json{{"url", "https://site.example/cf"}});
    EXPECT_EQ(managed.result.content, "网页返回 200（直连）");
    EXPECT_EQ(managed.facts().back(), (json{{"key", "http.captcha_required"}}));

    const auto unknown = call_tool(tool, json{{"url", "https://nowhere.example"}});
    EXPECT_EQ(unknown.result.content, "没访问成功（直连）：解析不了 nowhere.example");
    // Resolution failed before any address was judged, so there are no families to report.
    EXPECT_FALSE(unknown.data().contains("address_families"));
    // A lookup that succeeds with an empty list has its own text, different from a failed lookup.
    probe->names["empty.example"] = std::vector<std::string>{};
    EXPECT_EQ(call_tool(tool, json{{"url", "https://empty.example"}}).result.content,
              "没访问成功（直连）：解析不到这个域名");
    // The true flag, not the text, turns this into the reason "timeout".
    probe->names["slow.example"] = base::err(ProbeFailure{"等响应超时", true});
    EXPECT_EQ(call_tool(tool, json{{"url", "https://slow.example"}}).facts(),
              json::array({{{"key", "http.error"}, {"params", {{"reason", "timeout"}}}}}));

    // The budget runs out across redirects: the next request is not made.
    probe->fetch_delay = 600ms;
    // Taken before the call, so the last line can count just this call's fetches.
    const auto fetched = probe->fetches.size();
    // With 1000 ms and 600 ms for each fetch, the first ends near 600 and the second may start
    // with about 400 left. It ends near 1200, past the deadline, so the third hop resolves its
    // name but does not fetch.
    const auto spent = call_tool(tool, json{{"url", "https://site.example/r0"}, {"timeout_ms", 1000}});
    EXPECT_EQ(spent.result.content, "没访问成功（直连）：等响应超时");
    EXPECT_EQ(spent.facts(), json::array({{{"key", "http.error"}, {"params", {{"reason", "timeout"}}}}}));
    EXPECT_EQ(probe->fetches.size(), fetched + 2);
}

// ---- against a TLS server on 443 inside a private network ----

void check_live(
    const std::function<void(HttpCheckTool&, testing::ScriptedHttpServer&, const testing::TestCa&)>& body) {
    // The address is set up before the server binds to it. It has to be one is_public_ip accepts,
    // or the check would refuse the test's own server.
    testing::add_loopback_address_inside("198.18.0.1", {"check.example"});
    testing::TestCa ca({"check.example"});
    testing::ScriptedHttpServer server(ca, "198.18.0.1", 443);
    auto services = std::make_shared<FakeServices>();
    // Idle again, so the live probe connects directly to the resolved address.
    services->answer_json("runtime_status", {{"state", "idle"}});
    base::HttpClientOptions options;
    // The probe gets this CA so that the server's certificate verifies; a server signed by another
    // one fails the handshake, as a later test shows.
    options.ca_file = ca.ca_file().string();
    HttpCheckTool tool(std::make_shared<LiveHttpProbe>(options), services);
    // The server, CA and tool live on this frame, so body must not keep references to them after
    // it returns.
    body(tool, server, ca);
}

TEST(HttpCheckLive, ATlsServerOnAPublicNameAnswersAndItsHeadIsMeasured) {
    // The first pass, outside the network, ends here; the rest needs the addresses and port 443
    // set up inside it.
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network();
        return;
    }
    check_live([](HttpCheckTool& tool, testing::ScriptedHttpServer& server, const testing::TestCa&) {
        // The body's text plays no part in the result, because fetch drops the stream after
        // reading the head.
        testing::ScriptedResponse ok = testing::ScriptedResponse::text(200, "body never read");
        ok.headers = {{"Server", "scripted"}};
        server.on("GET", "/", ok);
        const auto called = call_tool(tool, json{{"url", "https://check.example/"}});
        EXPECT_EQ(called.result.content, "网页返回 200（直连）") << called.data();
        EXPECT_EQ(called.data()["server"], "scripted");
        // Looks at what the server received, so it also shows that the request carried the probe's
        // own agent name.
        EXPECT_EQ(server.requests().back().header("User-Agent"), "Tolm-Check/1.0");

        // The same chain as with the scripted probe, now with Location values read from real
        // response heads.
        for (int i = 0; i < 6; ++i)
            server.on("GET", "/r" + std::to_string(i),
                      testing::ScriptedResponse::redirect(302, "/r" + std::to_string(i + 1)));
        server.on("GET", "/r5", testing::ScriptedResponse::text(200, "end"));
        EXPECT_EQ(call_tool(tool, json{{"url", "https://check.example/r0"}}).data()["redirects"], 5);
        server.on("GET", "/r5", testing::ScriptedResponse::redirect(302, "/r6"));
        EXPECT_EQ(call_tool(tool, json{{"url", "https://check.example/r0"}}).outcome.summary,
                  "跳转超过 5 次，放弃");

        // A head padded to exactly the limit and to one byte past it. Only the pad's length changes between
        // requests, so the rest of the head is a fixed size and the pad that crosses the limit is found by
        // halving.
        const auto measured = [&](std::size_t n) {
            // The rest of the head must stay the same length between calls, so status and body are
            // fixed here and only n varies.
            testing::ScriptedResponse r = testing::ScriptedResponse::text(204, "");
            r.headers = {{"X-Pad", std::string(n, 'a')}};
            server.on("GET", "/pad", r);
            return call_tool(tool, json{{"url", "https://check.example/pad"}});
        };
        // The search needs one length that passes and one that fails. 60000 leaves room for the
        // other headers below 65536, and 66000 is over the limit by itself.
        std::size_t lo = 60'000;
        auto at = measured(lo);
        ASSERT_EQ(at.data()["status"], 204) << at.data();
        std::size_t hi = 66'000;
        // Inside the loop lo has passed and hi counts as too large, until they are neighbours. A
        // gap of 6000 needs at most 13 halvings.
        while (lo + 1 < hi) {
            const std::size_t mid = (lo + hi) / 2;
            // The families appear only in failed results, so their presence marks a pad that is
            // too long.
            if (measured(mid).data().contains("address_families"))
                hi = mid;
            else
                lo = mid;
        }
        // lo is now the longest pad that passes, which puts the counted head at the limit, and lo
        // + 1 puts it one byte over.
        const auto exact = measured(lo);
        EXPECT_EQ(exact.result.content, "网页返回 204（直连）");
        const auto over = measured(lo + 1);
        EXPECT_EQ(over.result.content, "没访问成功（直连）：响应头异常大，没有按完整响应判断");
        EXPECT_EQ(over.data()["status"], 204);
        EXPECT_EQ(over.data()["tls_ok"], true);
    });
}

TEST(HttpCheckLive, PrivateNamesUntrustedCertificatesAndSilentServersFailAsTheySay) {
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network();
        return;
    }
    check_live([](HttpCheckTool& tool, testing::ScriptedHttpServer& server, const testing::TestCa&) {
        // Nothing listens on this address and nothing needs to: the check refuses it before
        // connecting.
        testing::add_loopback_address_inside("10.0.0.5", {"private.example"});
        const auto inside = call_tool(tool, json{{"url", "https://private.example/"}});
        EXPECT_EQ(inside.outcome.error->details, (json{{"reason", "private_address"}}));

        testing::add_loopback_address_inside("198.18.0.2", {"untrusted.example"});
        // This CA is not in the tool's options, so its server's certificate cannot be verified
        // though the name on it is right.
        testing::TestCa other({"untrusted.example"});
        testing::ScriptedHttpServer untrusted(other, "198.18.0.2", 443);
        untrusted.on("GET", "/", testing::ScriptedResponse::text(200, "x"));
        EXPECT_EQ(call_tool(tool, json{{"url", "https://untrusted.example/"}}).result.content,
                  "没访问成功（直连）：TLS 握手失败");

        // The server accepts the request and then sends no answer, so the fetch runs into the 1000
        // ms limit.
        server.on("GET", "/silent", testing::ScriptedResponse::stall());
        const auto silent =
            call_tool(tool, json{{"url", "https://check.example/silent"}, {"timeout_ms", 1000}});
        EXPECT_EQ(silent.result.content, "没访问成功（直连）：等响应超时");
        EXPECT_EQ(silent.data()["address_families"], json({"ipv4"}));
        // The text speaks of a timeout, but the reason is "network": check gives fetch failures
        // that verdict and keeps "timeout" for a slow resolution or a spent budget.
        EXPECT_EQ(silent.facts(),
                  json::array({{{"key", "http.error"}, {"params", {{"reason", "network"}}}}}));

        // The address exists but no server listens on 443, which gives the connection text and not
        // a timeout or a TLS error.
        testing::add_loopback_address_inside("198.18.0.3", {"closed.example"});
        EXPECT_EQ(call_tool(tool, json{{"url", "https://closed.example/"}}).result.content,
                  "没访问成功（直连）：连接没有建立（被拒绝或不可达）");
    });
}

TEST(HttpCheckLive, ThroughTheRunningCoreAndTheNode) {
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network();
        return;
    }
    // Set up by hand and not through check_live, because this test brings its own services from
    // World.
    testing::add_loopback_address_inside("198.18.0.1", {"check.example"});
    testing::TestCa ca({"check.example"});
    testing::ScriptedHttpServer server(ca, "198.18.0.1", 443);
    server.on("GET", "/", testing::ScriptedResponse::text(200, "through the node"));
    // The core routes the name by a public address, so the proxy-all plan sends it to the node.
    testing::ScopedEnv core_hosts("TOLM_STANDIN_HOSTS", "check.example=192.0.2.10");
    testing::SsServer node{"chacha20-ietf-poly1305", "check-password", true};
    services::test::World w;
    // The system_proxy mode makes route_of choose the proxy route, with the port the started
    // runtime reports.
    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    auto connected = w.services->runtime_start("p");
    // Stops here on failure, since the port is read from the result further down.
    ASSERT_TRUE(connected) << connected.error().display();
    base::HttpClientOptions options;
    // Still needed behind a proxy: TLS runs between the probe and the site, so the probe verifies
    // the certificate itself.
    options.ca_file = ca.ca_file().string();
    HttpCheckTool tool(std::make_shared<LiveHttpProbe>(options), w.services);
    const auto called = call_tool(tool, json{{"url", "https://check.example/"}});
    EXPECT_EQ(called.result.content, "网页返回 200（走 VPN）") << called.data();
    // The summary's wording comes from the status alone; the node's log shows that the connection
    // really went through it, and that it was asked for by name.
    EXPECT_NE(node.log().find("connect to check.example:443"), std::string::npos) << node.log();

    // A proxy port nobody listens on gives the connection text.
    (void)w.services->runtime_stop();
    // After the stop, the real services would no longer report a running state. The fake repeats
    // the old status and port, so the tool still picks the proxy and meets a closed port.
    auto gone = std::make_shared<FakeServices>();
    gone->answer_json(
        "runtime_status",
        {{"state", "running"}, {"mode", "system_proxy"}, {"mixed_port", (*connected)["mixed_port"]}});
    HttpCheckTool stale(std::make_shared<LiveHttpProbe>(options), gone);
    EXPECT_EQ(call_tool(stale, json{{"url", "https://check.example/"}}).result.content,
              "没访问成功（走 VPN）：连接没有建立（被拒绝或不可达）");
}

}  // namespace
}  // namespace tolm::net_tools
