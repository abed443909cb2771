// The own-server tools over a scripted service object, in a fixed time zone: the shared functions, the
// MyServers row lines and facts, the wallet sentence and MyServerFailure's three cases.
#include "src/node_tools/my_servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "src/net_tools/net_tools_test_support.hpp"
#include "testing/temp_home.hpp"

namespace tolm::node_tools {
namespace {

using net_tools::test::call_tool;
using net_tools::test::FakeServices;
using nlohmann::json;

// Eight hours east of UTC, without daylight saving.
class InChinaTime : public ::testing::Test {
  protected:
    // Members are built before SetUp runs, so TZ is already set here. tzset makes the C library
    // read it, which localtime_r is not bound to do by itself.
    void SetUp() override { tzset(); }
    void TearDown() override {
        // The order matters: tzset has to follow the change of TZ, or the C library would keep
        // this fixture's zone for later tests.
        tz.set(nullptr);
        tzset();
    }
    // POSIX counts the offset westwards, so the minus sign puts local time ahead: local = UTC + 8.
    testing::ScopedEnv tz{"TZ", "CST-8"};
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    bool signed_in = true;
    // Reads the flag through this at each call, so a test can sign in or out after the tool has
    // been built.
    SignedIn sign_in = [this] { return signed_in; };
};

// Calls the helpers directly, without a tool or a scripted answer, to pin their edges: the exact
// case of states, offsets in times, zero counts and error texts without a usable code.
TEST_F(InChinaTime, SharedFunctions) {
    for (const auto& [state, label] :
         std::vector<std::pair<std::string, std::string>>{{"creating", "安装中"},
                                                          {"verifying", "安装中"},
                                                          {"healthy", "可用"},
                                                          {"error", "出错"},
                                                          {"destroying", "正在销毁"},
                                                          {"destroyed", "已销毁"},
                                                          {"gone", "已失效"},
                                                          {"", "状态未知"},
                                                          {"Active", "状态未知"}})
        EXPECT_EQ(my_servers::state_label(state), label) << state;
    // 14:03 UTC plus eight hours is 22:03; the output format has no seconds, so the 27 are
    // dropped.
    EXPECT_EQ(my_servers::friendly_time("2026-01-10T14:03:27Z"), "2026-01-10 22:03");
    // 23:59 at two hours west of UTC is 01:59 UTC on the 11th, then 09:59 local, so the date moves
    // on as well.
    EXPECT_EQ(my_servers::friendly_time("2026-01-10T23:59:00-02:00"), "2026-01-11 09:59");
    // Without the offset this is not an RFC 3339 time, and no zone is assumed for it.
    EXPECT_FALSE(my_servers::friendly_time("2026-01-10 14:03"));
    EXPECT_EQ(my_servers::traffic_text(1610612736, 0), "已用 1.5 GiB");
    // A used count of 0 is still printed in full; it is the second count being 0 that shortens the
    // text.
    EXPECT_EQ(my_servers::traffic_text(0, 1073741824 * 10ULL), "已用 0.0 GiB / 已累计 10.0 GiB");

    // The error goes in as retryable and with details, and neither may come out: the expected JSON
    // has retryable false and null details.
    const auto timeout = my_servers::failure(
        services::Error(services::ServiceError{"TIMEOUT", "控制面超时", true, json{{"reason", "timeout"}}}));
    EXPECT_EQ(timeout.to_json(), (json{{"code", "TIMEOUT"},
                                       {"contract_version", "3.63.0"},
                                       {"details", nullptr},
                                       {"message", "控制面超时"},
                                       {"request_id", ""},
                                       {"retryable", false}}));
    // "Bad" in front of the colon is not accepted as a code, so the result falls back to INTERNAL.
    // A text without a separator becomes the message whole.
    EXPECT_EQ(my_servers::failure(services::Error::other("Bad: x")).code, "INTERNAL");
    EXPECT_EQ(my_servers::failure(services::Error::other("no separator")).message, "no separator");
}

TEST_F(InChinaTime, MyServersNeedsASignedInAccount) {
    MyServersTool tool(services, sign_in);
    // Changed after the tool was built, so this also shows that the tool asks the callable when it
    // runs and does not remember an earlier answer.
    signed_in = false;
    const auto refused = call_tool(tool, json::object());
    EXPECT_EQ(refused.result.content, "需要先登录才能查看自己的服务器");
    EXPECT_EQ(error_of(refused)["details"], (json{{"reason", "auth_required"}}));
    // Shows that the sign-in check comes before the service call; no answer has been scripted at
    // this point.
    EXPECT_EQ(services->call_count("my_servers"), 0u);
    // No callable: nobody is signed in.
    EXPECT_EQ(error_of(call_tool(MyServersTool(services, {}), json::object()))["code"],
              "PRECONDITION_FAILED");

    signed_in = true;
    // Signed in with no servers is a success with one fact. The data has no traffic_pool key
    // because the answer gave no pool.
    services->answer_json("my_servers", json{{"servers", json::array()}});
    const auto empty = call_tool(tool, json::object());
    EXPECT_EQ(empty.result.content, "你名下还没有自建服务器。");
    EXPECT_EQ(empty.data(), (json{{"servers", json::array()}}));
    EXPECT_EQ(empty.facts(), (json{{{"key", "servers.empty"}}}));
}

TEST_F(InChinaTime, MyServersRowLinesAndFacts) {
    MyServersTool tool(services, sign_in);
    // The full row. The blanks around paid_until exercise the trimming, midnight UTC shows as
    // 08:00 local, and port and password are there to be filtered out.
    const json active{{"server_id", "s1"},
                      {"name", "东京"},
                      {"region", "nrt"},
                      {"state", "active"},
                      {"ip", "203.0.113.5"},
                      {"node_ready", true},
                      {"daily_price_cents", 20},
                      {"transfer_gib", 1000},
                      {"billing_state", "active"},
                      {"paid_until", " 2026-02-01T00:00:00Z "},
                      {"traffic_used_bytes", 1073741824},
                      {"traffic_limit_bytes", 3221225472},
                      {"traffic_reset_at", "2026-02-01T00:00:00Z"},
                      {"traffic_state", "ok"},
                      {"provider_gone", false},
                      {"failure", nullptr},
                      {"port", 8388},
                      {"password", "never"}};
    json gone = active;
    gone["server_id"] = "s2";
    // The state stays "active", so the line keeps "可用" but swaps the price for the removal note,
    // and the fact says "gone".
    gone["provider_gone"] = true;
    // Without a limit the whole traffic part goes, quota and reset time included, although the
    // used count is still in the row.
    gone.erase("traffic_limit_bytes");
    // Several omissions at once: a null ip reads as missing, stopped billing hides "later", and a
    // limit of 0 hides the traffic. The empty traffic_state is not "ok", so the overage note
    // appears.
    json unpaid{{"server_id", "s3"},
                {"name", "新加坡"},
                {"region", "sin"},
                {"state", "destroyed"},
                {"ip", nullptr},
                {"daily_price_cents", 30},
                {"billing_state", "stopped"},
                {"paid_until", "later"},
                {"traffic_used_bytes", 5},
                {"traffic_limit_bytes", 0},
                {"traffic_state", ""},
                {"failure", {{"code", "billing_unpaid"}, {"message", "欠费"}, {"retryable", false}}}};
    // With no failure object the code is empty, so the fact says "user" and the plain "已销毁" reason
    // is used.
    json user_destroyed{{"server_id", "s4"}, {"name", "法兰克福"}, {"region", "fra"}, {"state", "destroyed"}};
    // A price of -3 is not a valid count and prints as 0.00. The row can give no fact, both for
    // want of a name and because it is the fifth.
    json nameless{{"server_id", "s5"}, {"region", "lax"}, {"state", "booting"}, {"daily_price_cents", -3}};
    services->answer_json("my_servers",
                          json{{"servers", {active, gone, unpaid, user_destroyed, nameless}},
                               {"traffic_pool", {{"used_bytes", 1610612736}, {"limit_bytes", 10737418240}}}});
    const auto listed = call_tool(tool, json::object());
    EXPECT_EQ(
        listed.result.content,
        "本月流量：已用 1.5 GiB / 已累计 10.0 "
        "GiB（已累计按月逐日增长，不是整月一次性给满；账号级「上限」另算，这里不列）\n"
        "共 5 台服务器：\n"
        "- s1 | 东京 | nrt | 可用 | 203.0.113.5 | 每天 0.20 美元 | 已付至 2026-02-01 "
        "08:00（每天自动续扣；扣不到即停机）"
        " | 本月流量 已用 1.0 GiB / 已累计 3.0 GiB（机型月额度 1000 GiB，2026-02-01 08:00 清零） | 可建配置\n"
        "- s2 | 东京 | nrt | 可用 | 203.0.113.5 | 云服务商已删除，不再扣费 | 可建配置\n"
        "- s3 | 新加坡 | sin | 已销毁 | 地址未就绪 | 每天 0.30 美元 | 流量超支已停机（未付费） | "
        "因余额不足停机删除\n"
        "- s4 | 法兰克福 | fra | 已销毁 | 地址未就绪 | 每天 0.00 美元 | 已销毁\n"
        "- s5 | (未命名) | lax | 安装中 | 地址未就绪 | 每天 0.00 美元");
    // Four facts for five rows. The destroyed rows carry no ip parameter, because a null or
    // missing address is left out and not sent as an empty text.
    EXPECT_EQ(
        listed.facts(),
        (json{{{"key", "server.row"},
               {"params", {{"ip", "203.0.113.5"}, {"name", "东京"}, {"region", "nrt"}, {"state", "active"}}}},
              {{"key", "server.row"},
               {"params", {{"ip", "203.0.113.5"}, {"name", "东京"}, {"region", "nrt"}, {"state", "gone"}}}},
              {{"key", "server.row"},
               {"params",
                {{"destroyed", "billing_unpaid"},
                 {"name", "新加坡"},
                 {"region", "sin"},
                 {"state", "destroyed"}}}},
              {{"key", "server.row"},
               {"params",
                {{"destroyed", "user"}, {"name", "法兰克福"}, {"region", "fra"}, {"state", "destroyed"}}}}}));
    const json& rows = listed.data()["servers"];
    EXPECT_FALSE(rows[0].contains("port"));
    EXPECT_FALSE(rows[0].contains("password"));
    // The answer had a failure object here; the data shows null, and its code survives only as the
    // wording of destroyed_reason.
    EXPECT_EQ(rows[2]["failure"], nullptr);
    EXPECT_EQ(rows[2]["destroyed_reason"], "因余额不足停机删除");
    EXPECT_EQ(rows[3]["destroyed_reason"], "已销毁");
    EXPECT_EQ(listed.data()["traffic_pool"],
              (json{{"limit_bytes", 10737418240}, {"used_bytes", 1610612736}}));
    // None of the five rows has the traffic overage code, so this reason is checked by calling
    // visible_server directly. The row needs no more than a state and a failure code.
    EXPECT_EQ(my_servers::visible_server(json{
                  {"state", "destroyed"}, {"failure", {{"code", "traffic_overage"}}}})["destroyed_reason"],
              "因流量超支停机删除");

    services->clear("my_servers");
    services->fail("my_servers", services::Error(services::ServiceError{"UNAUTHENTICATED", "登录已过期", true,
                                                                        json{{"reason", "x"}}}));
    const auto failed = call_tool(tool, json::object());
    EXPECT_EQ(error_of(failed)["code"], "UNAUTHENTICATED");
    // The scripted error was retryable and had details, so these two checks show that the tool
    // passes on neither.
    EXPECT_EQ(error_of(failed)["retryable"], false);
    EXPECT_EQ(error_of(failed)["details"], nullptr);
}

TEST_F(InChinaTime, MyServerWalletSaysTheBalanceAndWhenItWasRead) {
    MyServerWalletTool tool(services, sign_in);
    // The three wallets cover a complete answer, a negative balance with padded and unreadable
    // texts, and a blank currency with no time. In the second, "yesterday" stays in the data
    // although the sentence calls the time unknown.
    const struct {
        json wallet;
        std::string summary;
        json data;
    } cases[] = {
        {{{"balance_cents", 1234}, {"currency", "USD"}, {"updated_at", "2026-01-10T14:03:27Z"}},
         "余额 12.34 美元，截至 2026-01-10 22:03。这是最近一次快照。",
         {{"balance_cents", 1234}, {"currency", "USD"}, {"updated_at", "2026-01-10T14:03:27Z"}}},
        {{{"balance_cents", -250}, {"currency", " EUR "}, {"updated_at", " yesterday "}},
         "余额 -2.50 EUR，读取时间未知。这是最近一次快照。",
         {{"balance_cents", -250}, {"currency", "EUR"}, {"updated_at", "yesterday"}}},
        {{{"balance_cents", 0}, {"currency", "  "}},
         "余额 0.00 美元，读取时间未知。这是最近一次快照。",
         {{"balance_cents", 0}, {"currency", "USD"}, {"updated_at", nullptr}}},
    };
    for (const auto& c : cases) {
        // Clearing replaces the scripted answer but leaves the call count running, on which the
        // last check of this test depends.
        services->clear("my_server_wallet");
        services->answer_json("my_server_wallet", c.wallet);
        const auto called = call_tool(tool, json::object());
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.data(), c.data);
        EXPECT_TRUE(called.facts().empty());
    }
    services->clear("my_server_wallet");
    // Half a cent cannot be read as an integer, so the tool fails; it neither rounds the balance
    // nor shows it as 0.
    services->answer_json("my_server_wallet", json{{"balance_cents", 12.5}});
    const auto fraction = call_tool(tool, json::object());
    EXPECT_EQ(fraction.result.content, "余额数据不完整");
    EXPECT_EQ(error_of(fraction)["code"], "INTERNAL");

    signed_in = false;
    const auto refused = call_tool(tool, json::object());
    EXPECT_EQ(refused.result.content, "需要先登录才能查看余额");
    EXPECT_EQ(error_of(refused)["details"], (json{{"reason", "auth_required"}}));
    // Three cases and the fractional balance make four calls; the refused run adds none.
    EXPECT_EQ(services->call_count("my_server_wallet"), 4u);
}

TEST_F(InChinaTime, MyServerFailureArguments) {
    MyServerFailureTool tool(services);
    // Blank and numeric server_id values count as missing. With two unknown keys, "alpha" is named
    // although "zeta" was written first, because the JSON object sorts its keys.
    const struct {
        json input;
        std::string message;
        std::string reason;
    } cases[] = {
        {json::array(), "参数必须是一个对象", "invalid_payload"},
        {json::object(), "缺少 server_id", "missing_server_id"},
        {{{"server_id", "  "}}, "缺少 server_id", "missing_server_id"},
        {{{"server_id", 3}}, "缺少 server_id", "missing_server_id"},
        {{{"server_id", "s-1"}, {"verbose", true}}, "不支持的参数 verbose", "unknown_argument"},
        {{{"server_id", "s-1"}, {"zeta", 1}, {"alpha", 2}}, "不支持的参数 alpha", "unknown_argument"},
    };
    for (const auto& c : cases) {
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(called.result.content, c.message) << c.input;
        EXPECT_EQ(error_of(called)["details"], (json{{"reason", c.reason}})) << c.input;
    }
    // Each bad input has to be refused before the service is reached.
    EXPECT_EQ(services->call_count("my_server_failure"), 0u);
}

TEST_F(InChinaTime, MyServerFailureSaysWhatIsKnown) {
    MyServerFailureTool tool(services);
    json events = json::array();
    // The minute is i % 10, so the 30 events run through 14:00 to 14:09 UTC three times. Event 19,
    // the last one printed, therefore reads 22:09 local.
    for (int i = 0; i < 30; ++i)
        events.push_back(
            {{"at", "2026-01-10T14:0" + std::to_string(i % 10) + ":00Z"}, {"state", "provisioning"}});
    // A time that cannot be parsed is printed as written, and a detail of blanks adds no third
    // column.
    events[0] = {{"at", "soon"}, {"state", "cancelled"}, {"detail", "  "}};
    // No time at all gives "时间未知", and the detail is printed without its surrounding blanks.
    events[1] = {{"state", "failed"}, {"detail", " 装环境失败 "}};
    const json installing{{"name", "东京"},
                          {"state", "error"},
                          {"failure", {{"stage", "installing"}, {"message", ""}, {"retryable", false}}},
                          {"recent_events", events}};
    services->answer_json("my_server_failure", installing);
    const auto failed = call_tool(tool, json{{"server_id", " s-1 "}});
    // The blanks around " s-1 " must be gone before the id reaches the service.
    EXPECT_EQ(services->calls("my_server_failure")[0]["server_id"], "s-1");
    const std::string& text = failed.result.content;
    // The failure message is an empty text, which is kept, hence the comma straight after the
    // colon.
    EXPECT_TRUE(
        text.starts_with("东京（出错）这次失败在「装环境」：，不能重试。\n最近 20 条订单事件（新的在前）：\n"
                         "- soon | 已取消\n- 时间未知 | 失败 | 装环境失败\n- 2026-01-10 22:02 | 开通中\n"))
        << text;
    EXPECT_TRUE(text.ends_with("- 2026-01-10 22:09 | 开通中\n没有建机原始日志。")) << text;
    // One break after the first sentence, one after the heading and one for each of the 20 events:
    // 1 + 1 + 20 = 22.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
    // This failure has no code, so the stage fact comes first and there are two facts, not three.
    EXPECT_EQ(failed.facts(), (json{{{"key", "server.stage"}, {"params", {{"stage", "installing"}}}},
                                    {{"key", "server.retryable"}, {"params", {{"value", "no"}}}}}));
    // The data is the untouched report: all 30 events are in it, though the text lists 20.
    EXPECT_EQ(failed.data(), installing);

    services->clear("my_server_failure");
    // No name, no events and a stage that is close to a known one: "boot" must not be taken for
    // "booting".
    services->answer_json(
        "my_server_failure",
        json{{"state", "active"},
             {"failure",
              {{"stage", "boot"}, {"code", "BOOT_FAILED"}, {"message", "没起来"}, {"retryable", true}}}});
    const auto coded = call_tool(tool, json{{"server_id", "s-1"}});
    EXPECT_EQ(coded.result.content,
              "这台服务器（可用）这次失败在「未知阶段」：没起来，可以重试。\n最近 0 "
              "条订单事件。没有建机原始日志。");
    // With a code present its fact moves to the front and the stage to index 1.
    EXPECT_EQ(coded.facts()[0],
              (json{{"key", "server.failure_code"}, {"params", {{"code", "BOOT_FAILED"}}}}));
    EXPECT_EQ(coded.facts()[1], (json{{"key", "server.stage"}, {"params", {{"stage", "unknown"}}}}));

    services->clear("my_server_failure");
    // A null failure has to act like a missing one; together with the state "error" it leads to
    // the rebuild advice and not to a stage.
    services->answer_json("my_server_failure",
                          json{{"name", "东京"}, {"state", "error"}, {"failure", nullptr}});
    const auto incomplete = call_tool(tool, json{{"server_id", "s-1"}});
    EXPECT_EQ(incomplete.result.content,
              "东京这次失败的记录不完整，建议重建或联系支持；最近 0 条订单事件。没有建机原始日志。");
    EXPECT_EQ(incomplete.facts(),
              (json{{{"key", "server.record_incomplete"}}, {{"key", "server.advice_rebuild"}}}));

    services->clear("my_server_failure");
    // The same lack of a failure, but outside "error", gives the no-record answer, with the set-up
    // state shown as "安装中".
    services->answer_json("my_server_failure", json{{"name", "东京"}, {"state", "booting"}});
    const auto none = call_tool(tool, json{{"server_id", "s-1"}});
    EXPECT_EQ(
        none.result.content,
        "东京（安装中）本次进程内没有失败记录；这不代表从未失败。\n最近 0 条订单事件。没有建机原始日志。");
    EXPECT_EQ(none.facts(), (json{{{"key", "server.no_record"}}}));

    services->clear("my_server_failure");
    // A failure of the service call itself takes the error path: its code and message come
    // through, and none of the report wording is used.
    services->fail("my_server_failure",
                   services::Error(services::ServiceError{"NOT_FOUND", "找不到这台服务器", false,
                                                          json{{"reason", "server_not_found"}}}));
    const auto unknown = call_tool(tool, json{{"server_id", "s-9"}});
    EXPECT_EQ(error_of(unknown)["code"], "NOT_FOUND");
    EXPECT_EQ(unknown.result.content, "找不到这台服务器");
}

}  // namespace
}  // namespace tolm::node_tools
