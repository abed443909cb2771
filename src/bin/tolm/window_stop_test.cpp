// The assistant's Stop in the real window: while one of its tools changes the network, after the page was
// reloaded during a reply, and while it waits for the user's answer.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

class RealWindowStop : public RealWindow {
  protected:
    // The core takes this long to come up, so that the user's Stop lands while the connect runs (the
    // supervisor waits up to 10 s for a start).
    std::optional<testing::ScopedEnv> slow_core;
};

// Stop while the assistant's connect runs. The connect is not cut off: it ends connected, the card says so
// with the profile and the node, and the model is told it connected, never that the call could not finish
// and nothing was changed.
TEST_F(RealWindowStop, AStopDuringTheAssistantsConnectLeavesTheCardSayingItConnected) {
    if (!enter([this] { slow_core.emplace("TOLM_STANDIN_START_DELAY_MS", "6000"); }))
        return;
    testing::ScriptedHttpServer model;
    answer_in_turn(model, {tool_call_answer("这就连上。", "VpnConnect"), model_answer({"刚才已经连上了。"})});
    auto s = launch_with_assistant(model.base_url());
    ASSERT_TRUE(s);

    say(*s, "帮我连上");
    const std::string card = "[data-role=assistant] [data-testid=tool-card]";
    ASSERT_TRUE(s->wait_for(card + "[data-tool-state=running]", "", kSlowWindow)) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, "[data-testid=chat-stop]"));
    // Shown, not asserted: whether the Stop came before the system proxy was set.
    std::printf("system proxy set before the stop: %s\n",
                wifi("http")["server"] == "127.0.0.1" ? "yes" : "no");
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=system]", "已停止", kSlowWindow))
        << shown(*s) << log_tail();

    // The card ends done, with what the connect did; not "couldn't finish", not "nothing was changed".
    auto done = s->wait_for(card + "[data-tool-state=ok]", "", kSlowWindow);
    ASSERT_TRUE(done) << shown(*s) << log_tail();
    const std::string said = s->text(*done);
    EXPECT_EQ(said.find("没能完成"), std::string::npos) << said;
    EXPECT_EQ(said.find("可以再试一次"), std::string::npos) << said;
    EXPECT_EQ(card_rows(*s, card + "[data-tool-state=ok]"),
              json::array({"配置", "Home", "节点", "Loopback node"}))
        << shown(*s);
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(wifi("http")["server"], "127.0.0.1") << scene->standin.state().dump();

    // The next message: the model reads that the call connected.
    say(*s, "连上了吗？");
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "刚才已经连上了。", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_GE(model.request_count(), 2u);
    const std::string next = model.requests()[1].body;
    EXPECT_NE(next.find("已连接：配置「Home」"), std::string::npos) << next;
    EXPECT_EQ(next.find("cancelled by the user"), std::string::npos) << next;
}

// Reloaded (the web view's own Reload) while an answer is still coming: the page shows the answer from where
// it stands, in one bubble, and goes on showing it as it comes; a message typed meanwhile waits in the box,
// the conversation cannot be deleted while its reply comes (the window says why), Stop stops it, and the
// next message is accepted.
TEST_F(RealWindow, AReloadDuringAReplyShowsItFromWhereItStandsAndItsStopWorks) {
    if (!enter())
        return;
    auto gate = std::make_shared<testing::Gate>();
    // The first answer: its first words, then (once the test opens the gate) more, then it stays open.
    testing::Reply first{{"第一段话。", "第二段话。"}, {}, 5, 3};
    first.gate = gate;
    first.before_gate = 1;
    first.ends = false;
    auto model = seed_gpt_4o_mini({first, testing::Reply{{"好的。"}, {}, 5, 3}});
    if (!model)
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    open_panel(*s);
    say(*s, "写长一点");
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "第一段话。", kSlowWindow)) << shown(*s) << log_tail();

    ASSERT_TRUE(s->command("POST", "/refresh", json::object()));
    ASSERT_TRUE(s->wait_for("[data-testid=console], [data-testid=no-nodes]", "", kSlowWindow)) << shown(*s);
    open_panel(*s);
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=user]", "写长一点", kSlowWindow))
        << shown(*s);
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=assistant]", "第一段话。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for("[data-testid=chat-stop]", "", kSlowWindow)) << shown(*s);

    // Typed while it comes: nothing is sent, the text stays in the box.
    auto input = s->find("[data-testid=chat-input]");
    ASSERT_TRUE(input && s->type(*input, std::string("再补一句") + "\xEE\x80\x87"));  // Enter
    EXPECT_TRUE(s->wait_for("[data-testid=chat-notice]", "上一条回复还没结束", kSlowWindow)) << shown(*s);
    EXPECT_EQ(input_text(*s), "再补一句");

    // Deleting the conversation meanwhile is refused, and the window says why.
    ASSERT_TRUE(click(*s, "[data-testid=chat-list]"));
    ASSERT_TRUE(click(*s, ".chat-item[data-session-id] .link.danger", "删除"));
    ASSERT_TRUE(click(*s, "[data-testid=confirm-dialog] [data-testid=confirm-yes]", "删除"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-notice]", "上一条回复还没结束，请等它完成。", kSlowWindow))
        << shown(*s);
    ASSERT_TRUE(click(*s, ".chat-item[data-session-id] .chat-item-main"));

    // The rest of the answer comes into the same bubble.
    gate->open();
    EXPECT_TRUE(
        s->wait_for("[data-testid=chat-body] [data-role=assistant]", "第一段话。第二段话。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(bubble_texts(*s), std::vector<std::string>{"第一段话。第二段话。"}) << shown(*s);

    ASSERT_TRUE(click(*s, "[data-testid=chat-stop]"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=system]", "已停止", kSlowWindow))
        << shown(*s) << log_tail();
    // Enter now sends what was kept, and it is answered.
    input = s->find("[data-testid=chat-input]");
    ASSERT_TRUE(input && s->type(*input, "\xEE\x80\x87"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好的。", kSlowWindow)) << shown(*s) << log_tail();
    const auto chat = model->streamed_requests();
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_NE(chat[1].dump().find("再补一句"), std::string::npos) << chat[1].dump();
}

// The question card of the assistant reads as one once answered; a Stop while it waits for the answer says
// it stopped waiting and that nothing changed, not that it could not check something.
TEST_F(RealWindow, AStopWhileTheAssistantWaitsForAnAnswerSaysItStoppedAndNothingChanged) {
    if (!enter())
        return;
    const auto ask = [](const char* id, const char* question) {
        return testing::Reply{
            {}, {{id, "AskUserQuestion", {{"question", question}, {"options", {"东京", "大阪"}}}}}, 5, 3};
    };
    auto model = seed_gpt_4o_mini({ask("call_q1", "哪个节点慢？"), testing::Reply{{"收到：东京。"}, {}, 5, 3},
                                   ask("call_q2", "还有哪个？"), testing::Reply{{"好的。"}, {}, 5, 3}});
    if (!model)
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    open_panel(*s);
    const std::string card = "[data-role=assistant] [data-testid=tool-card]";

    say(*s, "问我一个问题");
    ASSERT_TRUE(s->wait_for("[data-testid=question]", "哪个节点慢？", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(card + "[data-tool-state=running]", "正在等你回答", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, "[data-testid=question] .btn", "东京"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "收到：东京。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(card + "[data-tool-state=ok]", "已向你提问", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);

    say(*s, "再问一个");
    ASSERT_TRUE(s->wait_for("[data-testid=question]", "还有哪个？", kSlowWindow)) << shown(*s) << log_tail();
    // On another screen the question folds away, and the user stops the reply instead of answering.
    ASSERT_TRUE(click(*s, "button[data-nav=servers]"));
    ASSERT_TRUE(s->wait_for("[data-testid=question-folded]", "", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, "[data-testid=chat-stop]"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=system]", "已停止", kSlowWindow))
        << shown(*s) << log_tail();
    auto stopped = s->wait_for(card + "[data-tool-phase=stopped]", "", kSlowWindow);
    ASSERT_TRUE(stopped) << shown(*s);
    const std::string said = s->text(*stopped);
    EXPECT_NE(said.find("已停止等你回答"), std::string::npos) << said;
    EXPECT_NE(said.find("没有改动你的设置"), std::string::npos) << said;
    EXPECT_EQ(said.find("没能"), std::string::npos) << said;
    EXPECT_EQ(said.find("稍后再试"), std::string::npos) << said;
    // The stopped reply's question goes with it.
    EXPECT_TRUE(s->wait_gone("[data-testid=question-folded], [data-testid=question]", kSlowWindow))
        << shown(*s);
}

}  // namespace
}  // namespace tolm
