// The profile and node tools over a scripted service object: the shared error mapping, the import report,
// and each tool's arguments, sentences, facts and change markers.
#include "src/node_tools/configs.hpp"

#include <gtest/gtest.h>

#include "src/net_tools/net_tools_test_support.hpp"

namespace tolm::node_tools {
namespace {

using namespace std::chrono_literals;
using net_tools::test::call_tool;
using net_tools::test::FakeServices;
using nlohmann::json;

// Builds the structured kind of service error that the fake service raises in these tests. The
// retry flag comes last here, so a call can leave it out, but third in ServiceError, which is why
// the two orders differ. Left-out details stay an empty optional, meaning no details, which is not
// the same as a JSON null held inside the optional.
services::Error service_failure(std::string code, std::string message, std::optional<json> details = {},
                                bool retryable = false) {
    return services::Error(
        services::ServiceError{std::move(code), std::move(message), retryable, std::move(details)});
}

// failure() takes two kinds of error: a structured one, whose code, message, retry flag and
// details must all come through, and plain text, from which a code has to be read.
TEST(ConfigsShared, FailureInvalidAndTheNameFact) {
    const auto kept = configs::failure(
        service_failure("PRECONDITION_FAILED", "切换失败",
                        json{{"reason", "runtime_switch_failed"}, {"node_ids", {"a", "b"}}}, true));
    EXPECT_EQ(kept.code, "PRECONDITION_FAILED");
    EXPECT_EQ(kept.message, "切换失败");
    EXPECT_TRUE(kept.retryable);
    // The keys are written here in another order than in the input. JSON objects compare by key,
    // so the order makes no difference.
    EXPECT_EQ(kept.details, (json{{"node_ids", {"a", "b"}}, {"reason", "runtime_switch_failed"}}));
    // A prefix counts as a code when it is made of capitals and underscores. "NOT_FOUND: a: b"
    // splits at the first separator, so the message keeps its own colon as "a: b". An empty
    // prefix, a lower-case letter as in "Not_found" or a digit as in "E2" gives INTERNAL, and then
    // the whole text stays as the message, prefix included.
    const struct {
        std::string text;
        std::string code;
        std::string message;
    } texts[] = {
        {": 没有代码", "INTERNAL", ": 没有代码"},     {"NOT_FOUND: a: b", "NOT_FOUND", "a: b"},
        {"Not_found: x", "INTERNAL", "Not_found: x"}, {"E2: x", "INTERNAL", "E2: x"},
        {"磁盘坏了", "INTERNAL", "磁盘坏了"},
    };
    for (const auto& t : texts) {
        const auto e = configs::failure(services::Error::other(t.text));
        EXPECT_EQ(e.code, t.code) << t.text;
        EXPECT_EQ(e.message, t.message) << t.text;
        // Plain text has no room for details, so the optional must be empty even when a code was
        // found.
        EXPECT_FALSE(e.details) << t.text;
    }
    const auto bad = configs::invalid("r", "m");
    EXPECT_EQ(bad.to_json()["details"], (json{{"reason", "r"}}));
    EXPECT_FALSE(bad.retryable);

    // An empty name and a name of the wrong type both give no fact, so a caller can pass on a
    // profile it has not checked.
    EXPECT_FALSE(configs::config_name_fact(json{{"name", ""}}));
    EXPECT_FALSE(configs::config_name_fact(json{{"name", 3}}));
    EXPECT_EQ(configs::config_name_fact(json{{"name", "家"}})->to_json(),
              (json{{"key", "config.name"}, {"params", {{"name", "家"}}}}));
}

// The cleaning works on characters, not bytes: the wide space U+3000 and the control character
// U+0085 take several bytes in UTF-8, yet each counts as one blank. In the last case U+0085 and
// the space after it merge into one space, while the delete character and the newline become
// blanks at the end and are trimmed, leaving "东京 01".
TEST(ImportReport, ContentTextIsOneSafeLine) {
    EXPECT_EQ(configs::content_text("a|b\tc"), "a b c");
    EXPECT_EQ(configs::content_text("  \u3000 "), "-");
    EXPECT_EQ(configs::content_text(""), "-");
    EXPECT_EQ(configs::content_text("东京\u0085 01\x7f\n"), "东京 01");
}

TEST(ImportReport, ListsNodesCountsSkippedEntriesByLabelAndTotals) {
    // An answer without any keys is still a valid report: missing counts read as 0, no facts are
    // made, and the data stays the empty object the service gave.
    const auto empty = configs::import_outcome(json::object());
    EXPECT_EQ(empty.summary, "共导入 0 个节点，跳过 0 个。");
    EXPECT_TRUE(empty.display.facts.empty());
    EXPECT_EQ(empty.data, json::object());

    // 25 nodes go past the 20 that the report lists, so the line for the rest must say 25 - 20 =
    // 5.
    json nodes = json::array();
    for (int i = 0; i < 25; ++i)
        nodes.push_back({{"name", "n" + std::to_string(i)}, {"server", "h"}, {"port", 1}, {"method", "m"}});
    // The first node mixes a name that could break the column layout with a port given as text and
    // a numeric method. Values of the wrong type are shown as "-", not converted, so even the
    // readable port "8388" does not appear.
    nodes[0] = {{"name", "a|b\tc"}, {"server", "198.51.100.1"}, {"port", "8388"}, {"method", 3}};
    nodes[1]["name"] = "  ";
    // The skipped entries hold one reason twice, another once, and one object with no reason,
    // which is counted as "unknown". The report orders them by the label shown, in byte order:
    // "unknown" starts with an ASCII letter and so comes before the Chinese labels, although it is
    // neither first in the input nor the most frequent.
    const json answer{{"imported", 25},
                      {"nodes", nodes},
                      {"skipped",
                       {{{"reason", "unsupported_method"}},
                        {{"reason", "duplicate"}},
                        json::object(),
                        {{"reason", "unsupported_method"}}}}};
    const auto out = configs::import_outcome(answer);
    // Splits the summary at its newlines. Each round cuts off the finished line together with its
    // newline; what remains after the loop has no newline and is added as the last line.
    const auto lines = [&] {
        std::vector<std::string> v;
        std::string s = out.summary;
        for (std::size_t at; (at = s.find('\n')) != std::string::npos; s.erase(0, at + 1))
            v.push_back(s.substr(0, at));
        v.push_back(s);
        return v;
    }();
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[0], "- a b c | 198.51.100.1:- | -");
    EXPECT_EQ(lines[1], "- - | h:1 | m");
    EXPECT_EQ(lines[20], "…还有 5 个未列出");
    EXPECT_EQ(lines[21], "跳过原因：unknown × 1、不支持的加密方式 × 2、重复 × 1。");
    EXPECT_EQ(lines[22], "共导入 25 个节点，跳过 4 个。");
    // The 20-node limit applies to the text alone; the data still carries all 25 nodes as the
    // service gave them.
    EXPECT_EQ(out.data, answer);

    // With nothing imported there is no fact for the import count. The one fact left is the
    // skipped count, which includes entries that name no reason.
    const auto skipped_only = configs::import_outcome(
        json{{"imported", 0}, {"skipped", {json::object(), json::object(), json::object()}}});
    ASSERT_EQ(skipped_only.display.facts.size(), 1u);
    EXPECT_EQ(skipped_only.display.facts[0].to_json(),
              (json{{"key", "import.skipped"}, {"params", {{"count", 3}}}}));
}

// Covers the node listing: the label for each source, the mark on the current node, the escaping
// of names, and what an empty or missing profile field turns into.
TEST(ConfigDetail, ListsTheNodesWithLabelsAndTheCurrentOne) {
    auto services = std::make_shared<FakeServices>();
    ConfigDetailTool tool(services);
    // Each node tests one rule. The source picks the label after the name, and an empty source
    // gives none. A destroyed server adds its reason inside the same brackets. A port of -1 is
    // shown as 0. Two nodes share the id "c", so both lines are marked as current, because the
    // mark goes by id; both also count towards the 5.
    services->answer_json(
        "config_detail",
        json{{"name", "家"},
             {"current_node_id", "c"},
             {"nodes",
              {{{"node_id", "c"},
                {"name", "公开一号"},
                {"server", "198.51.100.1"},
                {"port", 8388},
                {"source", "community"}},
               {{"node_id", "o"},
                {"name", "东京"},
                {"server", "203.0.113.5"},
                {"port", 443},
                {"source", "owned"},
                {"unavailable_reason", "server_destroyed"}},
               {{"node_id", "e"}, {"name", "空"}, {"server", "h"}, {"port", -1}, {"source", ""}},
               {{"node_id", "s"}, {"name", "免费"}, {"server", "h"}, {"port", 1}, {"source", "seed"}},
               {{"node_id", "c"}, {"name", "重复"}, {"server", "h"}, {"port", 2}, {"source", "url"}}}}});
    // The tool takes no arguments, and an extra one is ignored instead of refused.
    const auto c = call_tool(tool, json{{"anything", 1}});
    EXPECT_EQ(c.result.content,
              "配置「家」：5 个节点\n"
              "- c | 公开一号（公开免费） | 198.51.100.1:8388 | 当前\n"
              "- o | 东京（托管，服务器已销毁） | 203.0.113.5:443\n"
              "- e | 空 | h:0\n"
              "- s | 免费（Tolm 免费） | h:1\n"
              "- c | 重复（订阅） | h:2 | 当前");
    // Two nodes match the current id, and the fact takes the name of the first, "公开一号".
    EXPECT_EQ(c.facts(), (json{{{"key", "config.name"}, {"params", {{"name", "家"}}}},
                               {{"key", "config.node_count"}, {"params", {{"count", 5}}}},
                               {{"key", "config.current_node"}, {"params", {{"name", "公开一号"}}}}}));
    // A null profile id asks the service for the active profile.
    EXPECT_EQ(services->calls("config_detail")[0]["profile_id"], nullptr);

    // Names that hold line breaks stay on their own line, escaped, and cannot make up a node line.
    services->clear("config_detail");
    services->answer_json(
        "config_detail",
        json{{"name", "家\r\n配置「假」：0 个节点"},
             {"nodes",
              {{{"node_id", "n"}, {"name", "一\n- x | 假 | h:1"}, {"server", "h"}, {"port", 1}},
               {{"node_id", "m\u2028"}, {"name", "二\t\u0085三\u2029"}, {"server", "h"}, {"port", 2}}}}});
    // The profile name, node ids and node names are all escaped. Carriage return, newline and tab
    // get their short forms, while U+0085, U+2028 and U+2029 are written as code points in braces.
    // A "|" is left as it is, unlike in the import report, so one line can show more separators
    // than it has columns. No current node was given, which adds the closing line.
    EXPECT_EQ(call_tool(tool, json::object()).result.content,
              "配置「家\\r\\n配置「假」：0 个节点」：2 个节点\n"
              "- n | 一\\n- x | 假 | h:1 | h:1\n"
              "- m\\u{2028} | 二\\t\\u{85}三\\u{2029} | h:2\n"
              "当前节点：未选定");

    services->clear("config_detail");
    // An empty name and a missing one differ: the empty name is shown as it is between the
    // brackets and gives no name fact, while a missing one is replaced by "(未命名)" in the next
    // step. A missing node list counts as 0 nodes.
    services->answer_json("config_detail", json{{"name", ""}, {"nodes", json::array()}});
    const auto empty = call_tool(tool, json::object());
    EXPECT_EQ(empty.result.content, "配置「」：0 个节点\n当前节点：未选定");
    EXPECT_EQ(empty.facts(), (json{{{"key", "config.node_count"}, {"params", {{"count", 0}}}}}));
    services->clear("config_detail");
    services->answer_json("config_detail", json::object());
    EXPECT_EQ(call_tool(tool, json::object()).result.content, "配置「(未命名)」：0 个节点\n当前节点：未选定");

    services->clear("config_detail");
    services->fail("config_detail", service_failure("PRECONDITION_FAILED", "还没有配置，先新建一套",
                                                    json{{"reason", "no_config"}}));
    const auto failed = call_tool(tool, json::object());
    EXPECT_TRUE(failed.result.is_error);
    EXPECT_EQ(error_of(failed)["details"], (json{{"reason", "no_config"}}));
    // The tool only reads, so a failed call can still say for certain that nothing changed.
    EXPECT_EQ(failed.changed(), "none");
}

TEST(ConfigUpdate, RefusesArgumentsBeforeAnyServiceCall) {
    auto services = std::make_shared<FakeServices>();
    ConfigUpdateTool tool(services);
    // The rows also fix which complaint wins. "connect_mode" is answered before the unknown "zzz",
    // so the model learns where that setting belongs. Among unknown keys the first in sorted order
    // is named, "alpha" before "zeta", since JSON objects keep their keys sorted. A null node list
    // is refused, as is a list with one element that is not a string. A wrongly typed name gives
    // an error without details.
    const struct {
        json input;
        json details;
        std::string message;
    } cases[] = {
        {json::array(), {{"reason", "invalid_argument"}}, "参数必须是一个对象"},
        {{{"zzz", 1}, {"connect_mode", "tun"}},
         {{"reason", "use_config_set_mode"}},
         "改接管方式请到设置里切换"},
        {{{"zeta", 1}, {"alpha", 1}, {"name", "x"}}, {{"reason", "unknown_argument"}}, "不支持的参数 alpha"},
        {{{"node_ids", nullptr}}, {{"reason", "invalid_node_ids"}}, "node_ids 必须是字符串数组"},
        {{{"tun_excludes", {"10.0.0.0/8", 1}}},
         {{"reason", "invalid_tun_excludes"}},
         "tun_excludes 必须是字符串数组"},
        {{{"name", true}}, nullptr, "name 必须是字符串，收到的是布尔值"},
    };
    for (const auto& c : cases) {
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(error_of(called)["details"], c.details) << c.input;
        EXPECT_EQ(called.result.content, c.message) << c.input;
        EXPECT_EQ(called.changed(), "none");
    }
    // Checking comes before even the read of the profile, so a refused call leaves no trace in the
    // service.
    EXPECT_EQ(services->call_count("config_detail") + services->call_count("config_update"), 0u);
}

// The sentence comes from comparing the profile read before the update with the one the update
// returns, not from the arguments given.
TEST(ConfigUpdate, SaysWhatChangedAndWhenItTakesEffect) {
    auto services = std::make_shared<FakeServices>();
    ConfigUpdateTool tool(services);
    const json a{{"node_id", "a"}, {"name", "甲"}};
    const json b{{"node_id", "b"}, {"name", "乙"}};
    // The starting point of every case in the table: automatic DNS, two nodes and "a" as the
    // current one. Whatever differs from it in a case's returned profile has to be named in the
    // sentence.
    const json before{
        {"name", "家"}, {"dns", {{"mode", "auto"}}}, {"current_node_id", "a"}, {"nodes", {a, b}}};
    // The second row passes the name the profile already has, so DNS alone is reported. Emptying
    // the node set also removes the current node, which calls for the warning that one must be
    // chosen before connecting. Keeping only "b" moves the current node from "a" to "b", and the
    // sentence names it "乙" from the returned nodes. A new name applies at once; the other fields
    // wait for the next connection.
    const struct {
        json input;
        json after;
        std::string summary;
    } cases[] = {
        {json::object(), before, "参数与当前配置一致，本次未改动。"},
        {{{"name", "家"}, {"dns", {{"mode", "custom"}}}},
         {{"name", "家"}, {"dns", {{"mode", "custom"}}}, {"current_node_id", "a"}, {"nodes", {a, b}}},
         "已更新：DNS（下一次连接生效）。"},
        {{{"node_ids", json::array()}},
         {{"name", "家"}, {"dns", {{"mode", "auto"}}}, {"nodes", json::array()}},
         "已更新：节点集（0 个，下一次连接生效）。当前节点已清空，连接前需要先选一个节点。"},
        {{{"node_ids", {"b"}}, {"name", "新"}},
         {{"name", "新"}, {"dns", {{"mode", "auto"}}}, {"current_node_id", "b"}, {"nodes", {b}}},
         "已更新：名称「新」（立即生效）、节点集（1 个，下一次连接生效）。当前节点已改为「乙」。"},
        {{{"tun_excludes", {"10.0.0.0/8"}}},
         {{"name", "家"},
          {"dns", {{"mode", "auto"}}},
          {"tun_excludes", {"10.0.0.0/8"}},
          {"current_node_id", "a"},
          {"nodes", {a, b}}},
         "已更新：内网排除（下一次连接生效）。"},
    };
    for (const auto& c : cases) {
        services->clear("config_detail");
        services->clear("config_update");
        services->answer_json("config_detail", before);
        services->answer_json("config_update", c.after);
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(called.result.content, c.summary) << c.input;
        EXPECT_EQ(called.data(), c.after);
    }
    // Without the profile before, the input's keys stand for the changes. The record carries only the given
    // fields, "dns": null included; no profile id.
    services->clear("config_detail");
    // A failed read beforehand does not stop the update; it only takes away the basis for
    // comparison. The name "家" in the sentence comes from the update's answer, still the one set
    // for the last case, as the input holds no name text.
    services->fail("config_detail", service_failure("INTERNAL", "读不到"));
    EXPECT_EQ(call_tool(tool, json{{"dns", nullptr}, {"name", nullptr}}).result.content,
              "已更新：名称「家」（立即生效）、DNS（下一次连接生效）。");
    // A null name counts as not given and stays out of the record, while a null "dns" is a value
    // of its own and must reach the service.
    EXPECT_EQ(services->calls("config_update").back(),
              (json{{"profile_id", nullptr}, {"record", {{"dns", nullptr}}}}));

    // Nothing written: "none"; anything else: "unknown".
    for (const auto& [code, changed] : {std::pair{"NOT_FOUND", "none"}, std::pair{"CONFLICT", "none"},
                                        std::pair{"TIMEOUT", "unknown"}, std::pair{"INTERNAL", "unknown"}}) {
        services->clear("config_update");
        services->fail("config_update", service_failure(code, "x"));
        EXPECT_EQ(call_tool(tool, json{{"name", "y"}}).changed(), changed) << code;
    }
}

TEST(NodeSwitch, OneSentenceAndOneFactPerCase) {
    auto services = std::make_shared<FakeServices>();
    NodeSwitchTool tool(services);
    // A missing id and an id of the wrong type get the same answer, and neither reaches the
    // service.
    for (const json& input : {json::object(), json{{"node_id", 7}}}) {
        const auto called = call_tool(tool, input);
        EXPECT_EQ(called.result.content, "缺少 node_id");
        EXPECT_EQ(error_of(called)["details"], nullptr);
        EXPECT_EQ(called.changed(), "none");
    }
    EXPECT_EQ(services->call_count("node_switch"), 0u);

    // Whether the node changed is settled first: equal old and new ids mean "unchanged" even with
    // a running connection. Then "connected" decides between a hot switch and one that waits for
    // the next connection. It must be the boolean true; the text "true" counts as not connected. A
    // missing or empty node name selects a sentence without a name.
    const struct {
        json result;
        std::string summary;
        json fact;
    } cases[] = {
        {{{"node_id", "a"}, {"previous_node_id", "a"}, {"node_name", "甲"}, {"connected", true}},
         "当前节点「甲」没有变化。",
         {{"key", "connection.state"}, {"params", {{"state", "unchanged"}}}}},
        {{{"node_id", "a"}, {"previous_node_id", "a"}},
         "当前节点没有变化。",
         {{"key", "connection.state"}, {"params", {{"state", "unchanged"}}}}},
        {{{"node_id", "b"}, {"previous_node_id", "a"}, {"node_name", "乙"}, {"connected", true}},
         "已切换到节点「乙」（热切，连接未中断）。",
         {{"key", "connection.state"}, {"params", {{"state", "intact"}}}}},
        {{{"node_id", "b"}, {"previous_node_id", nullptr}, {"node_name", ""}, {"connected", true}},
         "已切换节点（热切，连接未中断）。",
         {{"key", "connection.state"}, {"params", {{"state", "intact"}}}}},
        {{{"node_id", "b"}, {"node_name", "乙"}, {"connected", "true"}},
         "已切换到节点「乙」（未连接，下次连接生效）。",
         {{"key", "effect.next_connect"}}},
        {{{"node_id", "b"}}, "已切换当前节点（未连接，未启动 VPN）。", {{"key", "effect.next_connect"}}},
    };
    for (const auto& c : cases) {
        services->clear("node_switch");
        services->answer_json("node_switch", c.result);
        // An empty id is still a string, so it is passed on for the service to judge. The sentence
        // is built from the service's answer, not from this argument.
        const auto called = call_tool(tool, json{{"node_id", ""}});
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.facts(), json::array({c.fact}));
    }
    EXPECT_EQ(services->calls("node_switch").back(), (json{{"node_id", ""}, {"profile_id", nullptr}}));

    services->clear("node_switch");
    // The nested reason is what matters here. "runtime_switch_failed" alone means the core may
    // have changed, but with "node_not_in_running_config" inside "detail" the switch was turned
    // down before the core was asked. The table below has the same outer reason without the nested
    // one and expects "unknown".
    const json details{{"reason", "runtime_switch_failed"},
                       {"detail", {{"reason", "node_not_in_running_config"}}},
                       {"node_id", "late"}};
    services->fail("node_switch", service_failure("PRECONDITION_FAILED",
                                                  "这个节点是连接后新增的，重新连接一次就能用它", details));
    const auto refused = call_tool(tool, json{{"node_id", "late"}});
    EXPECT_EQ(error_of(refused)["details"], details);
    // Refused before the switch was asked of anyone: nothing changed.
    EXPECT_EQ(refused.changed(), "none");

    // The running core was asked and did not confirm, or the store failed: it may have changed.
    const struct {
        std::string code;
        json details;
        std::string changed;
    } failures[] = {
        {"NOT_FOUND", {{"reason", "node_not_in_config"}}, "none"},
        {"PRECONDITION_FAILED", {{"reason", "config_launching"}}, "none"},
        {"PRECONDITION_FAILED", {{"reason", "runtime_switch_failed"}}, "unknown"},
        {"INTERNAL", nullptr, "unknown"},
    };
    for (const auto& f : failures) {
        services->clear("node_switch");
        // A null in the table has to become an empty optional, so that the error has no details at
        // all instead of details that are a JSON null.
        services->fail("node_switch", service_failure(f.code, "x",
                                                      f.details.is_null() ? std::optional<json>()
                                                                          : std::optional<json>(f.details)));
        EXPECT_EQ(call_tool(tool, json{{"node_id", "b"}}).changed(), f.changed) << f.code << f.details;
    }
}

TEST(NodeProbe, ThreeStatesTheTimeOutAndErrors) {
    auto services = std::make_shared<FakeServices>();
    // Shortened waits keep the test quick: the time-out case below ends after 300 ms instead of 15
    // seconds.
    NodeProbeTool tool(services, NodeProbeWaits{300ms, 100ms});
    const auto missing = call_tool(tool, json{{"node_id", 5}});
    EXPECT_EQ(missing.result.content, "缺少 node_id");
    EXPECT_EQ(missing.changed(), "none");

    // A reachable node without a latency is reported as 0 ms. For an untested node the service's
    // own message is used when there is one, otherwise a standard sentence. An answer without a
    // status is treated as untested, so a gap in the data does not pass for an unreachable node.
    const struct {
        json result;
        std::string summary;
        json fact;
    } cases[] = {
        {{{"status", "ok"}, {"latency_ms", 120}},
         "节点可达，延迟 120 ms。",
         {{"key", "probe.latency_ms"}, {"params", {{"ms", 120}}}}},
        {{{"status", "ok"}}, "节点可达，延迟 0 ms。", {{"key", "probe.latency_ms"}, {"params", {{"ms", 0}}}}},
        {{{"status", "unreachable"}}, "节点不可达。", {{"key", "probe.unreachable"}}},
        {{{"status", "untested"}, {"error", {{"message", "正在连接或切换，稍后再测"}}}},
         "正在连接或切换，稍后再测",
         {{"key", "probe.untested"}}},
        {json::object(), "暂时测不了，稍后再试。", {{"key", "probe.untested"}}},
    };
    for (const auto& c : cases) {
        services->clear("node_probe");
        services->answer_json("node_probe", c.result);
        const auto called = call_tool(tool, json{{"node_id", "n1"}, {"extra", true}});
        // An unreachable or untested node is a finding, not a failure of the tool; the call itself
        // succeeds in all these cases.
        EXPECT_FALSE(called.result.is_error);
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.facts(), json::array({c.fact}));
        EXPECT_EQ(called.data(), c.result);
    }

    services->clear("node_probe");
    services->answer_json("node_probe", json{{"status", "ok"}});
    // The answer takes 1500 ms against a wait of 300 ms, so the tool gives up first. The sentence
    // still speaks of 15 seconds because its text is fixed and does not follow the shortened wait.
    services->delay("node_probe", 1500ms);
    const auto slow = call_tool(tool, json{{"node_id", "n1"}});
    EXPECT_EQ(error_of(slow)["code"], "TIMEOUT");
    EXPECT_EQ(error_of(slow)["retryable"], true);
    EXPECT_EQ(slow.result.content, "测速超过 15 秒，稍后再试");
    // The probe runs on after the tool has stopped waiting, so the tool cannot say how it ended.
    EXPECT_EQ(slow.changed(), "unknown");

    // The delay has to go back to zero, or the next case would run into the time-out before its
    // NOT_FOUND arrives.
    services->delay("node_probe", 0ms);
    services->clear("node_probe");
    services->fail("node_probe",
                   service_failure("NOT_FOUND", "节点不存在", json{{"reason", "node_not_found"}}));
    const auto gone = call_tool(tool, json{{"node_id", "x"}});
    EXPECT_EQ(error_of(gone)["details"], (json{{"reason", "node_not_found"}}));
    EXPECT_EQ(gone.changed(), "none");
}

TEST(NodeImport, RefusesArgumentsInOrder) {
    auto services = std::make_shared<FakeServices>();
    NodeImportTool tool(services);
    // Complete except for the port, so it serves both as the missing-port case and as the base for
    // the port values further down.
    const json manual{
        {"source", "manual"}, {"name", "n"}, {"server", "h"}, {"method", "aes-256-gcm"}, {"password", "p"}};
    // Works on a copy, so one call's changes do not leak into the next. A key that is already
    // there is overwritten.
    auto with = [&](json extra) {
        json out = manual;
        out.update(extra);
        return out;
    };
    // The checks run from the outside in: an object, a source, its type, its exact spelling ("URL"
    // is refused), then keys that do not belong to that source, then the fields themselves. "text"
    // is a known field, yet unknown next to the source "url". A null text counts as missing, and
    // of several missing fields the first is named: with just a name given, that is "server".
    const struct {
        json input;
        std::string message;
        json details;
    } cases[] = {
        {json::array(), "参数必须是一个对象", {{"reason", "invalid_argument"}}},
        {json::object(),
         "缺少 source",
         {{"field", "source"}, {"reason", "missing_source_field"}, {"source", nullptr}}},
        {{{"source", 1}}, "source 必须是字符串", {{"reason", "invalid_argument"}}},
        {{{"source", "URL"}}, "source 只能是 url / text / manual", {{"reason", "invalid_argument"}}},
        {{{"source", "url"}, {"url", "https://x/"}, {"text", "t"}},
         "不支持的参数 text",
         {{"reason", "unknown_argument"}}},
        {{{"source", "url"}, {"zz", 1}, {"b", 1}}, "不支持的参数 b", {{"reason", "unknown_argument"}}},
        {{{"source", "manual"}, {"name", 3}}, "name 必须是字符串，收到的是数字", nullptr},
        {{{"source", "url"}},
         "缺少 url",
         {{"field", "url"}, {"reason", "missing_source_field"}, {"source", "url"}}},
        {{{"source", "text"}, {"text", nullptr}},
         "缺少 text",
         {{"field", "text"}, {"reason", "missing_source_field"}, {"source", "text"}}},
        {{{"source", "manual"}, {"name", "n"}},
         "缺少 server",
         {{"field", "server"}, {"reason", "missing_source_field"}, {"source", "manual"}}},
        {manual, "缺少 port", {{"field", "port"}, {"reason", "missing_source_field"}, {"source", "manual"}}},
    };
    for (const auto& c : cases) {
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(called.result.content, c.message) << c.input;
        EXPECT_EQ(error_of(called)["details"], c.details) << c.input;
        EXPECT_EQ(called.changed(), "none");
    }
    // A port must be an integer from 0 to 65535, so 65536 is the first value too large, and a
    // number written as text is not converted. A null port is invalid here, while leaving the key
    // out is reported as missing.
    for (const json& port : {json(65536), json("8388"), json(8388.5), json(-1), json(nullptr)})
        EXPECT_EQ(call_tool(tool, with({{"port", port}})).result.content, "port 不合法") << port;
    EXPECT_EQ(services->call_count("node_create"), 0u);

    // A port of 0 is the service's to refuse, before it stores anything.
    services->fail("node_create", service_failure("INVALID_ARGUMENT", "端口必须在 1-65535 之间",
                                                  json{{"reason", "invalid_argument"}}));
    const auto zero = call_tool(tool, with({{"port", 0}}));
    EXPECT_EQ(zero.result.content, "端口必须在 1-65535 之间");
    EXPECT_EQ(zero.changed(), "none");
    // The service gets the typed fields without "source", which only tells the tool which
    // operation to call.
    EXPECT_EQ(
        services->calls("node_create")[0],
        (json{{"method", "aes-256-gcm"}, {"name", "n"}, {"password", "p"}, {"port", 0}, {"server", "h"}}));
}

TEST(NodeImport, ARefusalBeforeTheStoreChangedNothingAFailureDuringItMayHave) {
    auto services = std::make_shared<FakeServices>();
    NodeImportTool tool(services);
    // The error code alone does not settle what changed. INVALID_ARGUMENT with a reason such as
    // "not_node_text" means nothing was stored, but the same code without details, in the last
    // row, gives "unknown".
    const struct {
        const char* operation;
        json input;
        std::string code;
        json details;
        std::string changed;
    } cases[] = {
        // The text parsed to nothing, the link was not https or could not be fetched, a cipher is refused.
        {"node_import_text",
         {{"source", "text"}, {"text", "hello"}},
         "INVALID_ARGUMENT",
         {{"reason", "not_node_text"}},
         "none"},
        {"node_import_url",
         {{"source", "url"}, {"url", "http://x/"}},
         "INVALID_ARGUMENT",
         {{"reason", "insecure_url"}},
         "none"},
        {"node_import_url",
         {{"source", "url"}, {"url", "https://x/"}},
         "UPSTREAM_ERROR",
         {{"reason", "fetch_failed"}},
         "none"},
        {"node_create",
         {{"source", "manual"},
          {"name", "n"},
          {"server", "h"},
          {"port", 1},
          {"method", "rc4"},
          {"password", "p"}},
         "INVALID_ARGUMENT",
         {{"reason", "unsupported_method"}},
         "none"},
        // The store or the secret store failed part way: earlier nodes may be in.
        {"node_import_text", {{"source", "text"}, {"text", "ss://a"}}, "INTERNAL", nullptr, "unknown"},
        {"node_import_text", {{"source", "text"}, {"text", "ss://a"}}, "SECRET_STORE", nullptr, "unknown"},
        {"node_import_text",
         {{"source", "text"}, {"text", "ss://a"}},
         "INVALID_ARGUMENT",
         nullptr,
         "unknown"},
    };
    for (const auto& c : cases) {
        services->clear(c.operation);
        services->fail(c.operation, service_failure(c.code, "x",
                                                    c.details.is_null() ? std::optional<json>()
                                                                        : std::optional<json>(c.details)));
        const auto called = call_tool(tool, c.input);
        EXPECT_TRUE(called.result.is_error) << c.input;
        EXPECT_EQ(called.changed(), c.changed) << c.code << " " << c.details;
    }
}

TEST(NodeImport, ReportsLinksTextAndTypedNodes) {
    auto services = std::make_shared<FakeServices>();
    NodeImportTool tool(services);
    // Long text that does not look like a node at all must arrive at the service uncut, since
    // parsing it is the service's work and not the tool's.
    const std::string pasted(70'000, 'x');
    services->answer_json(
        "node_import_text",
        json{{"imported", 1}, {"nodes", {{{"name", "甲"}, {"server", "h"}, {"port", 1}, {"method", "m"}}}}});
    const auto text = call_tool(tool, json{{"source", "text"}, {"text", pasted}});
    EXPECT_EQ(text.result.content, "- 甲 | h:1 | m\n共导入 1 个节点，跳过 0 个。");
    EXPECT_EQ(services->calls("node_import_text")[0]["text"], pasted);
    // Without nodes or skipped entries the report shrinks to the line of totals.
    services->answer_json("node_import_url", json{{"imported", 0}});
    EXPECT_EQ(call_tool(tool, json{{"source", "url"}, {"url", "https://example.com/list"}}).result.content,
              "共导入 0 个节点，跳过 0 个。");
    EXPECT_EQ(services->calls("node_import_url")[0]["url"], "https://example.com/list");

    const json typed{{"source", "manual"}, {"name", "手填"},          {"server", "198.51.100.7"},
                     {"port", 8388},       {"method", "aes-256-gcm"}, {"password", "secret-pw"}};
    // What the service returns has no password, though the typed input does; the first line of the
    // report is built from these fields.
    const json stored{{"node_id", "m1"},
                      {"name", "手填"},
                      {"server", "198.51.100.7"},
                      {"port", 8388},
                      {"method", "aes-256-gcm"}};
    const std::string first =
        "节点「手填」已创建：198.51.100.7:8388 | aes-256-gcm。密码只进本地加密文件，未回显。";
    // The rebuild result adds at most one line. For "failed" the two known reasons have their own
    // sentences; otherwise "restored" decides, and it must be the boolean true: the text "yes"
    // leads to the sentence that the connection state cannot be confirmed. A null result or an
    // unfamiliar status such as "later" adds nothing, so the line about the created node stands
    // alone.
    const struct {
        json rebuild;
        std::string second;
    } cases[] = {
        {nullptr, ""},
        {{{"status", "applied"}}, "已连接，运行配置已重建（连接可能短暂中断）。"},
        {{{"status", "skipped"}}, "节点已入池，本次未重建运行配置，下次连接生效。"},
        {{{"status", "failed"}, {"reason", "replaced_by_new_connection"}},
         "重建期间连接被新的操作接管，连接仍在；改动已落库，下次连接生效。"},
        {{{"status", "failed"}, {"reason", "user_disconnected"}},
         "重建被断开操作取消，未回滚；改动已落库，下次连接生效。"},
        {{{"status", "failed"}, {"restored", true}}, "重建失败，已回滚（连接可能短暂中断）。"},
        {{{"status", "failed"}, {"restored", "yes"}},
         "重建失败，当前连接状态无法确认；改动已落库，下次连接生效。"},
        {{{"status", "later"}}, ""},
    };
    for (const auto& c : cases) {
        json answer = stored;
        answer["runtime_rebuild"] = c.rebuild;
        services->clear("node_create");
        services->answer_json("node_create", answer);
        const auto called = call_tool(tool, typed);
        EXPECT_EQ(called.result.content, c.second.empty() ? first : first + "\n" + c.second) << c.rebuild;
        EXPECT_EQ(called.facts(), (json{{{"key", "node.name"}, {"params", {{"name", "手填"}}}}}));
        // The password was part of the input, so this makes sure that the report does not repeat
        // it to the model.
        EXPECT_EQ(called.result.content.find("secret-pw"), std::string::npos);
    }
    services->clear("node_create");
    // A field that is missing or of the wrong type in the answer is replaced by what was typed, so
    // the port "x" becomes 8388 and the server and method come from the input. The blank name is a
    // valid text and is kept: the line shows it cleaned as "-", while the fact below carries the
    // two spaces unchanged.
    services->answer_json("node_create", json{{"name", "  "}, {"port", "x"}});
    const auto blank = call_tool(tool, typed);
    EXPECT_EQ(blank.result.content,
              "节点「-」已创建：198.51.100.7:8388 | aes-256-gcm。密码只进本地加密文件，未回显。");
    EXPECT_EQ(blank.facts()[0]["params"]["name"], "  ");
}

}  // namespace
}  // namespace tolm::node_tools
