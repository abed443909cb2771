// The read-only tools over the service object: runtime status and logs, the upgrade job, the core versions
// and the diagnosis.
#include <gtest/gtest.h>

#include "src/net_tools/core.hpp"
#include "src/net_tools/diag.hpp"
#include "src/net_tools/job.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "src/net_tools/runtime.hpp"

namespace tolm::net_tools {
namespace {

using nlohmann::json;
using test::call_tool;
using test::FakeServices;

class StatusTools : public ::testing::Test {
  protected:
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
};

TEST_F(StatusTools, RuntimeStatusNamesStateVersionSourceAndExit) {
    RuntimeStatusTool tool(services);
    const struct {
        json status;
        const char* summary;
        json facts;
    } cases[] = {
        {{{"state", "idle"}, {"upstream_version", "1.12.0"}, {"runtime_source", "installed"}},
         "状态 未连接，后台组件 1.12.0（已安装）。",
         json::array({{{"key", "runtime.disconnected"}},
                      {{"key", "runtime.version"}, {"params", {{"version", "1.12.0"}}}}})},
        {{{"state", "degraded"}, {"upstream_version", "1.12.0"}, {"runtime_source", "none"}},
         "状态 已连接（状态异常），后台组件 1.12.0，出口 未知。",
         json::array({{{"key", "runtime.connected"}},
                      {{"key", "runtime.version"}, {"params", {{"version", "1.12.0"}}}}})},
        {{{"state", "running"},
          {"health", {{"exit_ip", "203.0.113.9"}}},
          {"upstream_version", "1.12.0"},
          {"runtime_source", "bundled"}},
         "状态 已连接，后台组件 1.12.0（随包），出口 203.0.113.9。",
         json::array({{{"key", "runtime.connected"}},
                      {{"key", "runtime.version"}, {"params", {{"version", "1.12.0"}}}},
                      {{"key", "runtime.exit_ip"}, {"params", {{"ip", "203.0.113.9"}}}}})},
        {{{"state", "paused"}, {"upstream_version", "1.1.0"}, {"runtime_source", "elsewhere"}},
         "状态 paused，后台组件 1.1.0（来源未知）。",
         json::array({{{"key", "runtime.disconnected"}},
                      {{"key", "runtime.version"}, {"params", {{"version", "1.1.0"}}}}})},
        {json::object(), "状态 unknown，后台组件不可用。", json::array({{{"key", "runtime.disconnected"}}})},
    };
    for (const auto& c : cases) {
        services->clear("runtime_status");
        services->answer_json("runtime_status", c.status);
        const auto called = call_tool(tool, json::object());
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.facts(), c.facts) << c.summary;
        EXPECT_EQ(called.data(), c.status);
    }
    services->clear("runtime_status");
    services->fail("runtime_status",
                   services::svc_error_with_details("TIMEOUT", "忙", {{"connect_changed", "restored"}}));
    const auto failed = call_tool(tool, json::object());
    EXPECT_EQ(failed.outcome.error->code, "INTERNAL");
    EXPECT_EQ(failed.outcome.summary, "TIMEOUT: 忙");
    EXPECT_FALSE(failed.outcome.error->details);
    EXPECT_EQ(state_label("stopping"), "断开中");
    EXPECT_EQ(state_label("restarting"), "重启中");
    EXPECT_EQ(state_label("failed"), "连接失败");
}

TEST_F(StatusTools, RuntimeLogsClampsTheCountAndListsTheLines) {
    RuntimeLogsTool tool(services);
    services->answer_json("runtime_logs", {{"lines", {"a", "b", "c"}}, {"truncated", false}});
    const auto called = call_tool(tool, json{{"lines", 3}, {"level", "warn"}});
    EXPECT_EQ(called.result.content, "最近 3 行后台组件日志：\na\nb\nc\n");
    EXPECT_EQ(called.facts(), json::array({{{"key", "runtime.logs_recent"}, {"params", {{"count", 3}}}}}));
    for (const auto& [lines, expected] : std::vector<std::pair<json, int>>{
             {0, 1}, {1000, 500}, {"20", 200}, {-5, 200}, {2.5, 200}, {nullptr, 200}, {499, 499}})
        (void)call_tool(tool, json{{"lines", lines}, {"level", nullptr}});
    std::vector<int> asked;
    for (const auto& c : services->calls("runtime_logs"))
        asked.push_back(c["lines"].get<int>());
    EXPECT_EQ(asked, (std::vector<int>{3, 1, 500, 200, 200, 200, 200, 499}));
    EXPECT_EQ(services->calls("runtime_logs")[0]["level"], "warn");
    EXPECT_EQ(services->calls("runtime_logs")[1]["level"], nullptr);

    const auto bad_level = call_tool(tool, json{{"level", 3}});
    EXPECT_EQ(bad_level.outcome.error->code, "INVALID_ARGUMENT");
    EXPECT_EQ(bad_level.outcome.summary, "level 必须是字符串，收到的是数字");
    EXPECT_EQ(services->call_count("runtime_logs"), 8u);

    services->clear("runtime_logs");
    services->answer_json("runtime_logs", {{"lines", json::array()}});
    const auto empty = call_tool(tool, json::object());
    EXPECT_EQ(empty.result.content, "后台组件日志为空（还没有启动过后台组件，或日志文件已被清空）。");
    EXPECT_EQ(empty.facts(), json::array({{{"key", "runtime.logs_empty"}}}));
}

TEST_F(StatusTools, JobGetSaysStateStageProgressMessageAndOrigin) {
    JobGetTool tool(services);
    const struct {
        json job;
        const char* summary;
        json facts;
    } cases[] = {
        {{{"state", "running"}, {"stage", "downloading"}, {"progress", 0.42}, {"origin", "agent"}},
         "任务进行中（下载中，进度 42%）。（由 AI 发起）",
         json::array({{{"key", "job.state"}, {"params", {{"state", "running"}}}},
                      {{"key", "job.progress"}, {"params", {{"percent", 42}}}}})},
        {{{"state", "queued"}},
         "任务排队中。",
         json::array({{{"key", "job.state"}, {"params", {{"state", "queued"}}}}})},
        {{{"state", "running"}, {"stage", "downloading"}, {"progress", 0}},
         "任务进行中（下载中）。",
         json::array({{{"key", "job.state"}, {"params", {{"state", "running"}}}},
                      {{"key", "job.progress"}, {"params", {{"percent", 0}}}}})},
        {{{"state", "succeeded"}, {"stage", "done"}, {"origin", "ui"}},
         "任务已完成（完成）。（由用户发起）",
         json::array({{{"key", "job.state"}, {"params", {{"state", "succeeded"}}}}})},
        {{{"state", "failed"}, {"stage", "failed"}, {"message", "top"}, {"error", {{"message", "校验不过"}}}},
         "任务失败：校验不过。",
         json::array({{{"key", "job.state"}, {"params", {{"state", "failed"}}}}})},
        {{{"state", "paused"}, {"message", "paused"}, {"progress", -0.5}},
         "任务paused。",
         json::array({{{"key", "job.state"}, {"params", {{"state", "paused"}}}},
                      {{"key", "job.progress"}, {"params", {{"percent", 0}}}}})},
    };
    for (const auto& c : cases) {
        services->clear("job_get");
        services->answer_json("job_get", c.job);
        const auto called = call_tool(tool, json{{"job_id", "job_1"}});
        EXPECT_EQ(called.result.content, c.summary);
        EXPECT_EQ(called.facts(), c.facts) << c.summary;
    }
    const auto missing = call_tool(tool, json{{"job_id", 7}});
    EXPECT_EQ(missing.outcome.summary, "缺少 job_id 参数");
    const std::size_t asked = services->call_count("job_get");

    services->clear("job_get");
    services->fail("job_get",
                   services::svc_error_with_details("NOT_FOUND", "任务不存在或已过期", {{"reason", "gone"}}));
    const auto gone = call_tool(tool, json{{"job_id", ""}});
    EXPECT_EQ(gone.outcome.error->code, "NOT_FOUND");
    EXPECT_EQ(gone.outcome.error->details, (json{{"reason", "gone"}}));
    EXPECT_EQ(services->call_count("job_get"), asked + 1);
    services->clear("job_get");
    services->fail("job_get", services::Error::other("UPSTREAM_ERROR: 拿不到"));
    const auto split = call_tool(tool, json{{"job_id", "j"}});
    EXPECT_EQ(split.outcome.error->code, "UPSTREAM_ERROR");
    EXPECT_EQ(split.outcome.summary, "拿不到");
}

TEST_F(StatusTools, CoreListVersionsListsWhatIsInEffectInstalledAndAvailable) {
    CoreListVersionsTool tool(services);
    services->answer_json("core_list_versions",
                          {{"active_version", "1.12.0"},
                           {"installed", {{{"version", "1.11.4"}}, {{"version", "1.12.0"}}}},
                           {"available", {{{"version", "1.13.0"}}}}});
    const auto called = call_tool(tool, json::object());
    EXPECT_EQ(called.result.content,
              "当前生效：1.12.0\n已安装：1.11.4、1.12.0\n可安装：\n- 1.13.0 (stable)\n"
              "用户明确要求更新后台组件时，可用 "
              "CoreUpgrade（会先弹确认卡并等待用户选「升级」）；也可以提示用户到「设置 › "
              "高级 › 更新与诊断 › 连接程序」手动操作。");
    EXPECT_EQ(called.facts(),
              json::array({{{"key", "core.active_version"}, {"params", {{"version", "1.12.0"}}}},
                           {{"key", "core.installed_count"}, {"params", {{"count", 2}}}},
                           {{"key", "core.latest_version"}, {"params", {{"version", "1.13.0"}}}}}));
    EXPECT_EQ(summarise_versions({{"installed", json::array()}, {"available", json::array()}}),
              "当前生效：随包版本\n已安装：无\n可安装：无（内置清单里没有当前平台可用的版本）");
    services->clear("core_list_versions");
    services->answer_json("core_list_versions",
                          {{"active_version", ""},
                           {"installed", {{{"version", "1.11.4"}}, {{"path", "x"}}}},
                           {"available", {{{"channel", "beta"}}, {{"version", "1.13.0"}}}}});
    const auto odd = call_tool(tool, json::object());
    EXPECT_EQ(odd.result.content,
              "当前生效：没有激活版本（使用随包版本）\n已安装：1.11.4\n可安装：\n- 1.13.0 (stable)\n"
              "用户明确要求更新后台组件时，可用 "
              "CoreUpgrade（会先弹确认卡并等待用户选「升级」）；也可以提示用户到「设置 › "
              "高级 › 更新与诊断 › 连接程序」手动操作。");
    EXPECT_EQ(odd.facts(), json::array({{{"key", "core.no_active"}},
                                        {{"key", "core.installed_count"}, {"params", {{"count", 2}}}}}));
    EXPECT_EQ(summarise_versions({{"installed", {{{"version", "1.1.0"}}}}}),
              "当前生效：没有激活版本（使用随包版本）\n已安装：1.1."
              "0\n可安装：无（内置清单里没有当前平台可用的版本）\n"
              "已安装的版本可以直接用 VpnConnect 连接。");
}

TEST_F(StatusTools, DiagRunSummarisesTheChecksAndOffersTunWhenCoverageFails) {
    DiagRunTool tool(services);
    json report{
        {"checks",
         {{{"name", "app.runtime_installed"}, {"status", "ok"}, {"detail", " 1.12.0 "}},
          {{"name", "network.coverage"},
           {"status", "failed"},
           {"detail", "覆盖范围不同"},
           {"remediation", ""}},
          {{"name", "system.dns"}, {"status", "failed"}, {"detail", "  "}, {"remediation", "刷新 DNS"}},
          {{"name", "custom.check"}, {"status", "skipped"}},
          {{"status", "weird"}, {"detail", "未运行"}}}}};
    services->answer_json("diag_run", report);
    const auto called = call_tool(tool, json{{"include_logs", "no"}});
    EXPECT_EQ(called.result.content,
              "诊断完成：共 5 项检查，2 项未通过，1 项没检查。\n- 后台组件：正常 —— 1.12.0\n- 接管范围：失败 "
              "—— 覆盖范围不同\n"
              "- DNS：失败 → 刷新 DNS\n- custom.check：没检查\n- ：没检查（未运行）\n下一步：刷新 DNS。");
    EXPECT_EQ(called.facts(),
              json::array({{{"key", "diag.result"}, {"params", {{"failed", 2}, {"skipped", 1}}}},
                           {{"key", "scope.no_http3"}}}));
    EXPECT_EQ(
        called.next_actions(),
        json::array({{{"args", {{"mode", "tun"}}}, {"label", "切到全部接管"}, {"tool", "ConfigSetMode"}}}));
    EXPECT_EQ(called.data(), report);
    (void)call_tool(tool, json{{"include_logs", false}});
    EXPECT_EQ(services->calls("diag_run"),
              (std::vector<json>{{{"include_logs", true}}, {{"include_logs", false}}}));

    EXPECT_EQ(summarise_checks(json::array({{{"name", "system.dns"}, {"status", "ok"}}})),
              "诊断完成：共 1 项检查，全部正常。\n- DNS：正常");
    services->clear("diag_run");
    services->answer_json("diag_run", {{"checks", "none"}});
    const auto empty = call_tool(tool, json::object());
    EXPECT_EQ(empty.result.content, "诊断没有返回任何检查项。");
    EXPECT_EQ(empty.facts(),
              json::array({{{"key", "diag.result"}, {"params", {{"failed", 0}, {"skipped", 0}}}}}));
    EXPECT_TRUE(empty.outcome.next_actions.empty());

    // Until the diagnosis is built, the real service's answer goes to the model as it is.
    services->clear("diag_run");
    services->fail("diag_run", services::not_built_error("diag_run"));
    const auto pending = call_tool(tool, json::object());
    EXPECT_EQ(pending.outcome.error->code, "INTERNAL");
    EXPECT_EQ(pending.outcome.summary, "INTERNAL: diag_run 还没有实现");
    EXPECT_EQ(
        tool.input_schema().dump(),
        R"({"additionalProperties":false,"properties":{"include_logs":{"default":true,"type":"boolean"}},"type":"object"})");
    EXPECT_EQ(tool.to_definition().description, tool.description());
}

}  // namespace
}  // namespace tolm::net_tools
