// The tools that change something, stopped by the user while the service operation they make is still
// running: each call runs as the conversation loop runs it on a provider route, with the turn's token, and
// the stop comes from inside the operation. A call whose operation finishes anyway reports exactly what it
// reports without a stop; a call whose work runs long says it may or may not have taken effect, with the
// state it left. None reads as cancelled before it completed, and none claims that nothing changed.
#include <gtest/gtest.h>

#include <thread>

#include "engine/query/tool_batch.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "src/app_tools/policy.hpp"
#include "src/net_tools/config_mode.hpp"
#include "src/net_tools/core_upgrade.hpp"
#include "src/net_tools/net.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/net_tools/routing.hpp"
#include "src/net_tools/vpn.hpp"
#include "src/node_tools/configs.hpp"

namespace tolm::node_tools {
namespace {

using namespace std::chrono_literals;
using net_tools::test::FakeServices;
using nlohmann::json;

services::JsonResult ok(json value) {
    return services::JsonResult(std::move(value));
}

struct Row {
    std::string tool;
    json input;
    std::vector<std::pair<std::string, services::JsonResult>> answers;
    std::string op;             // the operation the stop comes in
    int nth = 1;                // at its nth call
    std::string card_answer{};  // the user's answer on the tool's confirmation card, when it shows one
    // Long work: the operation is held until the call has answered; the text the model then reads.
    std::optional<std::string> stopped_text{};
};

std::unique_ptr<ostrel::tools::Tool> make_tool(const std::string& name,
                                               const std::shared_ptr<FakeServices>& services,
                                               app_commands::questions::Registry& questions) {
    if (name == "VpnConnect")
        return std::make_unique<net_tools::VpnConnectTool>(services);
    if (name == "VpnDisconnect")
        return std::make_unique<net_tools::VpnDisconnectTool>(services);
    if (name == "ConfigSetMode")
        return std::make_unique<net_tools::ConfigSetModeTool>(services, net_tools::helper_guide::GuideWaits{},
                                                              &questions);
    if (name == "RouteSetMode")
        return std::make_unique<net_tools::RouteSetModeTool>(services);
    if (name == "NetRepair")
        return std::make_unique<net_tools::NetRepairTool>(services);
    if (name == "CatalogRefresh")
        return std::make_unique<net_tools::CatalogRefreshTool>(services);
    if (name == "CoreUpgrade")
        return std::make_unique<net_tools::CoreUpgradeTool>(services, net_tools::CheckWaits{}, &questions);
    if (name == "NodeSwitch")
        return std::make_unique<NodeSwitchTool>(services);
    if (name == "ConfigUpdate")
        return std::make_unique<ConfigUpdateTool>(services);
    if (name == "NodeImport")
        return std::make_unique<NodeImportTool>(services);
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
}

// What a call left: the text the model reads, its error flag, the outcome the window's card gets.
struct Ran {
    std::string text;
    bool is_error = false;
    json outcome;  // summary, error, data, display
};

Ran run(const Row& row, bool stop) {
    static std::atomic<int> seq{0};
    const std::string n = std::to_string(seq++);
    const std::string session = "s_stop_" + n;
    const std::string call_id = "toolu_stop_" + n;
    app_tools::policy::set_current_request(session, "req_stop_" + n);

    auto services = std::make_shared<FakeServices>();
    for (const auto& [op, answer] : row.answers)
        services->answer(op, answer);
    base::CancellationToken turn;
    base::CancellationToken released;
    // Held work goes on after the call: the hook owns what it uses.
    services->on_call([stop, at = row.op, nth = row.nth, hold = row.stopped_text.has_value(), turn, released,
                       seen = std::make_shared<std::atomic<int>>(0)](const std::string& op) {
        if (!stop || op != at || ++*seen != nth)
            return;
        turn.cancel();  // the user presses Stop while the operation runs
        if (hold)
            released.wait_for(60s);
    });
    net_tools::test::CardDesk desk;
    ostrel::tools::ToolList tools;
    tools.push_back(make_tool(row.tool, services, desk.questions));
    std::jthread user;
    if (!row.card_answer.empty())
        user = std::jthread([&] {
            const json card = desk.next_card();
            EXPECT_TRUE(desk.questions.reply(session, card["question_id"], row.card_answer));
        });

    auto ctx = net_tools::test::tool_context(session);
    ctx.cancel_token = turn;
    ctx.permission_handler = std::make_shared<ostrel::tools::test::ScriptedHandler>();
    const auto reply = ostrel::core::Message::assistant(
        {ostrel::core::ContentBlock(ostrel::core::ContentBlock::ToolUse{call_id, row.tool, row.input, {}})});
    const std::map<std::string, std::string> invalid;
    std::optional<ostrel::query::QueryEventSender> events;
    const ostrel::query::ToolRunInputs in{reply, invalid, tools, ctx, 1u << 20, std::nullopt, events};
    Ran ran;
    {
        ostrel::query::AbandonedCalls abandoned;
        const auto outcome = ostrel::query::run_tool_calls_sequential(in, turn, abandoned);
        EXPECT_EQ(outcome.cancelled, stop);
        released.cancel();  // held work may end now
        const auto& blocks =
            std::get<std::vector<ostrel::core::ContentBlock>>(outcome.results_message.content);
        const auto* result = blocks.front().get_if<ostrel::core::ContentBlock::ToolResult>();
        ran.text = result->content.text();
        ran.is_error = result->is_error.value_or(false);
    }
    if (user.joinable())
        user.join();
    app_tools::policy::clear_current_request(session);
    const auto parked = app_tools::envelope::take_outcome_for_call(call_id);
    EXPECT_TRUE(parked) << row.tool << ": no outcome for the card";
    if (parked)
        ran.outcome = json{{"summary", parked->summary},
                           {"error", parked->error ? parked->error->to_json() : json()},
                           {"data", parked->data ? *parked->data : json()},
                           {"display", parked->display.to_json()}};
    return ran;
}

TEST(StoppedTools, FinishTheirOperationOrSayWhatTheyLeft) {
    const services::Error needs_confirmation = services::svc_error_with_details(
        "PRECONDITION_FAILED", "切换接管方式会短暂断开当前连接，需要用户确认",
        {{"reason", "confirmation_required"},
         {"config_id", "p"},
         {"mode", "tun"},
         {"previous_mode", "system_proxy"},
         {"will_disconnect", true}});
    const std::vector<Row> rows = {
        {"VpnConnect",
         json::object(),
         {{"vpn_connect", ok({{"config_name", "家"},
                              {"node_name", "东京"},
                              {"mixed_port", 7890},
                              {"exit_ip", "203.0.113.9"}})}},
         "vpn_connect"},
        {"VpnDisconnect", json::object(), {{"vpn_disconnect", ok({{"state", "idle"}})}}, "vpn_disconnect"},
        // The stop comes in the switch the user confirmed on the card.
        {"ConfigSetMode",
         {{"mode", "tun"}},
         {{"config_set_mode", base::err(needs_confirmation)},
          {"config_set_mode", ok({{"config_id", "p"},
                                  {"mode", "tun"},
                                  {"previous_mode", "system_proxy"},
                                  {"changed", true},
                                  {"connected", true}})}},
         "config_set_mode",
         2,
         "切换"},
        {"RouteSetMode",
         {{"mode", "proxy_all"}, {"confirm_reconnect", true}},
         {{"route_set_mode",
           ok({{"mode", "proxy_all"}, {"applied_mode", "proxy_all"}, {"effective", "current_connection"}})}},
         "route_set_mode"},
        {"NodeSwitch",
         {{"node_id", "n2"}},
         {{"node_switch",
           ok({{"node_id", "n2"}, {"previous_node_id", "n1"}, {"connected", true}, {"node_name", "大阪"}})}},
         "node_switch"},
        {"NetRepair",
         {{"action", "restore_direct"}},
         {{"net_repair", ok({{"verified", true}, {"detail", "已恢复直连"}})}},
         "net_repair"},
        {"ConfigUpdate",
         {{"name", "公司"}},
         {{"config_detail", ok({{"name", "家"}, {"nodes", json::array()}})},
          {"config_update", ok({{"name", "公司"}, {"nodes", json::array()}})}},
         "config_update"},
        // The stop comes while the upgrade job is being started, after the user's "升级".
        {"CoreUpgrade",
         json::object(),
         {{"core_info", ok({{"active_version", "1.11.4"}, {"restart_required", false}})},
          {"core_check_updates",
           ok({{"network", "ok"},
               {"candidates", {{{"version", "1.12.0"}, {"sha256", "ABCD"}, {"size", 1024}}}}})},
          {"runtime_status", ok({{"state", "running"}})},
          {"core_upgrade", ok({{"job_id", "job_1"}})}},
         "core_upgrade",
         1,
         "升级"},
        // A link is fetched for as long as it takes: the call answers at once with what the profile holds.
        {"NodeImport",
         {{"source", "url"}, {"url", "https://example.com/sub"}},
         {{"node_import_url", ok({{"imported", 1}})},
          {"config_detail", ok({{"name", "家"}, {"nodes", {{{"node_id", "a"}}, {{"node_id", "b"}}}}})}},
         "node_import_url",
         1,
         "",
         "用户停止时导入节点还在进行，可能已经生效，也可能还没有。这套配置现在有 2 个节点。 "
         "建议：先看清现在的状态再决定下一步，不要直接重试"},
        {"CatalogRefresh",
         json::object(),
         {{"default_profile_refresh", ok({{"source", "network"}, {"node_count", 6}})},
          {"default_profile_status", ok({{"node_count", 5}})}},
         "default_profile_refresh",
         1,
         "",
         "用户停止时刷新免费节点还在进行，可能已经生效，也可能还没有。Tolm 免费节点现在有 5 个。 "
         "建议：先看清现在的状态再决定下一步，不要直接重试"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        const Ran stopped = run(row, true);
        EXPECT_EQ(stopped.text.find("cancelled by the user"), std::string::npos) << stopped.text;
        if (!row.stopped_text) {
            const Ran unstopped = run(row, false);
            EXPECT_EQ(stopped.text, unstopped.text);
            EXPECT_EQ(stopped.is_error, unstopped.is_error);
            EXPECT_EQ(stopped.outcome, unstopped.outcome);
            continue;
        }
        EXPECT_EQ(stopped.text, *row.stopped_text);
        EXPECT_TRUE(stopped.is_error);
        EXPECT_EQ(stopped.outcome["display"]["changed"], "unknown") << stopped.outcome;
        EXPECT_EQ(stopped.outcome["error"]["code"], "CANCELLED");
        EXPECT_EQ(stopped.outcome["error"]["details"]["reason"], "stopped_while_running");
        EXPECT_EQ(stopped.outcome["data"]["changed"], "unknown");
        EXPECT_EQ(stopped.outcome["display"]["facts"].size(), 1u) << stopped.outcome;
    }
}

}  // namespace
}  // namespace tolm::node_tools
