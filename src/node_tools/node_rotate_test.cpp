// The credential rotation tool over stand-in backends (the card, the outcomes, the failure lines), the live
// backend against a loopback node agent with a shortened wait, and the window's command through the
// dispatcher against a loopback control plane and agent.
#include "src/node_tools/node_rotate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/log.hpp"
#include "src/app_tools/language_test_support.hpp"
#include "src/app_tools/policy.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/net_tools/net_tools_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/node_agent.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::node_tools::node_rotate {
namespace {

using namespace std::chrono_literals;
using net_tools::test::Called;
using nlohmann::json;
using node_agent::AgentFailure;

// Answers a prepared rotation and counts the calls.
struct ScriptedRotation final : RotateBackend {
    // A success with port 443 by default. A test swaps in a failure before it starts the call,
    // since rotate reads this field on the tool's thread without a lock.
    base::Result<node_agent::RotateReport, AgentFailure> answer = node_agent::RotateReport{443};
    // Atomic because the tool counts up on its own thread while the test reads.
    std::atomic<int> calls{0};
    base::Result<node_agent::RotateReport, AgentFailure> rotate(const std::string&,
                                                                const base::CancellationToken&) override {
        ++calls;
        return answer;
    }
};

// Stands in for renewing this computer's credentials. Setting answer to false plays a refresh that
// fails after the rotation itself went through.
struct ScriptedRefresh final : CredentialRefresher {
    bool answer = true;
    std::atomic<int> calls{0};
    bool refresh(const std::string&) override {
        ++calls;
        return answer;
    }
};

class RotateTool : public ::testing::Test {
  protected:
    // The tool needs a current request for its session before it can show a card; a session
    // without one ends in INTERNAL, as the "s_none" case below shows. The destructor clears the
    // entry so that it doesn't outlast the test.
    RotateTool() { app_tools::policy::set_current_request(session, "req_rotate"); }
    ~RotateTool() override { app_tools::policy::clear_current_request(session); }

    // Runs the tool on its own thread; the test plays the user meanwhile.
    net_tools::test::PendingCall run(json input) {
        // The input is copied into the lambda because run returns while the call is still going.
        // The fixture is captured by pointer, so a test must collect the pending call before it
        // ends.
        return {desk.clock, desk.timers, [this, input] {
                    return net_tools::test::call_tool(tool, input, net_tools::test::tool_context(session));
                }};
    }
    // Plays the user who agrees: starts the call, answers its card with the change option and
    // waits for the result. It uses EXPECT because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    Called confirmed(json input = json{{"server_id", "srv_a1"}}) {
        auto pending = run(std::move(input));
        EXPECT_TRUE(desk.questions.reply(session, desk.next_card()["question_id"], "更换"));
        return pending.get();
    }

    std::string session = "s_rotate";
    // Declared before the tool, which keeps a pointer to desk.questions. Members are destroyed in
    // reverse order, so the tool goes first.
    net_tools::test::CardDesk desk;
    std::shared_ptr<ScriptedRotation> backend = std::make_shared<ScriptedRotation>();
    std::shared_ptr<ScriptedRefresh> refresher = std::make_shared<ScriptedRefresh>();
    NodeRotateCredentialsTool tool{backend, refresher, &desk.questions};
};

TEST(RotateServerId, TheRuleAndItsError) {
    // The longest good id is 64 characters: the 4 of "srv_" plus 60. One more "a" makes 65 and is
    // refused, and so is the bare prefix, so the part after it holds 1 to 60 characters.
    const std::string longest = "srv_" + std::string(60, 'a');
    const std::vector<std::pair<json, bool>> cases = {
        {json{{"server_id", "srv_a"}}, true},
        {json{{"server_id", longest}}, true},
        {json{{"server_id", "srv_A-9_z"}}, true},
        {json{{"server_id", "srv_"}}, false},
        {json{{"server_id", longest + "a"}}, false},
        {json{{"server_id", "SRV_a1"}}, false},
        {json{{"server_id", "srv_a.1"}}, false},
        {json{{"server_id", "srv_a 1"}}, false},
        {json{{"server_id", "srv_a/../b"}}, false},
        {json{{"server_id", 7}}, false},
        {json{{"server_id", nullptr}}, false},
        {json::object(), false},
        {json::array(), false},
    };
    for (const auto& [input, good] : cases) {
        // A fresh capture for each case, so that a log line from an earlier bad id can't satisfy
        // the check for this one.
        base::log::ScopedCapture capture;
        auto parsed = NodeRotateCredentialsTool::parse_server_id(input);
        EXPECT_EQ(parsed.has_value(), good) << input;
        if (good) {
            // A good id comes back unchanged, with its case kept.
            EXPECT_EQ(*parsed, input["server_id"]);
            continue;
        }
        // A wrong type, a missing key, an input that is no object and a malformed text all end in
        // this same error, so callers have one refusal to handle.
        EXPECT_EQ(parsed.error().code, "INVALID_ARGUMENT");
        EXPECT_EQ(parsed.error().message, "server_id 不合法，这次没有更换");
        EXPECT_EQ(parsed.error().details, (json{{"reason", "invalid_server_id"}}));
        EXPECT_FALSE(parsed.error().retryable);
        EXPECT_TRUE(capture.contains("[node_rotate] code=INVALID_ARGUMENT reason=invalid_server_id"));
    }
}

TEST_F(RotateTool, TheUsersChangeRotatesThenRefreshes) {
    // Held in an optional so that one scoped language can end and another begin within the same
    // test.
    std::optional<app_tools::test::ScopedWindowLanguage> language;
    language.emplace("zh");
    auto pending = run(json{{"server_id", "srv_a1"}});
    const json card = desk.next_card();
    EXPECT_EQ(card["question"],
              "更换这台服务器的连接密码？更换会重启节点，本机与手机会在下次同步后使用新值。\n是否更换？");
    EXPECT_EQ(card["options"], json({"更换", "取消"}));
    // Index 1 is "取消", so the preselected choice is the one that leaves the node alone.
    EXPECT_EQ(card["default_index"], 1);
    EXPECT_EQ(card["kind"], "node_rotate_confirm");
    EXPECT_EQ(card["details"], (json{{"will_disconnect", true}}));
    EXPECT_EQ(backend->calls, 0);  // nothing goes to the server before the answer
    ASSERT_TRUE(desk.questions.reply(session, card["question_id"], "更换"));
    const Called done = pending.get();
    EXPECT_TRUE(done.outcome.ok);
    EXPECT_EQ(done.outcome.summary,
              "连接密码已更换（新端口 443）。当前连接仍在用旧端口，断开后重新连接才会生效。");
    EXPECT_EQ(done.data(), (json{{"ok", true}, {"port", 443}, {"refreshed", true}}));
    EXPECT_EQ(done.facts(), json::parse(R"([{"key":"node.new_port","params":{"port":443}}])"));
    // The envelope reports a success as changing nothing, whatever marker the tool gave.
    EXPECT_EQ(NodeRotateCredentialsTool::success_outcome(443, true).display.changed,
              app_tools::display::Changed::Unknown);
    // One rotation leads to one refresh. The fixture's counters run on through the whole test, so
    // the English round below expects 2.
    EXPECT_EQ(refresher->calls, 1);

    // In the English window the card is the same (the window draws it in English from its kind); its
    // option is the answer all the same.
    language.reset();
    language.emplace("en");
    auto english = run(json{{"server_id", "srv_a1"}});
    const json asked = desk.next_card();
    EXPECT_EQ(asked["question"], card["question"]);
    EXPECT_EQ(asked["kind"], "node_rotate_confirm");
    EXPECT_EQ(asked["options"], json({"更换", "取消"}));
    ASSERT_TRUE(desk.questions.reply(session, asked["question_id"], "更换"));
    EXPECT_TRUE(english.get().outcome.ok);
    EXPECT_EQ(refresher->calls, 2);
    language.reset();

    // The password has already changed on the server by the time the refresh runs, so a failed
    // refresh must not turn the result into an error. The outcome stays ok; the failure shows as
    // refreshed=false, an added sentence in the summary and a second fact.
    refresher->answer = false;
    const Called stale = confirmed();
    EXPECT_TRUE(stale.outcome.ok);
    EXPECT_EQ(stale.outcome.summary,
              "连接密码已更换（新端口 443）。当前连接仍在用旧端口，断开后重新连接才会生效。"
              "本机凭据刷新失败，请手动刷新服务器数据后再重连。");
    EXPECT_EQ(stale.data()["refreshed"], false);
    EXPECT_EQ(stale.facts(), json::parse(R"([{"key":"node.new_port","params":{"port":443}},)"
                                         R"({"key":"node.credential_refresh_failed"}])"));
}

TEST_F(RotateTool, AnythingButChangeCancelsWithNothingSent) {
    base::log::ScopedCapture capture;
    // Compares the whole error object, so an added or changed field fails the test too. A cancel
    // reports "none" as changed because the backend was not called.
    const auto expect_cancelled = [&](const Called& c) {
        EXPECT_EQ(net_tools::test::error_of(c),
                  json::parse(R"({"code":"CANCELLED","contract_version":"3.63.0","details":null,)"
                              R"("message":"用户取消了更换连接密码","request_id":"","retryable":false})"));
        EXPECT_EQ(c.outcome.summary, "用户取消了更换连接密码");
        EXPECT_EQ(c.changed(), "none");
        EXPECT_TRUE(c.outcome.display.facts.empty());
    };
    auto cancelled = run(json{{"server_id", "srv_a1"}});
    ASSERT_TRUE(desk.questions.reply(session, desk.next_card()["question_id"], "取消"));
    expect_cancelled(cancelled.get());

    // An answer that only looks like the option.
    auto near = run(json{{"server_id", "srv_a1"}});
    // The trailing space is the point: only the exact option text counts as consent, and anything
    // near it cancels.
    ASSERT_TRUE(desk.questions.settle(desk.next_card()["question_id"], "更换 "));
    expect_cancelled(near.get());

    auto expired = run(json{{"server_id", "srv_a1"}});
    (void)desk.next_card();
    // The card has to be up before the clock moves, or the question's lifetime would start after
    // the jump. Moving the clock by the full lifetime and poking the timers lets the question
    // expire without real waiting.
    desk.clock.advance_ms(app_commands::questions::kLifetimeMs);
    desk.timers.poke();
    expect_cancelled(expired.get());
    // Covers all three cancels above: the refusal, the near miss and the expiry.
    EXPECT_EQ(backend->calls, 0);
    EXPECT_TRUE(capture.contains("[node_rotate] reason=cancelled"));

    // A bad id is refused before any card; a turn that cannot be found shows none either.
    const auto bad = net_tools::test::call_tool(tool, json{{"server_id", "SRV_a1"}},
                                                net_tools::test::tool_context(session));
    EXPECT_EQ(net_tools::test::error_of(bad)["code"], "INVALID_ARGUMENT");
    // "s_none" has no current request registered, so the tool can't tie a card to a turn. It fails
    // instead of rotating unasked.
    const auto lost = net_tools::test::call_tool(tool, json{{"server_id", "srv_a1"}},
                                                 net_tools::test::tool_context("s_none"));
    EXPECT_EQ(net_tools::test::error_of(lost)["code"], "INTERNAL");
    EXPECT_EQ(lost.outcome.summary, "无法确定当前请求，节点没有更换");
    EXPECT_EQ(desk.questions.pending_count(), 0u);
    EXPECT_EQ(backend->calls, 0);
}

TEST_F(RotateTool, AgentFailuresReachTheModelWithoutARefresh) {
    base::log::ScopedCapture capture;
    // The user agrees in this test, so the failure comes from the backend after the rotation was
    // started.
    backend->answer = base::err(AgentFailure::of(AgentFailure::Kind::Timeout));
    const Called late = confirmed();
    const json error = net_tools::test::error_of(late);
    EXPECT_EQ(error["code"], "TIMEOUT");
    EXPECT_EQ(error["retryable"], true);
    EXPECT_EQ(error["details"], (json{{"reason", "agent_timeout"}}));
    // The model's summary and the error message are the same text.
    EXPECT_EQ(late.outcome.summary, error["message"]);
    EXPECT_EQ(late.changed(), "unknown");  // the agent may still be at it
    EXPECT_TRUE(capture.contains("[node_rotate] start server_id=srv_a1"));
    EXPECT_TRUE(capture.contains("[node_rotate] status=failed reason=agent_timeout elapsed_ms="));

    // When the ticket can't be had because the control plane said no, its own error wins: the code
    // and the reason come from cp_error, not from the failure's kind. Here the model reads
    // NOT_FOUND and server_gone.
    AgentFailure no_ticket = AgentFailure::of(AgentFailure::Kind::TokenUnavailable);
    no_ticket.cp_error =
        control_plane::CpError::make("NOT_FOUND", "服务器不存在", false, json{{"reason", "server_gone"}});
    backend->answer = base::err(no_ticket);
    const json refused = net_tools::test::error_of(confirmed());
    EXPECT_EQ(refused["code"], "NOT_FOUND");
    EXPECT_EQ(refused["details"], (json{{"reason", "server_gone"}}));
    EXPECT_TRUE(
        capture.contains("[node_rotate] status=failed code=NOT_FOUND reason=server_gone elapsed_ms="));
    // Covers both failures: the refresh follows a rotation that succeeded, and neither of these
    // did.
    EXPECT_EQ(refresher->calls, 0);
}

// Rotates once the test lets it, and counts the calls.
struct HeldRotation final : RotateBackend {
    // A cancellation token used as a gate: rotate blocks on it until the test cancels it. It is
    // separate from the turn's token, which rotate ignores here.
    base::CancellationToken released;
    std::atomic<int> calls{0};
    base::Result<node_agent::RotateReport, AgentFailure> rotate(const std::string&,
                                                                const base::CancellationToken&) override {
        ++calls;
        // The wait has a limit so that a test which stops before opening the gate doesn't block
        // the thread for good.
        released.wait_for(60s);
        return node_agent::RotateReport{443};
    }
};

// Stopped while the agent changes the password: the call answers at once that the change may or may not
// have happened; the rotation is not cut off, and this computer's credentials are refreshed when it ends.
TEST_F(RotateTool, AStopDuringTheRotationSaysItMayHaveHappenedAndTheRefreshStillFollows) {
    // Shared because the rotation is still running after the stopped call has returned; the test
    // and the tool both hold it.
    auto held = std::make_shared<HeldRotation>();
    const NodeRotateCredentialsTool held_tool{held, refresher, &desk.questions};
    base::CancellationToken turn;
    auto ctx = net_tools::test::tool_context(session);
    // The context holds a copy of the token, and cancelling turn is seen through it.
    ctx.cancel_token = turn;
    net_tools::test::PendingCall pending(desk.clock, desk.timers, [&] {
        return net_tools::test::call_tool(held_tool, json{{"server_id", "srv_a1"}}, ctx);
    });
    ASSERT_TRUE(desk.questions.reply(session, desk.next_card()["question_id"], "更换"));
    // The stop has to come after rotate has begun. An earlier one would end the call before
    // anything was sent and test a different path.
    ASSERT_TRUE(testing::eventually([&] { return held->calls == 1; }, 10s));
    turn.cancel();
    const Called stopped = pending.get();
    EXPECT_EQ(stopped.result.content,
              "用户停止时更换连接密码还在进行，可能已经生效，也可能还没有。这台服务器的连接密码可能正在更换；"
              "换好后本机会自动取回新的连接信息，在那之前当前连接仍用原来的。 "
              "建议：先看清现在的状态再决定下一步，不要直接重试");
    EXPECT_EQ(stopped.changed(), "unknown");
    // The state tells the model which server is in doubt and that the rotation may still be
    // running.
    EXPECT_EQ(net_tools::test::error_of(stopped)["details"]["state"],
              (json{{"rotation", "may_be_running"}, {"server_id", "srv_a1"}}));
    // The gate is still closed here, so a refresh at this point would have fetched credentials
    // before the change was done.
    EXPECT_EQ(refresher->calls, 0);
    // Opening the gate lets the rotation finish. The refresh then comes from a thread the test
    // doesn't wait on, so its count is polled.
    held->released.cancel();
    EXPECT_TRUE(testing::eventually([&] { return refresher->calls == 1; }, 10s));
}

// Hands out one prepared ticket.
struct OneTicket final : node_agent::TicketSource {
    node_agent::AgentTicket ticket;
    base::Result<node_agent::AgentTicket, AgentFailure> fetch(const std::string&) override { return ticket; }
};

TEST(RotateLive, ALateAgentTimesOutThenOnlyTheLogHearsOfIt) {
    testing::TestCa ca;
    testing::FakeNodeAgent agent(ca, "tok");
    // The delay sits between the two waits used below: longer than 300 ms, so the first call gives
    // up, and far shorter than 20 s.
    agent.set_fault(testing::FakeNodeAgent::Fault::Delay, 1500ms);
    auto tickets = std::make_shared<OneTicket>();
    tickets->ticket = {agent.endpoint(), agent.token(), std::nullopt, ca.leaf_sha256()};
    auto refresher = std::make_shared<ScriptedRefresh>();
    // Builds a new tool for each wait, while the tickets and the refresher are shared so that the
    // refresh count adds up over the test. No question desk is passed: execute_rotation is called
    // directly and asks nothing.
    const auto tool_waiting = [&](std::chrono::milliseconds wait) {
        return NodeRotateCredentialsTool(
            std::make_shared<LiveBackend>(tickets, std::make_shared<node_agent::HttpMcpRunner>(), wait, 20s),
            refresher);
    };
    base::log::ScopedCapture capture;
    auto late = tool_waiting(300ms).execute_rotation("srv_a1");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "TIMEOUT");
    EXPECT_TRUE(late.error().retryable);
    EXPECT_TRUE(capture.contains("[node_rotate] status=failed reason=agent_timeout"));
    // The agent's answer comes about a second after the caller was told TIMEOUT, so the log has to
    // be polled.
    EXPECT_TRUE(testing::eventually(
        [&] { return capture.contains("[node_rotate] late result ok=true reason=-"); }, 10s));
    // The agent did rotate, and just once: a timeout means the answer was late, not that nothing
    // happened, and the call isn't sent again.
    EXPECT_EQ(agent.rotations(), 1);
    EXPECT_EQ(refresher->calls, 0);

    // A turn cancelled while the agent works stops waiting at once, with no refresh.
    base::CancellationToken cancel;
    // Runs on a second thread because execute_rotation blocks. The token is captured by reference,
    // and get() below ends the call before the token goes out of scope.
    auto waiting =
        std::async(std::launch::async, [&] { return tool_waiting(20s).execute_rotation("srv_a1", cancel); });
    ASSERT_TRUE(testing::eventually([&] { return agent.rotations() == 2; }, 10s));
    cancel.cancel();
    // One second against a wait of 20 s: a ready future shows that the cancel ended the wait, not
    // the time limit.
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
    // A cancelled wait gives the same code as a late agent. The agent's count is already 2 here,
    // so the result can't claim that nothing changed.
    EXPECT_EQ(waiting.get().error().code, "TIMEOUT");
    EXPECT_EQ(refresher->calls, 0);

    // On time, the live backend's answer is the agent's new port.
    agent.set_fault(testing::FakeNodeAgent::Fault::None);
    auto done = tool_waiting(20s).execute_rotation("srv_a1");
    ASSERT_TRUE(done) << done.error().message;
    // Compared with the port the agent's server has after the rotation, not with a fixed number.
    EXPECT_EQ(done->port, agent.ss_server().port());
    // Of the three calls in this test, only the one that finished in time refreshed.
    EXPECT_EQ(refresher->calls, 1);

    // Each live tool is made of its own objects.
    const auto one = NodeRotateCredentialsTool::make_live();
    const auto two = NodeRotateCredentialsTool::make_live();
    EXPECT_NE(one->backend(), two->backend());
    EXPECT_NE(one->refresher(), two->refresher());
    EXPECT_EQ(one->input_schema()["required"], json({"server_id"}));
}

// The command as the page sends it: {"ok", "value"}.
json rotate_command(const json& args) {
    auto promise = std::make_shared<std::promise<json>>();
    commands::Context context{nullptr, nullptr, nullptr};
    EXPECT_TRUE(commands::handle_invoke(
        *commands::built_registry(), context,
        commands::Invocation{"node_rotate_credentials", args,
                             commands::Reply("node_rotate_credentials", [promise](bool ok, json value) {
                                 if (ok)
                                     commands::test::expect_reply_fits("node_rotate_credentials", value);
                                 promise->set_value(json{{"ok", ok}, {"value", std::move(value)}});
                             })}));
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
}

TEST(RotateCommand, RotatesAtOnceAndAnswersThePortOrTheBareError) {
    testing::TestCa ca;
    testing::ScriptedHttpServer control(ca);
    testing::FakeNodeAgent agent(ca, "agent-token");
    // The control plane settings belong to the process, not to a client object, so the last line
    // of the test puts the defaults back before this loopback server goes away.
    control_plane::configure({control.base_url(), ca.ca_file().string()});
    control_plane::test::use_session("tok");
    control.on("POST", "/v1/servers/srv_a1/agent-token",
               testing::ScriptedResponse::json(200, agent.ticket().dump()));
    // The control plane has no credential for the server: the rotation stands, the refresh fails.
    const json rotated = rotate_command(json{{"serverId", "srv_a1"}});
    ASSERT_EQ(rotated["ok"], true) << rotated;
    EXPECT_EQ(rotated["value"],
              (json{{"ok", true}, {"port", agent.ss_server().port()}, {"refreshed", false}}));
    EXPECT_EQ(agent.rotations(), 1);
    // In MCP over HTTP a DELETE closes the session, so if the agent logged requests at all, the
    // last one must be that.
    EXPECT_TRUE(agent.access_log().empty() || agent.access_log().back() == "DELETE");
    // Noted before the bad ids are sent; the same count afterwards shows that they were refused
    // before a ticket was asked for.
    const auto asked = control.request_count();

    for (const json& args : {json::object(), json{{"serverId", 12}}, json{{"serverId", "srv_a/../b"}}}) {
        const json refused = rotate_command(args);
        EXPECT_EQ(refused["ok"], false) << args;
        // The message is empty, unlike the tool's error for the same id: the page gets the code
        // and the reason alone.
        EXPECT_EQ(refused["value"],
                  json::parse(R"({"code":"INVALID_ARGUMENT","contract_version":"2.32.0",)"
                              R"("details":{"reason":"invalid_server_id"},"message":"","request_id":"",)"
                              R"("retryable":false})"))
            << args;
    }
    EXPECT_EQ(control.request_count(), asked);
    EXPECT_EQ(agent.rotations(), 1);
    control_plane::configure({});
}

}  // namespace
}  // namespace tolm::node_tools::node_rotate
