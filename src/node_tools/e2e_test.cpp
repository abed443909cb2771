// The node and own-server tools end to end: turns sent through the command dispatcher ("ai_send_message") run
// on the engine's conversation loop against a scripted model service; the tools act on the real service
// object of a test world (tolm.db, the stand-in core, real ss-server nodes, a loopback delay target) and on
// a loopback HTTPS control plane answering recorded replies.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <ctime>

#include "base/base64.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/net_tools/assistant_test_support.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/node_tools/configs.hpp"
#include "src/node_tools/install.hpp"
#include "src/node_tools/my_servers.hpp"
#include "src/secrets/store.hpp"
#include "src/services/nodes/probe_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::node_tools {
namespace {

using namespace std::chrono_literals;
using net_tools::test::window;
using nlohmann::json;
using services::test::curl_through;
using services::test::DelayTarget;
using services::test::World;

// The password is a parameter rather than taken from the server, so a test can build a link that
// points at a live server with credentials it will reject. Method and password are encoded
// together as "method:password"; host, port and name stay in clear. The name is appended without
// percent-encoding, so pass plain ASCII without spaces.
std::string ss_link(const testing::SsServer& server, const std::string& password, const std::string& name) {
    return "ss://" +
           base::base64::encode(server.method() + ":" + password, base::base64::Alphabet::UrlSafe, false) +
           "@" + server.host() + ":" + std::to_string(server.port()) + "#" + name;
}

// Starts from the probe world's options and adds the own-server service to the same adjust hook.
services::test::WorldOptions node_world(const DelayTarget& target) {
    auto options = services::test::probe_world(target);
    // Keep the previous hook before replacing it. The new lambda holds its own copy and runs it
    // first, so the probe wiring survives and own_servers is assigned last.
    auto probes = options.adjust;
    options.adjust = [probes](services::WiredDeps& d) {
        probes(d);
        d.own_servers = services::live_own_servers(d.store);
    };
    return options;
}

// Searches the serialized request, so the expected text must be in JSON-escaped form: a line break
// inside a tool result is written as "\\n" in the C++ literal. Non-ASCII text stays as UTF-8 in
// dump() and can be written directly. A match may come from any part of the request, including
// earlier messages it carries.
bool has(const json& request, const std::string& text) {
    return request.dump().find(text) != std::string::npos;
}

// Fixture that joins the scripted model to a real world. Member order matters: the delay target
// precedes the world built from it, the certificate authority precedes the control plane that uses
// it, and engine_home follows the world because its path comes from w.data_dir. Destruction runs
// in reverse, so the world goes away while its servers still exist.
class NodeAssistant : public ::testing::Test, public net_tools::test::AssistantTurns {
  protected:
    // The installed tools get a callback instead of a value, so a test that flips signed_in later
    // is seen at the next check. GTEST_SKIP returns from here at once, leaving the control plane
    // unconfigured, and the test body is then not run.
    void SetUp() override {
        if (!adopt(w, [this] { install({[this] { return signed_in.load(); }}); }))
            GTEST_SKIP() << "the process-wide stores were set by another test";
        control_plane::configure({cp.base_url(), ca.ca_file().string()});
        control_plane::test::use_session("tok");
    }
    // The control-plane settings outlive the fixture, whereas cp and its CA file belong to this
    // one test. Clearing them keeps the next test from using the address of a server that is gone.
    void TearDown() override { control_plane::configure({}); }

    // A node of the profile on that server; its password goes to the process's secret store, which holds the
    // world's from SetUp on.
    void add_node(const std::string& profile, const std::string& id, const testing::SsServer& server) {
        // The world's row is given an empty password; the real one goes in under the key "node:"
        // plus the id, for example "node:n0". A failed ASSERT here leaves this helper but not the
        // calling test.
        w.add_node(profile, id, server.host(), server.port(), server.method(), "");
        ASSERT_TRUE(secrets::installed()->set("node:" + id, server.password()));
    }

    // The node's id in the active profile, by its name.
    std::string node_id(const std::string& name) {
        // Returns the first match, so node names used with this helper must be unique within the
        // profile.
        const json profile = w.services->config_detail(std::nullopt).value();
        for (const auto& node : profile["nodes"])
            if (node["name"] == name)
                return node["node_id"];
        // ASSERT macros need a void function, so a missing name is recorded as a non-fatal failure
        // and the caller carries on with an empty id.
        ADD_FAILURE() << "no node " << name;
        return {};
    }

    // The stand-in core sees this name as a public address, so the proxy-all profile sends the page through
    // the node; the node's server resolves it to loopback.
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    // The two servers have different passwords and separate logs. The logs let a test tell which
    // node carried a connection.
    testing::SsServer a{"aes-256-gcm", "pw-node-a", true};
    testing::SsServer b{"aes-256-gcm", "pw-node-b", true};
    DelayTarget target{0ms};
    testing::TestCa ca;
    testing::FakeControlPlane cp{ca};
    std::atomic<bool> signed_in{true};
    World w{node_world(target)};
    testing::ScopedEnv engine_home{"OSTREL_HOME", (w.data_dir / "engine").c_str()};
};

TEST_F(NodeAssistant, ATurnImportsReadsSwitchesAndProbesNodes) {
    w.add_profile("p", "system_proxy", "proxy_all", true);
    add_node("p", "n0", a);
    ASSERT_TRUE(w.services->node_switch(std::nullopt, "n0"));
    // Four lines for one import: two good links, one to server A with a wrong password, and one
    // with a scheme the import does not support. Three are therefore imported and one is skipped,
    // which makes four nodes with n0.
    const std::string pasted = ss_link(a, a.password(), "good-a") + "\n" +
                               ss_link(b, b.password(), "good-b") + "\n" +
                               ss_link(a, "wrong-password", "bad-pw") + "\nvmess://eyJ2IjoiMiJ9\n";
    // Reply i answers request i, and the result of the tool call in reply i shows up in request i
    // + 1. The checks below rely on that offset: NodeImport is in reply 0, so its report is looked
    // for in request 1.
    model.replies = {
        {{"我来导入。"}, {{"call_i", "NodeImport", json{{"source", "text"}, {"text", pasted}}}}, 10, 2},
        {{}, {{"call_d", "ConfigDetail", json::object()}}, 10, 2},
        {},  // NodeSwitch, NodeProbe and NodeProbe: the ids are known once the nodes are stored
        {},
        {},
        {{"好了。"}, {}, 10, 2},
    };
    // The hook has to fill these slots before reply 2 is used. The import ran between requests 0
    // and 1, so by request 2 the stored nodes can be looked up by name.
    on_request = [&](std::size_t i) {
        if (i != 2)
            return;
        model.replies[2] = {{}, {{"call_s", "NodeSwitch", json{{"node_id", node_id("good-b")}}}}, 10, 2};
        model.replies[3] = {{}, {{"call_p1", "NodeProbe", json{{"node_id", node_id("good-a")}}}}, 10, 2};
        model.replies[4] = {{}, {{"call_p2", "NodeProbe", json{{"node_id", node_id("bad-pw")}}}}, 10, 2};
    };
    const auto request = send("s_nodes_turn", "把这些节点导进来，看看配置，切到 B，再测一下");
    EXPECT_EQ(request_end(request)["result"], "success");
    // Fatal on purpose: the checks below index requests up to 5.
    ASSERT_EQ(model.http.request_count(), 6u);

    EXPECT_TRUE(has(model.request(1), "跳过原因：不支持的链接类型 × 1。")) << model.request(1).dump();
    EXPECT_TRUE(has(model.request(1), "共导入 3 个节点，跳过 1 个。"));
    EXPECT_TRUE(has(model.request(2), "配置「配置 p」：4 个节点"));
    // n0 is still the current node after the import, so importing adds nodes without switching to
    // one.
    EXPECT_TRUE(
        has(model.request(2), "| 节点 n0（手动） | 127.0.0.1:" + std::to_string(a.port()) + " | 当前"))
        << model.request(2).dump();
    EXPECT_TRUE(has(model.request(3), "已切换到节点「good-b」（未连接，下次连接生效）。"));
    EXPECT_TRUE(has(model.request(4), "节点可达，延迟 ")) << model.request(4).dump();
    // This node differs from good-a in its password alone and shares the same server, so the
    // failure comes from the credentials and not from an address that does not answer.
    EXPECT_TRUE(has(model.request(5), "节点不可达。")) << model.request(5).dump();
    // The two probes ran after the switch and targeted other nodes; the current node must still be
    // the one switched to.
    EXPECT_EQ(w.profile("p").current_node_id, node_id("good-b"));
    // The probe went through the temporary instance and node A's server to the delay target.
    EXPECT_NE(a.log().find("connect to"), std::string::npos) << a.log();
    EXPECT_GE(target.served.load(), 1);

    // The pasted text is masked in the call's event and its audit row; the report is stored whole.
    const auto started =
        wait_event("tool-call-start", [](const json& p) { return p["tool_call_id"] == "call_i"; });
    EXPECT_EQ(started["args_preview"]["text"], "***") << started;
    // A separate read-only connection checks what was really written to the database, not what the
    // services hold in memory.
    SQLite::Database db(w.db->path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT args_json, result_json FROM tool_calls WHERE tool_name = 'NodeImport'");
    ASSERT_TRUE(q.executeStep());
    const json args = json::parse(q.getColumn(0).getString());
    EXPECT_EQ(args, (json{{"source", "text"}, {"text", "***"}}));
    EXPECT_NE(q.getColumn(1).getString().find("共导入 3 个节点，跳过 1 个。"), std::string::npos);
    EXPECT_EQ(q.getColumn(1).getString().find("wrong-password"), std::string::npos);

    const auto rows = audit_rows(request);
    // One row per tool call: the import, the detail, the switch and two probes. The unreachable
    // node must also have is_error 0, since "not reachable" is a valid probe answer and not a tool
    // failure.
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& [tool, is_error, result] : rows)
        EXPECT_EQ(is_error, 0) << tool << " " << result;
}

TEST_F(NodeAssistant, ConnectedTheSwitchIsHotAndATypedNodeRebuildsTheRunningConfig) {
    testing::ScriptedHttpServer page;
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
    w.add_profile("p", "system_proxy", "proxy_all", true);
    add_node("p", "na", a);
    add_node("p", "nb", b);
    ASSERT_TRUE(w.services->runtime_start("p"));
    const auto pid = w.services->runtime_status().value().value("pid", json());
    // The switch is answered before request 1 and the typed import before request 2, so the hook
    // at request 1 sees the running instance after the switch but before the rebuild.
    model.replies = {
        {{}, {{"call_s", "NodeSwitch", json{{"node_id", "nb"}}}}, 10, 2},
        {{},
         {{"call_m", "NodeImport",
           json{{"source", "manual"},
                {"name", "手填"},
                {"server", b.host()},
                {"port", b.port()},
                {"method", b.method()},
                {"password", b.password()}}}},
         10,
         2},
        {{"好了。"}, {}, 10, 2},
    };
    std::optional<std::string> fetched;
    // Taken before the turn starts, so the check below looks just at what server B logged
    // afterwards. Without the offset, an earlier connection through B could satisfy it.
    std::size_t b_log_before = b.log().size();
    on_request = [&](std::size_t i) {
        if (i != 1)
            return;  // switched: the page now comes through node B
        const auto status = w.services->runtime_status().value();
        // The proxy port is read from the live status at this moment, so the fetch uses the
        // instance that was switched rather than a port remembered from the start.
        fetched = curl_through("http://127.0.0.1:" + std::to_string(status["mixed_port"].get<int>()),
                               "http://localhost:" + std::to_string(page.port()) + "/hello");
    };
    const auto request = send("s_nodes_hot", "切到 B，再手动加一个节点");
    EXPECT_EQ(request_end(request)["result"], "success");
    ASSERT_EQ(model.http.request_count(), 3u);
    EXPECT_TRUE(has(model.request(1), "已切换到节点「节点 nb」（热切，连接未中断）。"))
        << model.request(1).dump();
    // An empty optional compares unequal to any string, so this also fails if the hook never ran
    // or the fetch gave nothing.
    EXPECT_EQ(fetched, "hello");
    EXPECT_NE(b.log().substr(b_log_before).find("connect to"), std::string::npos) << b.log();
    // The doubled backslash matches the escaped line break in the serialized request; a real
    // newline in the literal would never match.
    EXPECT_TRUE(
        has(model.request(2), "节点「手填」已创建：127.0.0.1:" + std::to_string(b.port()) +
                                  " | aes-256-gcm。密码只进本地加密文件，未回显。\\n已连接，运行配置已重建"))
        << model.request(2).dump();
    // The typed password reaches no result, event or audit row.
    EXPECT_EQ(tool_end("call_m")["result"].dump().find(b.password()), std::string::npos);
    EXPECT_EQ(
        wait_event("tool-call-start",
                   [](const json& p) { return p["tool_call_id"] == "call_m"; })["args_preview"]["password"],
        "***");
    for (const auto& [tool, is_error, result] : audit_rows(request))
        EXPECT_EQ(result.find(b.password()), std::string::npos) << tool;
    {
        SQLite::Database db(w.db->path(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT args_json FROM tool_calls WHERE tool_name = 'NodeImport'");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(json::parse(q.getColumn(0).getString())["password"], "***");
    }
    // The switch must report the connection as intact, which is the structured counterpart of the
    // hot-switch text checked above.
    EXPECT_EQ(tool_end("call_s")["display"]["facts"][0],
              (json{{"key", "connection.state"}, {"params", {{"state", "intact"}}}}));
    EXPECT_EQ(w.services->runtime_status().value()["state"], "running");
    (void)pid;
}

// Calls the tool directly, without the model loop, in steps that build on each other: the rename
// in the second call is what makes the last call a no-op.
TEST_F(NodeAssistant, ConfigUpdateOnTheRealProfileNamesTheNewFirstNode) {
    w.add_profile("p", "system_proxy", "proxy_all", true);
    for (const auto* id : {"n1", "n2", "n3"})
        add_node("p", id, a);
    ASSERT_TRUE(w.services->node_switch(std::nullopt, "n1"));
    ConfigUpdateTool tool(w.services);

    // nlohmann::json keeps object keys sorted, so the unknown key "aaa" comes before
    // "connect_mode". The answer must still be the one about connect_mode, so it cannot depend on
    // which bad key is met first.
    const auto refused = net_tools::test::call_tool(tool, json{{"connect_mode", "tun"}, {"aaa", 1}});
    EXPECT_EQ(refused.result.content, "改接管方式请到设置里切换");

    // n1 is current and is left out of the new set, so another node must take over. The list is
    // given as n3, n2, and the first entry as given becomes current; by stored order it would have
    // been n2.
    const auto dropped = net_tools::test::call_tool(tool, json{{"node_ids", {"n3", "n2"}}, {"name", "家里"}});
    EXPECT_EQ(
        dropped.result.content,
        "已更新：名称「家里」（立即生效）、节点集（2 个，下一次连接生效）。当前节点已改为「节点 n3」。");
    EXPECT_EQ(w.profile("p").current_node_id, "n3");
    EXPECT_EQ(w.profile("p").name, "家里");

    const auto missing = net_tools::test::call_tool(tool, json{{"node_ids", {"n2", "nope"}}});
    EXPECT_EQ(missing.outcome.error->code, "NOT_FOUND");
    // n2 exists and is not listed; the details name just the ids that were not found. One bad id
    // refuses the whole update, as the "none" below confirms.
    EXPECT_EQ(missing.outcome.error->details, (json{{"node_ids", {"nope"}}, {"reason", "node_not_found"}}));
    EXPECT_EQ(missing.changed(), "none");
    EXPECT_EQ(net_tools::test::call_tool(tool, json{{"name", "家里"}}).result.content,
              "参数与当前配置一致，本次未改动。");
}

// Recorded control-plane replies: the servers (one gone at the provider, two destroyed for overage and
// non-payment, one failed with a record, one failed without, one healthy with traffic), the wallet and the
// catalogue.
json server(const std::string& id, const std::string& name, const std::string& state) {
    // Base row that callers override field by field. It has no ip, traffic or failure entries, so
    // a row left as is shows the address as not ready. The 20 cents appear in the list as 0.20
    // dollars a day.
    return {{"server_id", id},
            {"name", name},
            {"region", "nrt1"},
            {"plan", "std"},
            {"state", state},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"hourly_usd", 0.01},
            {"monthly_usd", 6},
            {"daily_price_cents", 20},
            {"transfer_gib", 1000},
            {"billing_state", "active"},
            {"paid_until", "2026-02-01T00:00:00Z"}};
}

void record_control_plane(testing::ScriptedHttpServer& cp) {
    json healthy = server("s-ok", "东京", "active");
    healthy["ip"] = "203.0.113.5";
    // 1073741824 bytes is 1 GiB and the limit below is 3 GiB, giving the "1.0 GiB" and "3.0 GiB"
    // expected in the list.
    healthy["traffic_used_bytes"] = 1073741824;
    healthy["traffic_limit_bytes"] = 3221225472;
    healthy["traffic_reset_at"] = "2026-02-01T00:00:00Z";
    json gone = server("s-gone", "大阪", "active");
    // The state stays "active" on purpose: this flag alone must replace the price and paid-until
    // text with the notice that billing has ended.
    gone["provider_gone"] = true;
    json overage = server("s-over", "首尔", "destroyed");
    overage["failure"] = {{"code", "traffic_overage"}, {"message", "流量超支"}, {"retryable", false}};
    overage["traffic_state"] = "unpaid";
    json unpaid = server("s-unpaid", "新加坡", "destroyed");
    unpaid["failure"] = {{"code", "billing_unpaid"}, {"message", "欠费"}, {"retryable", false}};
    json failed = server("s-fail", "法兰克福", "error");
    failed["failure"] = {
        {"stage", "booting"}, {"code", "BOOT_FAILED"}, {"message", "开机超时"}, {"retryable", true}};
    // In the error state but with no failure entry, unlike the row above. This drives the "record
    // is incomplete" answer.
    json bare = server("s-bare", "伦敦", "error");
    // The pool is shared by all rows: 1610612736 bytes is 1.5 GiB used, and 10737418240 is 10 GiB.
    cp.on("GET", "/v1/servers",
          testing::ScriptedResponse::json(
              200, json{{"servers", {healthy, gone, overage, unpaid, failed, bare}},
                        {"traffic_pool", {{"used_bytes", 1610612736}, {"limit_bytes", 10737418240}}}}
                       .dump()));
    cp.on("GET", "/v1/wallet",
          testing::ScriptedResponse::json(
              200, R"({"balance_cents": 1234, "currency": "USD", "updated_at": "2026-01-10T14:03:27Z"})"));
    json regions = json::array();
    // Enough regions to push the options text past its length limit, so the test sees the
    // truncation mark.
    for (int i = 0; i < 200; ++i)
        regions.push_back(
            {{"id", "r" + std::to_string(i)}, {"name", "地区" + std::to_string(i)}, {"continent", "asia"}});
    // Slot 0 is replaced by the one region the plan offers, so the plan line can show its name
    // next to its id.
    regions[0] = {{"id", "nrt1"}, {"name", "东京"}, {"continent", "asia"}};
    const json catalog{{"currency", "USD"},
                       {"updated_at", "2026-12-01T00:00:00Z"},
                       {"regions", regions},
                       {"plans",
                        {{{"id", "std"},
                          {"label", "标准"},
                          {"hourly_usd", 0.01},
                          {"monthly_usd", 6},
                          {"daily_price_cents", 20},
                          {"transfer_gib", 1000},
                          {"regions", {"nrt1"}}}}}};
    cp.on("GET", "/v1/catalog", testing::ScriptedResponse::json(200, catalog.dump()));
}

TEST_F(NodeAssistant, OwnServersWalletFailuresAndTheStageInTurns) {
    // POSIX offsets count westwards, so "CST-8" means UTC+8. A time of 00:00Z in the recorded
    // replies is therefore expected as 08:00.
    testing::ScopedEnv tz("TZ", "CST-8");
    // The C library keeps the zone it last read, so a changed TZ must be followed by tzset.
    tzset();
    record_control_plane(cp.server());
    w.add_profile("p", "system_proxy", "proxy_all", true);
    // The first turn uses replies 0 to 5 and the second uses 6 and 7. MyServers has to come before
    // the failure calls, because it writes the rows they read.
    model.replies = {
        {{}, {{"call_l", "MyServers", json::object()}}, 10, 2},
        {{}, {{"call_w", "MyServerWallet", json::object()}}, 10, 2},
        {{},
         {{"call_f1", "MyServerFailure", json{{"server_id", "s-fail"}}},
          {"call_f2", "MyServerFailure", json{{"server_id", "s-bare"}}},
          {"call_f3", "MyServerFailure", json{{"server_id", "s-ok"}}}},
         10,
         2},
        {{}, {{"call_o", "ServerOptions", json::object()}}, 10, 2},
        // Two selections in one turn: one is taken, the other refused.
        {{},
         {{"call_s1", "StageSelect", json{{"region", "nrt1"}, {"plan", "std"}}},
          {"call_s2", "StageSelect", json{{"region", "nrt1"}, {"plan", "std"}}}},
         10,
         2},
        {{"选好了。"}, {}, 10, 2},
        {{}, {{"call_s3", "StageSelect", json{{"region", "nrt1"}}}}, 10, 2},
        {{"又选好了。"}, {}, 10, 2},
    };
    const auto first = send("s_servers", "看看我的服务器、余额，为什么失败，然后帮我选东京标准档");
    EXPECT_EQ(request_end(first)["result"], "success");
    ASSERT_EQ(model.http.request_count(), 6u);

    const json& listed = model.request(1);
    EXPECT_TRUE(has(listed, "本月流量：已用 1.5 GiB / 已累计 10.0 GiB（已累计按月逐日增长")) << listed.dump();
    EXPECT_TRUE(has(listed, "共 6 台服务器："));
    EXPECT_TRUE(has(listed,
                    "- s-ok | 东京 | nrt1 | 可用 | 203.0.113.5 | 每天 0.20 美元 | 已付至 2026-02-01 08:00"
                    "（每天自动续扣；扣不到即停机） | 本月流量 已用 1.0 GiB / 已累计 3.0 GiB（机型月额度 "
                    "1000 GiB，2026-02-01 08:00 清零）"));
    EXPECT_TRUE(has(listed, "- s-gone | 大阪 | nrt1 | 可用 | 地址未就绪 | 云服务商已删除，不再扣费"));
    EXPECT_TRUE(has(listed, "| 流量超支已停机（未付费） | 因流量超支停机删除"));
    EXPECT_TRUE(has(listed, "- s-unpaid | 新加坡 | nrt1 | 已销毁 | 地址未就绪 | 每天 0.20 美元 | 已付至"));
    EXPECT_TRUE(has(listed, "| 因余额不足停机删除")) << tool_end("call_l")["result"];
    // The snapshot's time is when this computer read it, shown in local time.
    const std::string wallet = tool_end("call_w")["result"];
    // The rest of the time is left open because it depends on the clock; just the first digit of
    // the year is fixed.
    EXPECT_TRUE(wallet.starts_with("余额 12.34 美元，截至 2")) << wallet;
    EXPECT_TRUE(wallet.ends_with("。这是最近一次快照。")) << wallet;

    // Each failure read the server's mirror row, which the list just wrote to tolm.db.
    {
        auto conn = w.db->conn();
        for (const auto* id : {"s-fail", "s-bare", "s-ok"})
            EXPECT_TRUE(store::servers::get(*conn, id).value()) << id;
    }
    const json& failures = model.request(3);
    // Three answers from three kinds of row: a full failure record, an error state without one,
    // and a healthy server that has none.
    EXPECT_TRUE(has(
        failures,
        "法兰克福（出错）这次失败在「开机」：开机超时，可以重试。\\n最近 0 条订单事件。没有建机原始日志。"))
        << failures.dump();
    EXPECT_TRUE(
        has(failures, "伦敦这次失败的记录不完整，建议重建或联系支持；最近 0 条订单事件。没有建机原始日志。"));
    EXPECT_TRUE(has(failures, "东京（可用）本次进程内没有失败记录；这不代表从未失败。"));
    EXPECT_EQ(tool_end("call_f3")["display"]["facts"], (json{{{"key", "server.no_record"}}}));

    const json& options = model.request(4);
    EXPECT_TRUE(has(options, "……（已截断）")) << options.dump();
    EXPECT_TRUE(has(options, "- 标准（std） 每天 $0.20 · 每月 1000 GiB · 可用地区：东京（nrt1）"));

    EXPECT_TRUE(has(model.request(5), "已把「东京」「标准」发给新建节点舞台。")) << model.request(5).dump();
    EXPECT_TRUE(has(model.request(5), "这一轮已经选过一次了"));
    // The two calls may be settled in either order, so this checks that exactly one succeeded
    // without saying which.
    EXPECT_NE(tool_end("call_s1")["success"], tool_end("call_s2")["success"]);
    auto selections = events("stage-select");
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0]["region"], "nrt1");
    EXPECT_EQ(selections[0]["plan"], "std");
    EXPECT_EQ(selections[0]["screen"], "new_node");

    const auto second = send("s_servers", "换成只选东京");
    EXPECT_EQ(request_end(second)["result"], "success");
    // This cannot match the first turn's message if the request still carries it, because there
    // the plan name stands between the region and the verb.
    EXPECT_TRUE(has(model.request(7), "已把「东京」发给新建节点舞台。")) << model.request(7).dump();
    selections = events("stage-select");
    // The list holds the events of both turns, so the new selection is at index 1. It was
    // accepted, which shows that the one-selection limit applies to a turn and not to the session.
    // No plan was given, hence the null.
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[1]["plan"], nullptr);

    // Signed out: the list and the wallet say so without asking the control plane.
    signed_in = false;
    // Counted just before the call, so the equality below proves that the signed-out refusal comes
    // before any request is sent.
    const auto asked = cp.server().request_count();
    MyServersTool list(w.services, [this] { return signed_in.load(); });
    EXPECT_EQ(net_tools::test::call_tool(list, json::object()).outcome.error->details,
              (json{{"reason", "auth_required"}}));
    EXPECT_EQ(cp.server().request_count(), asked);
    // The time zone belongs to the whole process, so it is changed back and read again before the
    // test ends; otherwise later tests could still format times in UTC+8.
    tz.set(nullptr);
    tzset();
}

}  // namespace
}  // namespace tolm::node_tools
