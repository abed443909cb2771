/*
 * Drives the tool against a fake service whose answers are queued in call order, with a card desk
 * that stands in for the window. Tests that need a user run the tool on a second thread, take the
 * card from the desk, reply through the question registry and then collect the result. They check
 * the texts and facts, and also which service calls were made and with what consent. The last test
 * feeds errors straight to mode_failure_outcome, with no service call involved.
 */
#include "src/net_tools/config_mode.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "base/timer_queue.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_tools/language_test_support.hpp"
#include "src/app_tools/policy.hpp"
#include "src/net_tools/net_tools_test_support.hpp"

namespace tolm::net_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::call_tool;
using test::Called;
using test::FakeServices;

// The success text depends on just `mode`, `changed` and `connected` here: changed and connected
// both true select the sentence about the restored connection.
const json kSwitched{{"config_id", "p"},          {"mode", "tun"},     {"previous_mode", "system_proxy"},
                     {"changed", true},           {"connected", true}, {"restored", true},
                     {"confirmation", "accepted"}};

// Carries each field confirmation_request insists on; leave out the reason, the id or either mode
// and the tool returns a plain error without a card.
services::Error needs_confirmation() {
    return services::svc_error_with_details("PRECONDITION_FAILED",
                                            "切换接管方式会短暂断开当前连接，需要用户确认",
                                            {{"reason", "confirmation_required"},
                                             {"config_id", "p"},
                                             {"mode", "tun"},
                                             {"previous_mode", "system_proxy"},
                                             {"will_disconnect", true}});
}

class CaptureModeTool : public ::testing::Test {
  protected:
    // Members are initialised before this body runs, so both ids are ready although they are
    // declared further down. Without a current request the tool would fail with INTERNAL instead
    // of showing a card.
    CaptureModeTool() { app_tools::policy::set_current_request(session, request); }
    // The current request is kept outside the fixture, so it has to be removed by hand for the
    // session.
    ~CaptureModeTool() override { app_tools::policy::clear_current_request(session); }

    // Runs the tool on its own thread; the test plays the user meanwhile.
    test::PendingCall run(json input) {
        // The lambda copies `input`, because the parameter may be gone by the time the tool's
        // thread reads it.
        return {desk.clock, desk.timers,
                [this, input] { return call_tool(tool, input, test::tool_context(session)); }};
    }
    std::string session = "s_mode";
    // The test's name is part of the id, so tests do not share a request in process-wide state.
    std::string request = "req_mode_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Declared ahead of the guide registry and the tool, which refer to it: members are destroyed
    // in reverse order, so the desk outlives both.
    test::CardDesk desk;
    helper_guide::GuideRegistry guides{
        {}, [this](const std::string& e, json p) { desk.record(e, std::move(p)); }};
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    // Polls every 10 ms and gives up after 2 s, so a guide that never settles fails the test
    // quickly instead of hanging it.
    ConfigSetModeTool tool{services, helper_guide::GuideWaits{10ms, 2s, &guides}, &desk.questions};
};

// The second case has a valid mode next to a foreign key and must still fail on the key, which
// fixes the order of the checks. "TUN" shows that the mode is compared case-sensitively.
TEST_F(CaptureModeTool, ArgumentsAreCheckedKeysFirst) {
    const struct {
        json input;
        const char* reason;
        const char* message;
    } cases[] = {
        {json::array(), "invalid_payload", "参数必须是一个对象"},
        {{{"mode", "tun"}, {"confirm", true}},
         "unknown_argument",
         "不支持的参数 confirm；确认由界面卡片完成"},
        {{{"mode", 1}}, "invalid_connect_mode", "缺少 mode"},
        {json::object(), "invalid_connect_mode", "缺少 mode"},
        {{{"mode", "TUN"}}, "invalid_connect_mode", "只支持「Tun 模式」与「Proxy 模式」两种方式"},
    };
    for (const auto& c : cases) {
        const auto called = call_tool(tool, c.input);
        EXPECT_EQ(called.outcome.summary, c.message);
        EXPECT_EQ(called.outcome.error->details, (json{{"reason", c.reason}}));
        EXPECT_EQ(called.changed(), "none");
    }
    // None of the bad inputs may reach the service.
    EXPECT_EQ(services->call_count("config_set_mode"), 0u);
}

TEST_F(CaptureModeTool, WithoutARunningConnectionTheModeIsOnlyRecorded) {
    services->answer_json("config_set_mode",
                          {{"mode", "system_proxy"}, {"changed", true}, {"connected", false}});
    const auto called = call_tool(tool, json{{"mode", "system_proxy"}});
    EXPECT_EQ(called.result.content, "已换成「Proxy 模式」，下次连接生效。");
    EXPECT_EQ(called.facts(),
              json::array({{{"key", "mode.current"}, {"params", {{"mode", "proxy"}}}},
                           {{"key", "connection.state"}, {"params", {{"state", "unchanged"}}}},
                           {{"key", "effect.next_connect"}}}));
    // The queue is emptied first so that the second call gets the new answer and not the earlier
    // one.
    services->clear("config_set_mode");
    services->answer_json("config_set_mode", {{"mode", "tun"}, {"changed", false}});
    EXPECT_EQ(call_tool(tool, json{{"mode", "tun"}}).result.content, "已经是「Tun 模式」，没有改动。");
    // Neither an accepted switch nor an unchanged mode puts anything in front of the user.
    EXPECT_TRUE(desk.names().empty());
}

// The card is the same whatever the window's language: the system's question, its options, and the kind
// and details the window draws it from in its own language. The answer is the option itself, which the
// English button's text is not, and what the model is told stays as it was.
TEST_F(CaptureModeTool, ARunningConnectionSwitchesOnlyAfterTheUserPicksSwitch) {
    struct Language {
        const char* language;
    };
    const Language languages[] = {{"zh"}, {"en"}};
    for (const Language& l : languages) {
        SCOPED_TRACE(l.language);
        app_tools::test::ScopedWindowLanguage window(l.language);
        services->clear("config_set_mode");
        // The order matters: the refusal answers the unconfirmed call and the success answers the
        // confirmed one. Both are queued anew for each language.
        services->fail("config_set_mode", needs_confirmation());
        services->answer_json("config_set_mode", kSwitched);
        auto pending = run(json{{"mode", "tun"}});
        const json shown = desk.next_card();
        EXPECT_EQ(
            shown["question"],
            "把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？");
        EXPECT_EQ(shown["options"], json({"切换", "取消"}));
        EXPECT_FALSE(shown.contains("option_labels"));
        EXPECT_EQ(shown["default_index"], 1);
        EXPECT_EQ(shown["kind"], "config_set_mode_confirm");
        EXPECT_EQ(shown["details"], (json{{"config_id", "p"},
                                          {"mode", "tun"},
                                          {"previous_mode", "system_proxy"},
                                          {"will_disconnect", true}}));
        // The English button text is refused as an answer and leaves the card open, since the
        // reply after it uses the same question id and is accepted.
        const auto by_label = desk.questions.reply(session, shown["question_id"], "Switch");
        ASSERT_FALSE(by_label);
        EXPECT_EQ(by_label.error().code, "answer_not_in_options");
        ASSERT_TRUE(desk.questions.reply(session, shown["question_id"], "切换"));
        const auto called = pending.get();
        EXPECT_EQ(called.result.content,
                  "已切换到「Tun "
                  "模式」，连接已恢复。切换会顺带应用这套配置其它待生效的改动（DNS、分流、节点集）。");
        // This language's two calls: refused for want of the user's consent, then made with it.
        const auto calls = services->calls("config_set_mode");
        ASSERT_GE(calls.size(), 2u);
        // Comparing only the last two calls keeps the first language's calls out of the second
        // pass. The id goes from null to "p" because the confirmed call repeats what the refusal
        // named.
        EXPECT_EQ(std::vector<json>(calls.end() - 2, calls.end()),
                  (std::vector<json>{{{"profile_id", nullptr}, {"mode", "tun"}, {"confirmed", false}},
                                     {{"profile_id", "p"}, {"mode", "tun"}, {"confirmed", true}}}));
    }
}

TEST_F(CaptureModeTool, CancelExpiryAndAnAnswerWithoutConsentSwitchNothing) {
    // This one refusal serves the three runs below; each asks again from the start.
    services->fail("config_set_mode", needs_confirmation());
    // The details of a cancelled run have no `restored` field, hence the empty facts and the
    // "none" marker.
    const auto expect_cancelled = [&](const Called& called) {
        EXPECT_EQ(called.outcome.error->code, "CANCELLED");
        EXPECT_EQ(called.outcome.summary, "用户取消了切换，接管方式没有改动");
        EXPECT_EQ(called.outcome.error->details,
                  (json{{"config_id", "p"}, {"mode", "tun"}, {"previous_mode", "system_proxy"}}));
        EXPECT_EQ(called.changed(), "none");
        EXPECT_TRUE(called.outcome.display.facts.empty());
    };
    auto cancelled = run(json{{"mode", "tun"}});
    ASSERT_TRUE(desk.questions.reply(session, desk.next_card()["question_id"], "取消"));
    expect_cancelled(cancelled.get());

    auto expired = run(json{{"mode", "tun"}});
    (void)desk.next_card();
    // Moves the fake clock by exactly the card's lifetime, then wakes the timer queue so that it
    // notices. The card expires without any real waiting, and the tool receives an empty answer.
    desk.clock.advance_ms(app_commands::questions::kLifetimeMs);
    desk.timers.poke();
    expect_cancelled(expired.get());

    // "切换" that did not come through the user's reply records no consent.
    auto forged = run(json{{"mode", "tun"}});
    // settle delivers the same text as a real reply but leaves no consent behind, so the text
    // comparison passes and consume_mode_consent is what stops the switch.
    ASSERT_TRUE(desk.questions.settle(desk.next_card()["question_id"], "切换"));
    expect_cancelled(forged.get());
    // An unconfirmed call is expected from each run; a confirmed one would mean a switch without
    // consent.
    for (const auto& c : services->calls("config_set_mode"))
        EXPECT_EQ(c["confirmed"], false);
}

// Three service calls are expected: the refusal for consent, the refusal for the helper, and the
// retry that succeeds.
TEST_F(CaptureModeTool, AnUnapprovedHelperIsGuidedAndTheSwitchRetriedOnce) {
    services->fail("config_set_mode", needs_confirmation());
    services->fail("config_set_mode",
                   services::svc_error_with_details(
                       "PRECONDITION_FAILED", "接管全部流量需要先允许 Tolm 的后台助手；这次没有改动连接",
                       {{"reason", "helper_requires_approval"},
                        {"readiness", "approval"},
                        {"changed", false},
                        {"config_id", "p"},
                        {"mode", "tun"},
                        {"previous_mode", "system_proxy"}}));
    services->answer_json("config_set_mode", kSwitched);
    // The helper counts as waiting for approval on the first two queries and as approved from the
    // third, so the guide has something to wait for before it settles.
    services->awaiting = [](int call) { return call <= 2; };
    auto pending = run(json{{"mode", "tun"}});
    ASSERT_TRUE(desk.questions.reply(session, desk.next_card()["question_id"], "切换"));
    const auto called = pending.get();
    EXPECT_FALSE(called.result.is_error) << called.result.content;
    EXPECT_EQ(services->call_count("config_set_mode"), 3u);
    std::vector<std::string> names;
    for (const auto& [name, payload] : desk.events)
        names.push_back(name == "helper-guide-requested" ? name + ":" + payload["source"].get<std::string>()
                        : name == "helper-guide-settled" ? name + ":" + payload["outcome"].get<std::string>()
                                                         : name);
    // The single "ask-user-question" shows that the retry relies on the consent already given.
    EXPECT_EQ(names, (std::vector<std::string>{"ask-user-question", "helper-guide-requested:mode",
                                               "helper-guide-settled:approved"}));
}

TEST_F(CaptureModeTool, FailedSwitchesSayWhereTheConnectionStands) {
    // The default message has no closing stop, so the expected summaries also show that one is put
    // in before the added sentence.
    const auto outcome = [](json details, bool retryable = false, std::string message = "切换失败") {
        auto e = app_tools::envelope::OrvenError::make("tun_start_failed", std::move(message))
                     .with_details(std::move(details));
        e.retryable = retryable;
        return mode_failure_outcome(std::move(e));
    };
    // restored false with changed true is the case where the new mode stayed but did not connect:
    // the sentence and first fact name "tun", and a reconnect is offered.
    const auto unconnected =
        outcome({{"restored", false}, {"changed", true}, {"mode", "tun"}, {"previous_mode", "system_proxy"}});
    EXPECT_EQ(unconnected.summary, "切换失败。当前是断开状态，接管方式已改为「Tun 模式」但未连上。");
    EXPECT_EQ(unconnected.display.changed, app_tools::display::Changed::Unknown);
    ASSERT_EQ(unconnected.next_actions.size(), 1u);
    EXPECT_EQ(unconnected.next_actions[0].tool, "VpnConnect");
    EXPECT_EQ(unconnected.display.facts.at(0).to_json(),
              (json{{"key", "mode.current"}, {"params", {{"mode", "tun"}}}}));

    // This message already ends with a stop and must not get a second. The retry hint comes last,
    // after the sentence about the connection.
    const auto back =
        outcome({{"restored", true}, {"mode", "tun"}, {"previous_mode", "system_proxy"}}, true, "切换失败。");
    EXPECT_EQ(back.summary, "切换失败。已回到原来的「Proxy 模式」，连接已恢复。稍后可以重试一次。");
    EXPECT_EQ(back.display.changed, app_tools::display::Changed::Restored);
    EXPECT_TRUE(back.next_actions.empty());

    // The only difference that matters from the first case is changed false: the text now names
    // the previous mode, and `mode` is not needed.
    const auto rolled_back =
        outcome({{"restored", false}, {"changed", false}, {"previous_mode", "system_proxy"}});
    EXPECT_EQ(rolled_back.summary, "切换失败。接管方式已回到「Proxy 模式」，但连接没恢复，现在是断开状态。");
    EXPECT_EQ(rolled_back.display.facts.at(1).to_json(),
              (json{{"key", "connection.state"}, {"params", {{"state", "disconnected"}}}}));

    // With no `restored` field nothing is known about the connection, so the message stands alone.
    const auto plain = outcome({{"reason", "switch_in_progress"}});
    EXPECT_EQ(plain.summary, "切换失败");
    EXPECT_EQ(plain.display.changed, app_tools::display::Changed::None);
    EXPECT_TRUE(plain.display.facts.empty());
}

}  // namespace
}  // namespace tolm::net_tools
