// The new-server tools over a scripted catalogue source: StageSelect's checks, its once-per-turn slot and
// the payload it hands the window; ServerOptions' grouping, plan lines and its cut at 2000 characters.
#include "src/node_tools/stage_select.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/utf8.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/services/services.hpp"

namespace tolm::node_tools {
namespace {

using net_tools::test::call_tool;
using nlohmann::json;

// Answers the tools' catalogue requests from one settable result and counts the two ways of
// asking, so a test can see how far a call got. The tests load it from catalog_json or with a
// service error, run a tool through call_tool, and compare the reply text, error, data and facts.
// For StageSelect a recording sink also shows which choices reached the window. Calls that share a
// context share a turn until its counter moves, while the length limit is tested on
// options_summary directly.
class ScriptedCatalog final : public services::ServerCatalogSource {
  public:
    services::JsonResult fetch() override {
        ++fetches;
        return answer;
    }
    services::JsonResult fetch_fresh() override {
        ++fresh_fetches;
        return answer;
    }
    services::JsonResult answer = json::object();
    int fetches = 0;
    int fresh_fetches = 0;
};

// The odd entries each drive one branch of the listing. The continent of sg has spaces around it
// and must still group with tokyo, that of x1 is blank, std names a region gone that the catalogue
// lacks, and big has a zero allowance and no regions. This leaves tokyo with std as the one pair
// of listed ids that can be chosen together.
json catalog_json() {
    return {{"currency", "USD"},
            {"regions",
             {{{"id", "tokyo"}, {"name", "东京"}, {"continent", "亚洲"}},
              {{"id", "sg"}, {"name", "新加坡"}, {"continent", " 亚洲 "}},
              {{"id", "x1"}, {"name", "某地"}, {"continent", "  "}},
              {{"id", "fra"}, {"name", "法兰克福"}, {"continent", "欧洲"}}}},
            {"plans",
             {{{"id", "std"},
               {"label", "标准"},
               {"daily_price_cents", 35},
               {"transfer_gib", 1000},
               {"regions", {"tokyo", "gone"}}},
              {{"id", "big"},
               {"label", "大"},
               {"daily_price_cents", 120},
               {"transfer_gib", 0},
               {"regions", json::array()}}}}};
}

// The sink captures this, so a Selections must outlive the tool that holds its sink. The lock
// covers the sink's writes; tests read payloads after the call has returned.
struct Selections {
    std::mutex mu;
    std::vector<json> payloads;
    StageSelectSink sink() {
        return [this](json p) {
            std::lock_guard lock(mu);
            payloads.push_back(std::move(p));
        };
    }
};

TEST(StageSelect, ChecksArgumentsAgainstTheCatalogue) {
    auto catalog = std::make_shared<ScriptedCatalog>();
    catalog->answer = catalog_json();
    Selections selected;
    StageSelectTool tool(catalog, selected.sink());
    const std::string forty_one(41, 'a');
    // Forty characters but 120 bytes in UTF-8, so this passes the length check only if characters
    // are counted; it then fails as an unknown region.
    std::string forty_chinese;
    for (int i = 0; i < 40; ++i)
        forty_chinese += "东";
    // The rows go from the shape of the input to the catalogue. In the fourth both fields are bad,
    // and the message for region wins over the one for plan. A null counts as absent, so two nulls
    // read like an empty object. The last two rows use ids that exist: std is not sold in sg, and
    // the empty region list of big means nowhere, not everywhere.
    const struct {
        json input;
        std::string message;
        json details;
    } cases[] = {
        {json::array(), "参数必须是一个对象", {{"reason", "invalid_payload"}}},
        {{{"region", "tokyo"}, {"zone", "a"}}, "不支持的参数 zone", {{"reason", "invalid_payload"}}},
        {{{"region", 3}}, "region 必须是字符串", {{"reason", "invalid_payload"}}},
        {{{"region", forty_one}, {"plan", 1}}, "region 必须是 1–40 个字符", {{"reason", "invalid_payload"}}},
        {{{"region", "   "}}, "region 必须是 1–40 个字符", {{"reason", "invalid_payload"}}},
        {json::object(),
         "region 与 plan 至少要给一个；先调 ServerOptions 拿真实 id",
         {{"reason", "invalid_payload"}}},
        {{{"region", nullptr}, {"plan", nullptr}},
         "region 与 plan 至少要给一个；先调 ServerOptions 拿真实 id",
         {{"reason", "invalid_payload"}}},
        {{{"region", forty_chinese}}, "目录里没有这个地区", {{"reason", "unknown_region"}}},
        {{{"plan", "huge"}}, "目录里没有这个规格", {{"reason", "unknown_plan"}}},
        {{{"region", "sg"}, {"plan", "std"}},
         "这个地区没有这个规格",
         {{"plan", "std"}, {"reason", "plan_unavailable_in_region"}, {"region", "sg"}}},
        {{{"region", "tokyo"}, {"plan", "big"}},
         "这个地区没有这个规格",
         {{"plan", "big"}, {"reason", "plan_unavailable_in_region"}, {"region", "tokyo"}}},
    };
    for (const auto& c : cases) {
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(called.result.content, c.message) << c.input;
        EXPECT_EQ(error_of(called)["details"], c.details) << c.input;
        EXPECT_EQ(error_of(called)["code"], "INVALID_ARGUMENT");
    }
    EXPECT_EQ(catalog->fetches, 4) << "only arguments that passed their own checks ask for the catalogue";
    EXPECT_TRUE(selected.payloads.empty());

    // A failed fetch must come through with the service's own code, message, details and retryable
    // flag: tokyo is a good id, but nothing can be checked without a catalogue.
    catalog->answer = base::err(services::Error(
        services::ServiceError{"TIMEOUT", "目录请求超时", true, json{{"reason", "timeout"}}}));
    const auto down = call_tool(tool, json{{"region", "tokyo"}});
    EXPECT_EQ(error_of(down), (json{{"code", "TIMEOUT"},
                                    {"contract_version", "3.63.0"},
                                    {"details", {{"reason", "timeout"}}},
                                    {"message", "目录请求超时"},
                                    {"request_id", ""},
                                    {"retryable", true}}));
    EXPECT_EQ(catalog->fresh_fetches, 0);
}

TEST(StageSelect, SelectsOncePerTurn) {
    auto catalog = std::make_shared<ScriptedCatalog>();
    catalog->answer = catalog_json();
    Selections selected;
    StageSelectTool tool(catalog, selected.sink());
    auto ctx = net_tools::test::tool_context("s_stage_turns");

    // A call refused by its own checks leaves the slot free.
    EXPECT_FALSE(call_tool(tool, json{{"plan", "huge"}}, ctx).outcome.ok);
    const auto first = call_tool(tool, json{{"region", "  tokyo  "}, {"plan", "std"}}, ctx);
    EXPECT_EQ(first.result.content, "已把「东京」「标准」发给新建节点舞台。");
    EXPECT_EQ(first.data(), (json{{"plan", "std"}, {"region", "tokyo"}, {"screen", "new_node"}}));
    EXPECT_EQ(first.facts(), (json{{{"key", "region.name"}, {"params", {{"name", "东京"}}}},
                                   {{"key", "plan.label"}, {"params", {{"label", "标准"}}}}}));
    ASSERT_EQ(selected.payloads.size(), 1u);
    EXPECT_EQ(selected.payloads[0]["contract_version"], "2.32.0");
    // The time differs from run to run, so only its UTC ending is checked; it is then removed so
    // that the rest can be compared as a whole.
    EXPECT_TRUE(selected.payloads[0]["emitted_at"].get<std::string>().ends_with("Z"));
    selected.payloads[0].erase("emitted_at");
    EXPECT_EQ(
        selected.payloads[0],
        (json{{"contract_version", "2.32.0"}, {"plan", "std"}, {"region", "tokyo"}, {"screen", "new_node"}}));

    // A choice of big alone is valid, as the next turn shows, so this refusal comes from the used
    // slot. A refused call must not reach the window either.
    const auto second = call_tool(tool, json{{"plan", "big"}}, ctx);
    EXPECT_EQ(error_of(second)["code"], "PRECONDITION_FAILED");
    EXPECT_EQ(error_of(second)["details"], (json{{"reason", "already_called_this_turn"}}));
    EXPECT_EQ(second.result.content, "这一轮已经选过一次了");
    EXPECT_EQ(selected.payloads.size(), 1u);

    // Moving the counter starts a new turn and frees the slot, with the session unchanged.
    ctx.turn_counter->fetch_add(1);
    const auto next_turn = call_tool(tool, json{{"region", nullptr}, {"plan", "big"}}, ctx);
    EXPECT_EQ(next_turn.result.content, "已把「大」发给新建节点舞台。");
    ASSERT_EQ(selected.payloads.size(), 2u);
    EXPECT_EQ(selected.payloads[1]["region"], nullptr);
}

TEST(ServerOptions, GroupsRegionsAndListsPlans) {
    auto catalog = std::make_shared<ScriptedCatalog>();
    catalog->answer = catalog_json();
    ServerOptionsTool tool(catalog);
    const auto fresh = call_tool(tool, json{{"fresh", true}});
    EXPECT_EQ(fresh.result.content, "不支持的参数 fresh");
    EXPECT_EQ(error_of(fresh)["details"], (json{{"reason", "invalid_payload"}}));
    EXPECT_EQ(catalog->fetches, 0);

    const auto listed = call_tool(tool, json::object());
    // Cents become dollars with two decimals, 35 to $0.35 and 120 to $1.20. A zero allowance reads
    // as unknown, not as 0 GiB, and the id gone has no name to show, so it stands bare. The group
    // 其他 keeps the place x1 has in the catalogue instead of moving to the end.
    EXPECT_EQ(listed.result.content,
              "地区（4 个）：亚洲：东京（tokyo）、新加坡（sg）；其他：某地（x1）；欧洲：法兰克福（fra）\n"
              "规格（2 个）：\n"
              "- 标准（std） 每天 $0.35 · 每月 1000 GiB · 可用地区：东京（tokyo）、gone\n"
              "- 大（big） 每天 $1.20 · 每月额度未知 · 可用地区：无");
    EXPECT_EQ(listed.facts(), (json{{{"key", "catalog.region_count"}, {"params", {{"count", 4}}}},
                                    {{"key", "catalog.plan_count"}, {"params", {{"count", 2}}}}}));
    // The data keeps the catalogue's raw values: cents stay a number and the spaces around sg's
    // continent remain, since trimming serves the grouping in the text.
    EXPECT_EQ(listed.data()["plans"][0], (json{{"daily_price_cents", 35},
                                               {"id", "std"},
                                               {"label", "标准"},
                                               {"regions", {"tokyo", "gone"}},
                                               {"transfer_gib", 1000}}));
    EXPECT_EQ(listed.data()["regions"][1], (json{{"continent", " 亚洲 "}, {"id", "sg"}, {"name", "新加坡"}}));
    EXPECT_EQ(catalog->fresh_fetches, 0);

    EXPECT_EQ(stage_select::options_summary(json{{"regions", json::array()}, {"plans", json::array()}}),
              "地区：暂无\n规格：暂无");
}

TEST(ServerOptions, CutsTheRegionsBlockFirstThenThePlansBlock) {
    json regions = json::array();
    // Entries run from 7 characters, as in 地区（r0）、, to 9, so 300 of them take about 2,590 and pass
    // the limit on their own.
    for (int i = 0; i < 300; ++i)
        regions.push_back({{"id", "r" + std::to_string(i)}, {"name", "地区"}, {"continent", "亚洲"}});
    json plans = json::array({{{"id", "p"},
                               {"label", "档"},
                               {"daily_price_cents", 1},
                               {"transfer_gib", 1},
                               {"regions", json::array()}}});
    const auto cut = stage_select::options_summary(json{{"regions", regions}, {"plans", plans}});
    // The cut marker counts towards the 2000. It comes after the plans block, which survives
    // whole, although the text was removed from the regions.
    EXPECT_EQ(base::utf8::count(cut), 2000u);
    EXPECT_TRUE(
        cut.ends_with("\n规格（1 个）：\n- 档（p） 每天 $0.01 · 每月 1 GiB · 可用地区：无……（已截断）"))
        << cut;
    EXPECT_TRUE(cut.starts_with("地区（300 个）：亚洲：地区（r0）"));

    // Each of these plan lines takes about 60 characters, so 60 of them need some 3,600 and the
    // plans block alone is over the limit. The regions block then goes entirely and the plans text
    // is cut too, but its heading still gives the full count: the first plan plus these 60.
    for (int i = 0; i < 60; ++i)
        plans.push_back({{"id", "plan" + std::to_string(i)},
                         {"label", "很长的规格名称"},
                         {"daily_price_cents", 100},
                         {"transfer_gib", 500},
                         {"regions", {"r1", "r2"}}});
    const auto plans_only = stage_select::options_summary(json{{"regions", regions}, {"plans", plans}});
    EXPECT_EQ(base::utf8::count(plans_only), 2000u);
    EXPECT_TRUE(plans_only.starts_with("规格（61 个）：\n")) << plans_only.substr(0, 80);
    EXPECT_TRUE(plans_only.ends_with("……（已截断）"));
}

}  // namespace
}  // namespace tolm::node_tools
