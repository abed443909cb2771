// The real window's settings and the assistant's card as a user meets them: the proxy port saved with what
// the backend found about it, the reason of a failed AI test (and the line gone once it no longer holds),
// and a card the assistant wrote below its answer, shown in the console, whose button the model hears of.
#include "src/bin/tolm/real_window_test_support.hpp"
#include "src/store/settings.hpp"

namespace tolm {
namespace {

// The port tolm.db holds for the local proxy.
std::uint16_t stored_port(const fs::path& data_dir) {
    auto store = store::Store::open_file(data_dir);
    if (!store)
        return 0;
    auto conn = store->conn();
    return store::settings::proxy_port(*conn);
}

TEST_F(RealWindow, SavesAFreePortWithTheSavedMessageAndSaysWhenAPortIsInUse) {
    if (!enter())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    // Settings -> Connection.
    ASSERT_TRUE(click(*s, "nav.rail > button:nth-of-type(3)"));
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(2)"));
    const std::string field = "[data-row=port] input.port";
    const std::string save = "[data-row=port] form .btn";

    // The field holds the saved port once the settings have read it.
    ASSERT_TRUE(s->wait_for("[data-testid=proxy-address]", "127.0.0.1:7890", kSlowWindow)) << shown(*s);
    const std::uint16_t free = testing::free_port();
    ASSERT_TRUE(retype(*s, field, std::to_string(free)));
    ASSERT_TRUE(click(*s, save, "保存"));
    EXPECT_TRUE(s->wait_for_exact("[data-testid=port-note]", "已保存，下次连接时生效。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(stored_port(scene->data_dir), free);
    EXPECT_TRUE(s->wait_for("[data-testid=proxy-address]", "127.0.0.1:" + std::to_string(free), kSlowWindow));

    // The loopback page listens on its port: saved all the same, and the window says it is taken.
    const std::uint16_t taken = scene->page.port();
    ASSERT_TRUE(retype(*s, field, std::to_string(taken)));
    ASSERT_TRUE(click(*s, save, "保存"));
    EXPECT_TRUE(s->wait_for_exact("[data-testid=port-note]", "已保存，但这个端口现在被占用。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(stored_port(scene->data_dir), taken);
}

TEST_F(RealWindow, AFailedAiTestSaysWhyAndTheLineGoesOnceItNoLongerHolds) {
    if (!enter())
        return;
    // A service that refuses the key, and a port where nothing listens.
    testing::ScriptedHttpServer refusing;
    refusing.on(
        "POST", "*",
        testing::ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided"}})"));
    const std::uint16_t closed = testing::free_port();
    auto s = launch();
    ASSERT_TRUE(s);
    // Settings -> AI services -> add one.
    ASSERT_TRUE(click(*s, "nav.rail > button:nth-of-type(3)"));
    ASSERT_TRUE(click(*s, "button[data-row=other]", "添加 AI 服务"));
    const std::string form = "form[data-row=other] ";
    const std::string url = form + "input[placeholder=\"https://\"]";
    ASSERT_TRUE(retype(*s, url, refusing.base_url() + "/v1"));
    ASSERT_TRUE(retype(*s, form + "label:nth-of-type(3) input", "loopback-model"));
    ASSERT_TRUE(retype(*s, form + "input[type=password]", "sk-wrong-key-0123456789"));
    const std::string test = form + ".dialog-actions .btn:nth-child(2)";
    const std::string note = "[data-testid=ai-note]";

    // The reason, in the window's words.
    ASSERT_TRUE(click(*s, test, "测试"));
    EXPECT_TRUE(
        s->wait_for_exact(note, "连接失败：服务拒绝了这个 API Key（HTTP 401），请检查 Key。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(refusing.request_count(), 1u);

    // Another section and back, then the settings closed and opened again: the form and its line are
    // still there, in the window's words.
    for (const auto& [leave, back] :
         {std::pair{".layer-nav button:nth-of-type(2)", ".layer-nav button:nth-of-type(1)"},
          std::pair{".layer-nav .btn", "nav.rail > button:nth-of-type(3)"}}) {
        ASSERT_TRUE(click(*s, leave));
        ASSERT_TRUE(click(*s, back));
        EXPECT_TRUE(s->wait_for_exact(note, "连接失败：服务拒绝了这个 API Key（HTTP 401），请检查 Key。",
                                      kSlowWindow))
            << shown(*s);
    }
    auto kept = s->execute("return document.querySelector(arguments[0])?.value ?? null", json::array({url}));
    EXPECT_EQ(kept.value_or(json()), json(refusing.base_url() + "/v1"));

    // Another address: the failed line goes with the edit, and the next test tells the other reason.
    ASSERT_TRUE(retype(*s, url, "http://127.0.0.1:" + std::to_string(closed) + "/v1"));
    EXPECT_TRUE(s->wait_gone(note, kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, test, "测试"));
    auto unreachable = s->wait_for(note, "连接失败：本机这个地址没有服务在响应", kSlowWindow);
    EXPECT_TRUE(unreachable) << shown(*s) << log_tail();

    // Saved anyway: the service is listed and the failure line is gone with the form.
    ASSERT_TRUE(click(*s, form + ".btn.primary", "保存"));
    EXPECT_TRUE(s->wait_gone("form[data-row=other]", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for("[data-row=provider]", "loopback-model", kSlowWindow)) << shown(*s);
    EXPECT_FALSE(s->find(note)) << shown(*s);
}

TEST_F(RealWindow, TheCardTheAssistantWroteShowsInTheConsoleAndItsButtonReachesTheModel) {
    if (!enter())
        return;
    // The first answer carries a layout with a card below its text; the second answers the button.
    const std::string layout =
        R"({"version": 1, "blocks": [{"type": "action_card", "props": {"id": "slow_nodes", "title": )"
        R"("节点有点慢，先测一下速度", "detail": "测完挑最快的那个连上。", "actions": [{"id": "probe_all", )"
        R"("label": "全部测速", "kind": "primary"}, {"id": "later", "label": "稍后再说", "kind": "secondary"}]}}]})";
    testing::ScriptedHttpServer model;
    answer_in_turn(model, {model_answer({"可以先测一下速度。\n```lay", "out\n" + layout + "\n```\n"}),
                           model_answer({"好，这就测。"})});
    auto s = launch_with_assistant(model.base_url());
    ASSERT_TRUE(s);
    if (HasFatalFailure())
        return;

    open_panel(*s);
    say(*s, "节点好慢");
    EXPECT_TRUE(s->wait_for("[data-role=assistant]", "可以先测一下速度。", kSlowWindow))
        << shown(*s) << log_tail();
    const std::string card = "[data-testid=console] .cards .action-card";
    ASSERT_TRUE(s->wait_for(card + " strong", "节点有点慢，先测一下速度", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(card, "测完挑最快的那个连上。", kSlowWindow));
    EXPECT_TRUE(s->find(card + " .btn:not(.primary)")) << shown(*s);
    // The layout stays out of the answer the chat shows.
    auto answer = s->find("[data-role=assistant]");
    ASSERT_TRUE(answer);
    EXPECT_EQ(s->text(*answer).find("version"), std::string::npos) << s->text(*answer);

    // The card's primary button asks the assistant; the model hears which button it was.
    ASSERT_TRUE(click(*s, card + " .btn.primary", "全部测速"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好，这就测。", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_GE(model.request_count(), 2u);
    const std::string asked_again = model.requests()[1].body;
    EXPECT_NE(asked_again.find("用户刚刚点了: 「全部测速」(probe_all)"), std::string::npos) << asked_again;
}

}  // namespace
}  // namespace tolm
