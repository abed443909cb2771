/*
 * Exercises the upgrade rules on two levels. The free functions for the argument, the version
 * order, the choice of target, the error texts and the update check are called directly with
 * literal JSON. The tool as a whole then runs in a fixture that scripts its service answers and
 * plays the user at a card desk. Answers have to be scripted before the call that consumes them,
 * and the session needs a current request, because the tool refuses to start without one. Attempts
 * are remembered per session and request beyond a single tool object, so each fixture test uses a
 * request id of its own.
 */
#include "src/net_tools/core_upgrade.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "base/timer_queue.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_tools/policy.hpp"
#include "src/net_tools/net_tools_test_support.hpp"

namespace tolm::net_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::call_tool;
using test::FakeServices;

TEST(CoreUpgradeRules, TheArgumentIsAnExactThreePartVersion) {
    // An absent version and an explicit null mean the same: no particular version is requested,
    // and the choice is left to pick_target.
    EXPECT_EQ(validate_upgrade_input(json::object()).value(), std::nullopt);
    EXPECT_EQ(validate_upgrade_input(json{{"version", nullptr}}).value(), std::nullopt);
    EXPECT_EQ(validate_upgrade_input(json{{"version", " 1.12.0 "}}).value(), "1.12.0");
    // The leading zero passes here because this step looks only at the three-part shape.
    // SemVer::parse rejects it, so such a request is refused later, in pick_target, as NOT_FOUND.
    EXPECT_EQ(validate_upgrade_input(json{{"version", "01.2.3"}}).value(), "01.2.3");
    // The number 1.12 is refused with the same message as the malformed strings, so a caller sees
    // one rule whatever the JSON type.
    for (const json& bad : {json("1.12"), json("v1.12.0"), json("1.12.0-beta"), json(1.12), json("1..2")}) {
        const auto r = validate_upgrade_input(json{{"version", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "version 必须是形如 1.15.0 的版本号");
        EXPECT_FALSE(r.error().details);
    }
    // A valid version does not excuse unknown keys. With two of them only "channel" is named,
    // which comes before "zz" in the sorted key order of the JSON object.
    const auto extra = validate_upgrade_input(json{{"version", "1.0.0"}, {"channel", "beta"}, {"zz", 1}});
    EXPECT_EQ(extra.error().message, "不支持的参数 channel；升级目标只能由版本号决定");
    EXPECT_EQ(extra.error().details, (json{{"reason", "unknown_argument"}}));
    EXPECT_EQ(validate_upgrade_input(json::array()).error().message, "参数必须是一个对象");
}

TEST(CoreUpgradeRules, VersionsOrderBySemverWithBuildMetadataLast) {
    // Each neighbouring pair pins one rule: beta.2 precedes beta.11 because numeric identifiers
    // compare as numbers, alpha.1 precedes alpha.beta because numbers rank below words, and a
    // release follows its pre-releases. Build metadata then ranks above none and follows the same
    // identifier rules, so build.2 precedes build.10, which precedes build.a.
    const std::vector<std::string> ascending = {"1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta",
                                                "1.0.0-beta",    "1.0.0-beta.2",   "1.0.0-beta.11",
                                                "1.0.0-rc.1",    "1.0.0",          "1.0.0+build.1",
                                                "1.0.0+build.2", "1.0.0+build.10", "1.0.0+build.a",
                                                "1.2.0",         "1.10.0",         "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto a = SemVer::parse(ascending[i]);
        const auto b = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // 18446744073709551616 is 2^64, one more than a 64-bit part can hold; it has to be refused,
    // since wrapping round would turn it into 0.0.0. The other texts have leading zeros, missing
    // parts, empty identifiers or no numbers.
    for (const char* bad :
         {"01.0.0", "1.0", "1.0.0-01", "1.0.0-", "1.0.0+", "18446744073709551616.0.0", "a.b.c", ""})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(CoreUpgradeRules, TheTargetIsTheHighestNewerCandidateOrTheRequestedOne) {
    // The two lists differ on purpose: 1.14.0 is known but has no candidate, 01.2.0 is known but
    // does not parse, and "bogus" is a candidate that has to be skipped without failing the whole
    // choice.
    const json update{{"candidates",
                       {{{"version", "1.12.0"}, {"sha256", "aa"}, {"size", 100}},
                        {{"version", "1.13.0-beta"}, {"sha256", "bb"}},
                        {{"version", "bogus"}, {"sha256", "cc"}},
                        {{"version", "1.11.0"}, {"sha256", "dd"}}}},
                      {"known_versions", {"1.11.0", "1.12.0", "1.13.0-beta", "1.14.0", "01.2.0"}}};
    // From 1.12.0, the equal and the lower candidate drop out and "bogus" cannot be compared,
    // which leaves 1.13.0-beta. Pre-releases therefore do take part in the automatic choice.
    auto picked = pick_target(update, "1.12.0", std::nullopt).value();
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->version, "1.13.0-beta");
    EXPECT_EQ(picked->sha256, "bb");
    EXPECT_EQ(picked->size, 0u);
    // The release 1.13.0 ranks above 1.13.0-beta, so nothing is newer. That is a success holding
    // an empty optional, not an error, hence the check on value().
    EXPECT_FALSE(pick_target(update, "1.13.0", std::nullopt).value());
    // A requested version wins over the highest one: 1.12.0 is taken although 1.13.0-beta is also
    // on offer.
    EXPECT_EQ(pick_target(update, "1.11.0", std::string("1.12.0")).value()->size, 100u);

    // A null `requested` stands for the automatic choice. The NOT_FOUND rows separate a version
    // that is unknown or unparsable from 1.14.0, which is known and newer but has no candidate to
    // download.
    const struct {
        const char* current;
        const char* requested;
        const char* code;
        const char* message;
    } refusals[] = {
        {"latest", nullptr, "INTERNAL", "当前后台组件版本号不是 semver，无法比较"},
        {"1.11.0", "1.15.0", "NOT_FOUND", "官方清单里没有可用版本 1.15.0，升级没有发起"},
        {"1.11.0", "01.2.0", "NOT_FOUND", "官方清单里没有可用版本 01.2.0，升级没有发起"},
        {"1.12.0", "1.12.0", "PRECONDITION_FAILED", "目标版本 1.12.0 不高于当前 1.12.0，无需升级"},
        {"1.12.0", "1.11.0", "PRECONDITION_FAILED", "目标版本 1.11.0 不高于当前 1.12.0，无需升级"},
        {"1.11.0", "1.14.0", "NOT_FOUND", "版本 1.14.0 缺少可用的产物信息，升级没有发起"},
    };
    for (const auto& r : refusals) {
        const auto requested = r.requested ? std::optional<std::string>(r.requested) : std::nullopt;
        const auto e = pick_target(update, r.current, requested);
        ASSERT_FALSE(e) << r.message;
        EXPECT_EQ(e.error().code, r.code);
        EXPECT_EQ(e.error().message, r.message);
    }
    EXPECT_EQ(pick_target(update, "1.12.0", std::string("1.11.0")).error().details,
              (json{{"current_version", "1.12.0"}, {"reason", "not_newer"}, {"target_version", "1.11.0"}}));

    // The highest newer candidate without a checksum stops the choice; lower ones are not tried.
    const json unsigned_top{
        {"candidates", {{{"version", "1.13.0"}}, {{"version", "1.12.5"}, {"sha256", "ee"}}}}};
    const auto incomplete = pick_target(unsigned_top, "1.12.0", std::nullopt);
    EXPECT_EQ(incomplete.error().code, "SOURCE_UNAVAILABLE");
    EXPECT_EQ(incomplete.error().message,
              "有可用更新，但更新包信息不完整，升级没有发起；现在运行的是 1.12.0，未做任何改动");

    // Zero means unknown and is not printed as a size. The units are binary: 524288 / 1024 gives
    // 512 KB, and 13631488 / 1048576 gives 13.0 MB.
    EXPECT_EQ(size_text(0), "大小未知");
    EXPECT_EQ(size_text(524'288), "512 KB");
    EXPECT_EQ(size_text(13'631'488), "13.0 MB");
}

TEST(CoreUpgradeRules, UpgradeFailuresNameTheVersionThatKeepsRunning) {
    // The service calls BUSY retryable, but the tool's error is not, because a turn gets one
    // attempt. The service's "reason" survives in the details, beside the two keys the tool adds.
    const auto busy = upgrade_error(
        services::svc_error_retryable("BUSY", "已有运行库升级在进行中", {{"reason", "busy"}}), "1.11.4");
    EXPECT_EQ(busy.code, "BUSY");
    EXPECT_FALSE(busy.retryable);
    EXPECT_EQ(busy.message, "升级失败：已有运行库升级在进行中。现在运行的是 1.11.4，本次没有改动任何文件。");
    EXPECT_EQ(busy.details, (json{{"changed", false}, {"current_version", "1.11.4"}, {"reason", "busy"}}));
    // The reason "artifact_changed" selects a message of its own, so the service's text "x" does
    // not appear. The caller's version also replaces the "current_version" sent by the service,
    // here "old".
    const auto changed = upgrade_error(
        services::svc_error_with_details("PRECONDITION_FAILED", "x",
                                         {{"reason", "artifact_changed"}, {"current_version", "old"}}),
        "1.11.4");
    EXPECT_EQ(changed.message,
              "更新内容已变化，需要重新确认。现在运行的是 "
              "1.11.4，本次没有改动任何文件。本轮不能再试，请让用户再发一条消息重试。");
    EXPECT_EQ(changed.details->at("current_version"), "1.11.4");
    // An error without a code of its own gets one from the upper-case prefix of its text. The
    // prefix stays in the message, and a text with no such prefix, like "oops" below, becomes
    // INTERNAL.
    const auto other = upgrade_error(services::Error::other("NETWORK_UNREACHABLE: 清单拿不到"), "1.11.4");
    EXPECT_EQ(other.code, "NETWORK_UNREACHABLE");
    EXPECT_EQ(other.message,
              "升级失败：NETWORK_UNREACHABLE: 清单拿不到。现在运行的是 1.11.4，本次没有改动任何文件。");
    EXPECT_EQ(service_error_code(services::Error::other("oops")), "INTERNAL");
}

TEST(CoreUpgradeCheck, TwoTriesOnlyForNetworkFailures) {
    // Short limits keep the timeout cases quick, while 2 s still leaves room for two full tries of
    // 200 ms.
    const CheckWaits waits{200ms, 2s};
    const json ok{{"network", "ok"}, {"candidates", json::array()}};
    {
        auto s = std::make_shared<FakeServices>();
        s->answer_json("core_check_updates", ok);
        EXPECT_EQ(check_with_retry(s, "1.0.0", waits).value(), ok);
        EXPECT_EQ(s->call_count("core_check_updates"), 1u);
    }
    {
        auto s = std::make_shared<FakeServices>();
        // The two answers carry different messages so that the expected text, which quotes "两次",
        // proves that the last try is the one reported.
        s->answer_json("core_check_updates", {{"network", "unreachable"}, {"message", "一次"}});
        s->answer_json("core_check_updates", {{"network", "unreachable"}, {"message", "两次"}});
        const auto e = check_with_retry(s, "1.0.0", waits);
        EXPECT_EQ(e.error().code, "NETWORK_UNREACHABLE");
        EXPECT_EQ(e.error().message, "检查更新失败（两次），升级没有发起；现在运行的是 1.0.0，未做任何改动");
        EXPECT_EQ(e.error().details, (json{{"current_version", "1.0.0"}}));
        EXPECT_EQ(s->call_count("core_check_updates"), 2u);
    }
    {
        auto s = std::make_shared<FakeServices>();
        // The source did answer, so a second try is not made. As the answer has no message, the
        // error falls back to a general wording.
        s->answer_json("core_check_updates", {{"network", "source_error"}});
        const auto e = check_with_retry(s, "1.0.0", waits);
        EXPECT_EQ(e.error().code, "SOURCE_UNAVAILABLE");
        EXPECT_EQ(e.error().message,
                  "检查更新失败（更新服务不可用），升级没有发起；现在运行的是 1.0.0，未做任何改动");
        EXPECT_EQ(s->call_count("core_check_updates"), 1u);
    }
    {
        auto s = std::make_shared<FakeServices>();
        // A bad signature arrives as a service error and is reported as SOURCE_UNAVAILABLE after
        // one call; asking again is reserved for network failures.
        s->fail("core_check_updates", services::svc_error("SIGNATURE_INVALID", "签名不对"));
        EXPECT_EQ(check_with_retry(s, "1.0.0", waits).error().code, "SOURCE_UNAVAILABLE");
        EXPECT_EQ(s->call_count("core_check_updates"), 1u);
        s->clear("core_check_updates");
        // The network failure comes as a service error this time, not as a "network" field, and is
        // retried just the same: the second answer makes the check succeed.
        s->fail("core_check_updates", services::svc_error("NETWORK_UNREACHABLE", "断网"));
        s->answer_json("core_check_updates", ok);
        EXPECT_TRUE(check_with_retry(s, "1.0.0", waits));
    }
    {
        // A silent first try is dropped after its limit and the second answers.
        auto s = std::make_shared<FakeServices>();
        // The delay of 400 ms applies to both tries and is longer than the 200 ms each may take,
        // so neither answer arrives in time and the check ends as a timeout.
        s->delay("core_check_updates", 400ms);
        s->answer_json("core_check_updates", ok);
        const auto e = check_with_retry(s, "1.0.0", waits);
        EXPECT_EQ(e.error().code, "NETWORK_UNREACHABLE");
        EXPECT_EQ(e.error().message,
                  "检查更新失败（检查更新超时），升级没有发起；现在运行的是 1.0.0，未做任何改动");
        // With 300 ms in all, the first try uses 200 ms and leaves 100 ms for the second, so the
        // overall limit ends the check and gives a different message. The 12 seconds in it are
        // fixed text that matches the default of CheckWaits.
        EXPECT_EQ(check_with_retry(s, "1.0.0", CheckWaits{200ms, 300ms}).error().message,
                  "检查更新超过 12 秒，升级没有发起；现在运行的是 1.0.0，未做任何改动");
    }
}

class CoreUpgradeRun : public ::testing::Test {
  protected:
    // The tool finds the request of its turn through the policy module by session, so it has to be
    // set before a call and cleared afterwards, or it would leak into later tests.
    CoreUpgradeRun() { app_tools::policy::set_current_request(session, request); }
    ~CoreUpgradeRun() override { app_tools::policy::clear_current_request(session); }

    std::string session = "s_upgrade";
    // The test's name makes the id unique. With a shared id, the attempt recorded by one test
    // would make the next one end in BUSY.
    std::string request =
        std::string("req_up_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    test::CardDesk desk;
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    // Declared last because its initialiser uses `services` and keeps a pointer into `desk`; both
    // have to be built before the tool and outlive it.
    CoreUpgradeTool tool{services, CheckWaits{2s, 5s}, &desk.questions};
};

TEST_F(CoreUpgradeRun, TheCardTheConsentAndTheJobThenBusyForTheRestOfTheTurn) {
    services->answer_json(
        "core_info",
        {{"active_version", "1.11.4"}, {"bundled_version", "1.10.0"}, {"restart_required", false}});
    services->answer_json(
        "core_check_updates",
        {{"network", "ok"},
         {"candidates", {{{"version", "1.12.0"}, {"sha256", "ABCD"}, {"size", 13'631'488}}}},
         {"known_versions", {"1.12.0"}}});
    services->answer_json("runtime_status", {{"state", "running"}});
    services->answer_json("core_upgrade", {{"job_id", "job_9"}});
    // The call waits for the user's answer, so it is left pending while the test reads the card
    // and replies. Calling the tool directly here would block before the reply could be sent.
    test::PendingCall pending(desk.clock, desk.timers,
                              [&] { return call_tool(tool, json::object(), test::tool_context(session)); });
    const json shown = desk.next_card();
    EXPECT_EQ(shown["question"],
              "后台组件当前 1.11.4，可升级到 1.12.0。下载 13.0 "
              "MB，来源：官方更新。断开并重新连接后生效。\n是否升级？");
    EXPECT_EQ(shown["kind"], "core_upgrade_confirm");
    EXPECT_EQ(shown["details"], (json{{"connected", true},
                                      {"current_version", "1.11.4"},
                                      {"restart_required", false},
                                      {"size", 13'631'488},
                                      {"source", "official"},
                                      {"target_version", "1.12.0"}}));
    ASSERT_TRUE(desk.questions.reply(session, shown["question_id"], "升级"));
    const auto called = pending.get();
    EXPECT_EQ(called.result.content,
              "已开始升级到 1.12.0（任务 job_9）。断开并重新连接后生效。进度可用 JobGet 查询。");
    EXPECT_EQ(called.data(), (json{{"changed", true},
                                   {"confirmation", "accepted"},
                                   {"current_version", "1.11.4"},
                                   {"job_id", "job_9"},
                                   {"target_version", "1.12.0"}}));
    EXPECT_EQ(
        called.facts(),
        json::array({{{"key", "core.version_change"}, {"params", {{"from", "1.11.4"}, {"to", "1.12.0"}}}},
                     {{"key", "effect.reconnect"}}}));
    // The job gets the version together with the checksum as the manifest spelled it, upper case
    // included, which ties it to the very artifact the user agreed to.
    EXPECT_EQ(services->calls("core_upgrade"),
              (std::vector<json>{{{"origin", "agent"}, {"sha256", "ABCD"}, {"version", "1.12.0"}}}));

    // Session and request are unchanged, so the attempt is already used up. The refusal still
    // names the current version but comes before the update check, whose call count stays at 1.
    const auto again = call_tool(tool, json::object(), test::tool_context(session));
    EXPECT_EQ(again.outcome.error->code, "BUSY");
    EXPECT_EQ(again.facts(),
              json::array({{{"key", "core.current_version"}, {"params", {{"version", "1.11.4"}}}}}));
    EXPECT_EQ(services->call_count("core_check_updates"), 1u);
}

TEST_F(CoreUpgradeRun, NothingNewerAndTheStepsBeforeTheCheck) {
    // The 1.11.0 expected below can come only from "bundled_version", the fallback for
    // "active_version".
    services->answer_json("core_info", {{"bundled_version", "1.11.0"}, {"active_version", ""}});
    services->answer_json("core_check_updates",
                          {{"network", "ok"}, {"candidates", {{{"version", "1.10.0"}, {"sha256", "a"}}}}});
    const auto called = call_tool(tool, json::object(), test::tool_context(session));
    EXPECT_EQ(called.result.content, "后台组件 1.11.0 已是最新版本，没有需要下载的内容。");
    EXPECT_EQ(called.data(), (json{{"changed", false},
                                   {"confirmation", "not_needed"},
                                   {"current_version", "1.11.0"},
                                   {"job_id", nullptr},
                                   {"target_version", "1.11.0"}}));
    // Nothing was sent to the desk: a card is shown only when there is a target to confirm.
    EXPECT_TRUE(desk.names().empty());

    // This session has no current request, so an attempt could not be tied to a turn and the tool
    // stops.
    const auto no_request = call_tool(tool, json::object(), test::tool_context("s_upgrade_other"));
    EXPECT_EQ(no_request.outcome.summary, "无法确定当前请求，升级没有发起");
    // The fixture clears only its own session, so this extra one has to be cleared by hand at the
    // end of the test.
    app_tools::policy::set_current_request("s_upgrade_info", "req_info");
    services->clear("core_info");
    services->fail("core_info", services::svc_error("INTERNAL", "读不到"));
    EXPECT_EQ(call_tool(tool, json::object(), test::tool_context("s_upgrade_info")).outcome.summary,
              "读取后台组件信息失败：INTERNAL: 读不到");
    services->clear("core_info");
    // The same request is used a second time and ends in NOT_FOUND, not BUSY: a failed read of the
    // core information does not use up the turn's attempt.
    services->answer_json("core_info", {{"active_version", 5}});
    EXPECT_EQ(call_tool(tool, json::object(), test::tool_context("s_upgrade_info")).outcome.error->code,
              "NOT_FOUND");
    app_tools::policy::clear_current_request("s_upgrade_info");
}

}  // namespace
}  // namespace tolm::net_tools
