// The network configuration, repair, free-node and routing tools on a service object that answers the
// shapes of the network, node and routing services.
#include "src/net_tools/net.hpp"

#include <gtest/gtest.h>

#include "src/net_tools/net_tools_test_support.hpp"
#include "src/net_tools/routing.hpp"

namespace tolm::net_tools {
namespace {

using nlohmann::json;
using test::call_tool;
using test::FakeServices;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded calls do not
// pass from one test to the next. Within a test they share one fake, which is why the methods are
// cleared between cases.
class NetTools : public ::testing::Test {
  protected:
    // Shared with the tool under test, so the test can still script answers and read the recorded
    // calls after the tool has been built.
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
};

// Server and port are taken as json rather than string and number so that a case can pass null or
// a wrong type.
json proxy(bool enabled, json server, json port) {
    return {{"enabled", enabled}, {"server", std::move(server)}, {"port", std::move(port)}};
}

TEST_F(NetTools, NetConfigGetReadsProxiesDnsInterfaceAndListeners) {
    NetConfigGetTool tool(services);
    // The padded server checks trimming, the disabled https entry checks that http is used, and
    // Ethernet has no enabled proxy, so it counts only towards the total.
    json snapshot{
        {"platform", "linux"},
        {"proxies",
         {{{"service", "Wi-Fi"},
           {"http", proxy(true, " 127.0.0.1 ", 7890)},
           {"https", proxy(false, nullptr, nullptr)}},
          {{"service", "Ethernet"}, {"http", proxy(false, nullptr, nullptr)}}}},
        {"dns",
         {{"servers", {"192.0.2.53", "192.0.2.54"}}, {"probe_domain", "example.com"}, {"resolvable", true}}},
        {"route", {{"default_interface", "en0"}, {"default_gateway", "192.0.2.1"}}},
        {"interfaces", json::array()},
        {"listeners", {{{"port", 1}}, {{"port", 2}}, {{"port", 3}}}}};
    services->answer_json("net_config_get", snapshot);
    const auto called = call_tool(tool, json::object());
    // One of two services has a proxy, hence "1/2"; the two DNS servers and three listeners are
    // array lengths, and the listeners' port values do not appear.
    EXPECT_EQ(called.result.content,
              "代理：1/2 个网络服务已设代理（Wi-Fi 127.0.0.1:7890）\nDNS：可解析（探测 example.com，2 "
              "个服务器）\n默认接口：en0\n"
              "回环监听端口：3 个");
    // The count is 2, all services listed, not the one with a proxy. Array comparison also fixes
    // the order, with the service count first.
    EXPECT_EQ(called.facts(),
              json::array({{{"key", "net.service_count"}, {"params", {{"count", 2}}}},
                           {{"key", "net.default_interface"}, {"params", {{"name", "en0"}}}}}));
    // The data is the snapshot unchanged, including the platform and gateway that the summary
    // leaves out.
    EXPECT_EQ(called.data(), snapshot);

    // An empty snapshot still gives four lines, each with its fallback.
    EXPECT_EQ(summarise_net_config(json::object()),
              "代理：0 个网络服务，都没有设置代理\nDNS：不可解析（0 "
              "个服务器）\n默认接口：未知\n回环监听端口：0 个");
    // In the first service the enabled http entry with an empty server wins over the usable https
    // one, and the missing name becomes "-". In the second, http is disabled, so https is used,
    // and its null port leaves "h" alone. The text "true" is not a boolean true, the empty probe
    // domain is printed as it is, and the empty interface reads as unknown.
    EXPECT_EQ(
        summarise_net_config(
            {{"proxies",
              {{{"http", proxy(true, "", 1)}, {"https", proxy(true, "h", 2)}},
               {{"service", "S"}, {"http", proxy(false, "x", 1)}, {"https", proxy(true, "h", nullptr)}}}},
             {"dns", {{"resolvable", "true"}, {"probe_domain", ""}}},
             {"route", {{"default_interface", ""}}}}),
        "代理：2/2 个网络服务已设代理（- 已启用（地址未配置）、S h）\nDNS：不可解析（探测 ，0 "
        "个服务器）\n默认接口：未知\n"
        "回环监听端口：0 个");

    // The first three rows differ only in how the message ends: without a stop, with one, and
    // empty. The hint must follow exactly one stop in each. The last row has another code, so its
    // message stays as it is with no hint.
    const struct {
        services::Error error;
        const char* code;
        const char* summary;
    } failures[] = {
        {services::svc_error("UNSUPPORTED", "这台电脑读不到"), "UNSUPPORTED",
         "这台电脑读不到。当前平台不支持读取这些信息；可以用 DiagRun 做网络诊断。"},
        {services::svc_error("UNSUPPORTED", "读不到。"), "UNSUPPORTED",
         "读不到。当前平台不支持读取这些信息；可以用 DiagRun 做网络诊断。"},
        {services::svc_error("UNSUPPORTED", ""), "UNSUPPORTED",
         "。当前平台不支持读取这些信息；可以用 DiagRun 做网络诊断。"},
        // The real service until the network readings are built.
        {services::not_built_error("net_config_get"), "INTERNAL", "net_config_get 还没有实现"},
    };
    for (const auto& f : failures) {
        services->clear("net_config_get");
        services->fail("net_config_get", f.error);
        const auto failed = call_tool(tool, json::object());
        EXPECT_EQ(failed.outcome.error->code, f.code);
        EXPECT_EQ(failed.outcome.summary, f.summary);
        EXPECT_FALSE(failed.outcome.error->details);  // tool_error keeps code and message only
    }
}

TEST_F(NetTools, NetRepairPassesActionAndPortAndTreatsAnUnverifiedRepairAsFailed) {
    NetRepairTool tool(services);
    // The answer has no detail, so the successful call further down must fall back to "已执行".
    services->answer_json("net_repair", {{"ok", true}, {"verified", true}});
    // A number for action is handled like a missing one, and the call count of 0 below shows that
    // the service was not reached.
    const auto missing = call_tool(tool, json{{"action", 3}});
    EXPECT_EQ(missing.outcome.summary, "缺少 action");
    EXPECT_EQ(services->call_count("net_repair"), 0u);

    const auto done = call_tool(tool, json{{"action", "flush_dns"}});
    EXPECT_EQ(done.result.content, "已执行");
    EXPECT_EQ(done.changed(), "none");
    // The first three are a port above 65535, a port given as text and a negative one; each is
    // dropped. 80 lies below the schema's minimum but fits the type, so it must reach the service.
    for (const json& port : {json(70000), json("7890"), json(-1), json(80)})
        (void)call_tool(tool, json{{"action", "set_proxy"}, {"port", port}});
    std::vector<json> ports;
    for (const auto& c : services->calls("net_repair"))
        ports.push_back(c["port"]);
    // Five calls are recorded: flush_dns, which gave no port, then the four set_proxy calls. The
    // three unusable ports arrive as null, just like one that was never given.
    EXPECT_EQ(ports, (std::vector<json>{nullptr, nullptr, nullptr, nullptr, 80}));

    services->clear("net_repair");
    // verified is text here, so the repair counts as unconfirmed although the call itself
    // succeeded.
    services->answer_json("net_repair",
                          {{"ok", false}, {"verified", "true"}, {"detail", "网络设置未能完全恢复，请重试"}});
    const auto unverified = call_tool(tool, json{{"action", "restore_direct"}});
    // The detail from the answer becomes the error message, and the details name the action so
    // that the caller can tell which repair was not confirmed.
    EXPECT_TRUE(unverified.result.is_error);
    EXPECT_EQ(unverified.outcome.error->code, "PRECONDITION_FAILED");
    EXPECT_EQ(unverified.outcome.summary, "网络设置未能完全恢复，请重试");
    // JSON objects compare by content, so the order of the keys here need not match the order in
    // the tool.
    EXPECT_EQ(unverified.outcome.error->details,
              (json{{"action", "restore_direct"}, {"reason", "verify_failed"}}));
    // An unconfirmed repair hands over no data, and its effect is "unknown" because part of it may
    // have been applied.
    EXPECT_FALSE(unverified.outcome.data);
    EXPECT_EQ(unverified.changed(), "unknown");

    services->clear("net_repair");
    // The error has details on purpose, to show below that the tool drops them.
    services->fail("net_repair", services::svc_error_with_details(
                                     "INVALID_ARGUMENT", "不支持的修复动作：reboot", {{"reason", "bad"}}));
    // An action outside the schema's list is still passed on; the refusal and its wording come
    // from the service.
    const auto refused = call_tool(tool, json{{"action", "reboot"}});
    EXPECT_EQ(refused.outcome.error->code, "INVALID_ARGUMENT");
    EXPECT_EQ(refused.outcome.summary, "不支持的修复动作：reboot");
    EXPECT_FALSE(refused.outcome.error->details);
}

TEST_F(NetTools, CatalogRefreshReportsEachSourceInOneSentence) {
    CatalogRefreshTool tool(services);
    // Source names are case-sensitive, so "Tolm" is refused.
    const auto invalid = call_tool(tool, json{{"source", "Tolm"}});
    EXPECT_EQ(invalid.outcome.summary, "source 只能是 tolm 或 community");
    EXPECT_EQ(invalid.outcome.error->details, (json{{"reason", "invalid_source"}}));
    // An explicit null is not the same as leaving source out: it is refused instead of falling
    // back to "tolm".
    EXPECT_EQ(call_tool(tool, json{{"source", nullptr}}).outcome.error->details,
              (json{{"reason", "invalid_source"}}));

    // The rows walk through the branches of the Tolm summary: changed with counts, changed without
    // them, up to date, cached without and with a reason, and no source at all. A removed count of
    // 0 is still printed, while absent counts drop the colon too. In the last row 1.5 is not an
    // integer, so the count falls back to 0.
    const struct {
        json answer;
        const char* summary;
    } tolm[] = {
        {{{"source", "network"}, {"changed", true}, {"added", 2}, {"removed", 0}, {"node_count", 5}},
         "Tolm 免费节点已更新：新增 2、移除 0，现有 5 个。已并入节点池，下次连接生效。"},
        {{{"source", "network"}, {"changed", true}, {"node_count", 5}},
         "Tolm 免费节点已更新，现有 5 个。已并入节点池，下次连接生效。"},
        {{{"source", "network"}, {"changed", false}, {"node_count", 5}},
         "Tolm 免费节点已是最新（5 个）。已并入节点池，下次连接生效。"},
        {{{"source", "cache"}, {"node_count", 4}},
         "这次没有更新免费节点（原因：未知），沿用本地缓存，现有 4 个。"},
        {{{"source", "cache"}, {"reason", "offline"}, {"node_count", 4}},
         "这次没有更新免费节点（原因：网络不可达），沿用本地缓存，现有 4 个。"},
        {{{"node_count", 1.5}}, "Tolm 免费节点已检查（0 个）"},
    };
    for (const auto& c : tolm) {
        services->clear("default_profile_refresh");
        services->answer_json("default_profile_refresh", c.answer);
        // Leaves source out, so these calls also cover the default source, and gives force as text
        // to show that it is not taken as true.
        const auto called = call_tool(tool, json{{"force", "true"}});
        EXPECT_EQ(called.result.content, c.summary);
        // The count fact is there in each row, even when the count itself fell back to 0.
        EXPECT_EQ(called.facts().size(), 1u);
    }
    for (const auto& c : services->calls("default_profile_refresh"))
        EXPECT_EQ(c["force"], false);
    (void)call_tool(tool, json{{"force", true}, {"source", "tolm"}});
    // Only a boolean true turns force on; the last recorded call is the one just made.
    EXPECT_EQ(services->calls("default_profile_refresh").back()["force"], true);

    // The facts column is 1 where the sentence states a node count and 0 where it does not. The
    // second offline row has no cached flag, which must read as no cache, and "busy" stands for a
    // state the tool does not know.
    const struct {
        json answer;
        const char* summary;
        std::size_t facts;
    } community[] = {
        {{{"state", "updated"}, {"added", 1}, {"node_count", 9}},
         "公开免费节点已更新：新增 1，现有 9 个。已并入节点池，下次连接生效。",
         1},
        {{{"state", "unchanged"}, {"node_count", 9}},
         "公开免费节点已是最新（9 个）。已并入节点池，下次连接生效。",
         1},
        {{{"state", "offline"}, {"reason", "invalid_content"}, {"cached", true}},
         "这次没有更新公开免费节点（原因：内容不合法），沿用本地缓存。",
         0},
        {{{"state", "offline"}, {"reason", "local_write"}},
         "这次没有更新公开免费节点（原因：本地写入失败），本地也没有可用缓存。",
         0},
        {{{"state", "not_consented"}}, "公开免费节点：还没有同意使用，未刷新。", 0},
        {{{"state", "busy"}}, "公开免费节点状态未知。", 0},
    };
    for (const auto& c : community) {
        services->clear("community_nodes_refresh");
        services->answer_json("community_nodes_refresh", c.answer);
        const auto called = call_tool(tool, json{{"source", "community"}});
        // Missing consent, being offline and an unknown state are all successes here; only an
        // error from the service makes the tool fail.
        EXPECT_FALSE(called.result.is_error);
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.facts().size(), c.facts) << c.summary;
    }

    // A refusal of the public nodes keeps its details; the maker's source keeps only code and message.
    services->clear("community_nodes_refresh");
    services->fail("community_nodes_refresh",
                   services::svc_error_with_details("PRECONDITION_FAILED",
                                                    "还没有同意使用公开免费节点，需要用户先在界面确认同意",
                                                    {{"reason", "consent_required"}}));
    const auto refused = call_tool(tool, json{{"source", "community"}});
    // The reason survives, so a caller can see that consent is what is needed without reading the
    // message.
    EXPECT_EQ(refused.outcome.error->details, (json{{"reason", "consent_required"}}));
    services->clear("default_profile_refresh");
    // This error also carries a reason, but the default source converts it with the function that
    // drops details.
    services->fail("default_profile_refresh",
                   services::svc_error_with_details("PRECONDITION_FAILED", "节点刷新正在进行中",
                                                    {{"reason", "refresh_in_progress"}}));
    const auto busy = call_tool(tool, json::object());
    EXPECT_EQ(busy.outcome.summary, "节点刷新正在进行中");
    EXPECT_FALSE(busy.outcome.error->details);
    // A refresh turned away because another is running has stored nothing, so the effect is "none"
    // rather than "unknown".
    EXPECT_EQ(busy.changed(), "none");
}

TEST_F(NetTools, DefaultProfileStatusReportsCachePublicNodesSwitchesAndServers) {
    DefaultProfileStatusTool tool(services);
    // The two text dates and the millisecond time must end up in the same form. The servers block
    // has no logged_in field, which must not be read as logged out.
    json status{{"content_sha256", "ab"},
                {"node_count", 6},
                {"checked_at", 1'765'000'000'000},
                {"public_free",
                 {{"consented", true}, {"node_count", 12}, {"last_checked_at", "2025-12-01T08:00:00Z"}}},
                {"seed_enabled", false},
                {"servers", {{"enabled", true}, {"checked_at", "2025-12-02T09:00:00Z"}}}};
    services->answer_json("default_profile_status", status);
    const auto called = call_tool(tool, json::object());
    EXPECT_EQ(called.result.content,
              "缓存里 6 个，检查于 2025-12-06。\n公开免费节点：已启用，池内 12 个，最近检查于 2025-12-01。\n"
              "试用节点：自动更新已关闭。\n我的服务器：上次尝试同步于 2025-12-02。");
    // The fact holds the Tolm cache count of 6; the 12 public nodes appear only in the text.
    EXPECT_EQ(called.facts(), json::array({{{"key", "net.free_node_count"}, {"params", {{"count", 6}}}}}));

    // A node count without the content hash does not amount to a cache. The blocks that are
    // missing add no lines, so the result is a single line.
    EXPECT_EQ(summarise_free_node_status({{"node_count", 3}}),
              "还没有 Tolm 免费节点缓存；要用免费节点时，先确认用户选择了这个来源，再运行 CatalogRefresh。");
    // An empty last_checked_at reads as never checked, and a cache without checked_at has an
    // unknown time. With no seed_enabled field, the trial node line is left out.
    EXPECT_EQ(summarise_free_node_status(
                  {{"content_sha256", "x"},
                   {"node_count", 3},
                   {"public_free", {{"consented", true}, {"node_count", 2}, {"last_checked_at", ""}}},
                   {"servers", {{"enabled", true}, {"logged_in", false}}}}),
              "缓存里 3 个，检查时间未知。\n公开免费节点：已启用，池内 2 个，还没有检查记录。\n"
              "我的服务器：还没有登录，自动同步不会运行。");
    // Syncing that is switched off still shows the date of the last attempt, and a cache without
    // node_count is shown as 0.
    EXPECT_EQ(
        summarise_free_node_status(
            {{"content_sha256", "x"},
             {"public_free", {{"consented", false}}},
             {"seed_enabled", true},
             {"servers", {{"enabled", false}, {"checked_at", "2025-12-02T09:00:00Z"}}}}),
        "缓存里 0 个，检查时间未知。\n公开免费节点：还没有同意使用，未刷新。\n试用节点：自动更新已开启。\n"
        "我的服务器：自动同步已关闭；上次尝试同步于 2025-12-02。");

    services->clear("default_profile_status");
    services->answer_json("default_profile_status", json::object());
    // An empty status is a success, not an error, and its fact has a key but no params.
    EXPECT_EQ(call_tool(tool, json::object()).facts(), json::array({{{"key", "net.free_cache_missing"}}}));
    services->clear("default_profile_status");
    services->fail("default_profile_status", services::not_built_error("default_profile_status"));
    const auto pending = call_tool(tool, json::object());
    EXPECT_EQ(pending.outcome.error->code, "INTERNAL");
    EXPECT_EQ(pending.outcome.summary, "default_profile_status 还没有实现");
}

TEST_F(NetTools, RouteGetSaysTheModeAndWhetherItIsInEffect) {
    RouteGetTool tool(services);
    // The second row has two targets but names only "ai", since 5 is not text, while the fact
    // counts both. The third has a saved mode that differs from the applied one, leaves the
    // targets out of the text and shows the unknown effective value "later" as it is. The last has
    // an unknown mode, so there is no mode fact, and a connection with no applied mode, so the
    // text must not claim that the routing is in effect.
    const struct {
        json route;
        const char* summary;
        json facts;
    } cases[] = {
        {{{"routing_mode", "direct"}, {"connected", false}, {"effective", "next_connection"}},
         "分流模式 direct（界面上的「智能」/ Smart），当前未连接，下次连接生效。",
         json::array({{{"key", "routing.mode"}, {"params", {{"mode", "direct"}}}},
                      {{"key", "effect.next_connect"}}})},
        {{{"routing_mode", "proxy_all"},
          {"applied_mode", "proxy_all"},
          {"effective", "current_connection"},
          {"targets", {"ai", 5}}},
         "分流模式 proxy_all（界面上的「全局」/ Global），当前生效 proxy_all（界面上的「全局」/ "
         "Global），目标分类：ai。"
         "生效状态：当前连接已生效。",
         json::array({{{"key", "routing.mode"}, {"params", {{"mode", "proxy_all"}}}},
                      {{"key", "routing.category_count"}, {"params", {{"count", 2}}}}})},
        {{{"routing_mode", "proxy_selected"},
          {"applied_mode", "direct"},
          {"targets", {"ai"}},
          {"effective", "later"}},
         "分流模式 proxy_selected（旧版「指定服务走 VPN」），当前生效 direct（界面上的「智能」/ "
         "Smart）。生效状态：later。",
         json::array({{{"key", "routing.mode"}, {"params", {{"mode", "proxy_selected"}}}},
                      {{"key", "routing.category_count"}, {"params", {{"count", 1}}}},
                      {{"key", "effect.next_connect"}}})},
        {{{"routing_mode", "odd"}, {"connected", true}},
         "分流模式 odd，连接在跑，但读不到它用的是这套配置，分流是否生效无法确认。",
         json::array({{{"key", "effect.next_connect"}}})},
    };
    for (const auto& c : cases) {
        services->clear("route_get");
        services->answer_json("route_get", c.route);
        const auto called = call_tool(tool, json::object());
        EXPECT_EQ(called.result.content, c.summary);
        // The next_connect fact is expected in each row except the one whose effective value is
        // "current_connection".
        EXPECT_EQ(called.facts(), c.facts) << c.summary;
    }
    // The tool was given no arguments, and the service must see a null profile rather than an
    // empty name.
    EXPECT_EQ(services->calls("route_get").front(), (json{{"profile_id", nullptr}}));
}

TEST_F(NetTools, RouteSetModeSummarisesTheChangeAndFailsOnAFailedReconnect) {
    RouteSetModeTool tool(services);
    // A mode that is not text counts as missing and must be refused before the service is called.
    const auto missing = call_tool(tool, json{{"mode", 1}});
    EXPECT_EQ(missing.outcome.summary, "缺少 mode");
    EXPECT_EQ(services->call_count("route_set_mode"), 0u);

    // The rows run from no change, through a hot switch, a change saved for the next connection
    // and a finished reconnect, to a tunnel whose state is not known. That last one is still a
    // success, but its text must say that takeover is unconfirmed; its mode "x" has no display
    // name and is shown as it is.
    const struct {
        json result;
        const char* summary;
        json facts;
    } successes[] = {
        {{{"changed", false}, {"routing_mode", "direct"}}, "已经是「智能」，没有改动。", json::array()},
        {{{"changed", true},
          {"routing_mode", "proxy_all"},
          {"hot_switched", true},
          {"targets", {"ai", "video"}}},
         "分流模式已热切换为「全局」，目标分类：ai、video，连接未中断。",
         json::array({{{"key", "connection.state"}, {"params", {{"state", "intact"}}}},
                      {{"key", "routing.service_count"}, {"params", {{"count", 2}}}}})},
        {{{"changed", true}, {"routing_mode", "direct"}},
         "分流模式已设为「智能」，下一次连接生效。",
         json::array({{{"key", "effect.next_connect"}}})},
        {{{"changed", true}, {"routing_mode", "direct"}, {"reconnect", "reconnected"}},
         "分流模式已切换为「智能」，已重新连接生效。",
         json::array({{{"key", "connection.state"}, {"params", {{"state", "restored"}}}}})},
        {{{"changed", true}, {"routing_mode", "x"}, {"runtime_state", "tun_unknown"}},
         "分流模式已切换为「x」，TUN "
         "已启动，但当前平台未采集设备状态，无法确认是否接管，需要用系统命令确认。",
         json::array({{{"key", "routing.ownership"}, {"params", {{"state", "unknown"}}}}})},
    };
    for (const auto& c : successes) {
        services->clear("route_set_mode");
        services->answer_json("route_set_mode", c.result);
        // The requested mode is "direct" in each pass, yet the second row must read "全局": the
        // summary follows routing_mode in the answer, not the input. The confirmation is given as
        // text on purpose.
        const auto called = call_tool(tool, json{{"mode", "direct"}, {"confirm_reconnect", "true"}});
        EXPECT_FALSE(called.result.is_error);
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.facts(), c.facts) << c.summary;
    }
    // Text is not consent: the service must receive confirm as false, so a malformed flag cannot
    // approve dropping the connection.
    EXPECT_EQ(services->calls("route_set_mode").front(),
              (json{{"confirm", false}, {"mode", "direct"}, {"profile_id", nullptr}}));

    // In each row the mode was saved but the reconnect failed, and the text must tell those two
    // apart. The reason is "reconnect_failed" except for "tun_unconfirmed", which takes its place.
    // The changed column follows connect_changed and is "unknown" when that is absent. A degraded
    // component is described as connected, so that row must not say the connection is gone.
    const struct {
        json result;
        const char* summary;
        const char* reason;
        const char* changed;
    } failures[] = {
        {{{"changed", true},
          {"routing_mode", "proxy_all"},
          {"reconnect", "reconnect_failed"},
          {"runtime_state", "idle"}},
         "分流模式已保存为「全局」，自动重连失败，后台组件已停止，当前没有连上。",
         "reconnect_failed",
         "unknown"},
        {{{"changed", true},
          {"routing_mode", "proxy_all"},
          {"reconnect", "reconnect_failed"},
          {"runtime_state", "failed"},
          {"connect_changed", "restored"}},
         "分流模式已保存为「全局」，自动重连失败，后台组件启动失败，当前没有连上。",
         "reconnect_failed",
         "restored"},
        {{{"changed", true},
          {"routing_mode", "proxy_all"},
          {"reconnect", "reconnect_failed"},
          {"runtime_state", "degraded"},
          {"connect_changed", "none"}},
         "分流模式已保存为「全局」，但自动重连时报错；后台组件当前状态：已连接（状态异常），是否生效要用 "
         "RuntimeStatus 确认。",
         "reconnect_failed",
         "none"},
        {{{"changed", true},
          {"routing_mode", "proxy_all"},
          {"reconnect", "reconnect_failed"},
          {"runtime_state", "tun_unconfirmed"}},
         "分流模式已保存为「全局」，但 TUN "
         "启动后没确认接管（设备没起来），当前可能没有真正接管流量，需要重新连接。",
         "tun_unconfirmed",
         "unknown"},
        {{{"changed", true}, {"routing_mode", "proxy_all"}, {"reconnect", "reconnect_failed"}},
         "分流模式已保存为「全局」，自动重连失败，后台组件状态未知，是否生效要用 RuntimeStatus 确认。",
         "reconnect_failed",
         "unknown"},
    };
    for (const auto& f : failures) {
        services->clear("route_set_mode");
        services->answer_json("route_set_mode", f.result);
        const auto called = call_tool(tool, json{{"mode", "proxy_all"}, {"confirm_reconnect", true}});
        EXPECT_TRUE(called.result.is_error);
        // The service call itself succeeded here; the tool makes the error from the answer, and
        // always with this code.
        EXPECT_EQ(called.outcome.error->code, "PRECONDITION_FAILED");
        EXPECT_EQ(called.result.content, f.summary);
        EXPECT_EQ(called.outcome.error->details->at("reason"), f.reason);
        // The details hold the runtime_state key even when the answer lacks it, with null as its
        // value.
        EXPECT_EQ(called.outcome.error->details->at("runtime_state"),
                  f.result.contains("runtime_state") ? f.result["runtime_state"] : json(nullptr));
        EXPECT_EQ(called.changed(), f.changed);
        EXPECT_FALSE(called.outcome.data);
        // Each failed reconnect offers the same next step, a DiagRun call without arguments.
        EXPECT_EQ(called.next_actions(),
                  json::array({{{"args", json::object()}, {"label", "诊断一下"}, {"tool", "DiagRun"}}}));
    }
    // The failure cases passed a boolean true, the form that does reach the service as
    // confirmation.
    EXPECT_EQ(services->calls("route_set_mode").back()["confirm"], true);

    // These are errors returned by the service itself, unlike the failed reconnects above. A
    // refusal or a conflict means nothing was changed, while a timeout leaves that open, so it
    // must be "unknown".
    for (const auto& [code, changed] : std::vector<std::pair<std::string, std::string>>{
             {"PRECONDITION_FAILED", "none"}, {"CONFLICT", "none"}, {"TIMEOUT", "unknown"}}) {
        services->clear("route_set_mode");
        services->fail("route_set_mode",
                       services::svc_error_with_details(code, "不行", {{"reason", "will_disconnect"}}));
        const auto refused = call_tool(tool, json{{"mode", "proxy_all"}});
        EXPECT_EQ(refused.outcome.error->code, code);
        // The details are kept, so the caller can see from "will_disconnect" why the change was
        // refused.
        EXPECT_EQ(refused.outcome.error->details, (json{{"reason", "will_disconnect"}}));
        EXPECT_EQ(refused.changed(), changed) << code;
    }
}

}  // namespace
}  // namespace tolm::net_tools
