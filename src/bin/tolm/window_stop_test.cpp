// The assistant's Stop in the real window while one of its tools changes the network.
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

}  // namespace
}  // namespace tolm
