// The assistant with the models a user may pick, in the real window against servers that refuse what each
// vendor's API refuses: Claude 3.5 Haiku, which takes no thinking, tested and then in a conversation with a
// tool call that outgrows the model's context (refused in the vendor's backticked words), is compacted and
// goes on; a model the catalogue does not know, which refuses thinking, answers after one more request and
// is not sent thinking again; o3-mini, which the chat's OpenAI provider does not send for, fails its test
// and its chat saying so; and the cards of a turn (a confirmation and a tool's technical details) read in
// the window's language, English or Chinese, with the card's option as the answer.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

using testing::Reply;

// A long answer of `bytes` or so: numbered paragraphs of plain text, ending with `last`.
std::string long_answer(const std::string& name, std::size_t bytes, const std::string& last) {
    std::string text;
    for (int i = 1; text.size() < bytes; ++i)
        text += name + " paragraph " + std::to_string(i) +
                ": the node list, the routing rules and the proxy settings as they stood at that point.\n\n";
    return text + last;
}

class WindowModels : public RealWindow {
  protected:
    // Settings -> AI services -> the row of `name` (the service in use, whose first button is Edit) -> Edit
    // -> Test: what the note says, then the form and the layer closed again.
    std::string tested(const testing::WebSession& s, const std::string& name, const std::string& expected) {
        EXPECT_TRUE(click(s, service_row(s, name) + "button", "编辑"));
        EXPECT_TRUE(click(s, "form[data-row=other] .dialog-actions .btn:nth-child(2)", "测试"));
        const auto note = s.wait_for("[data-testid=ai-note]", expected, kSlowWindow);
        const std::string said = note ? s.text(*note) : "no note\n" + shown(s);
        EXPECT_TRUE(click(s, "form[data-row=other] .dialog-actions .btn:nth-child(1)", "取消"));
        EXPECT_TRUE(click(s, ".layer-nav .btn", "关闭"));
        return said;
    }

    // Settings -> AI services -> "Use" on the row of `name`, then the layer closed.
    void use(const testing::WebSession& s, const std::string& name) {
        const std::string row = service_row(s, name);
        ASSERT_TRUE(click(s, row + "button", "使用"));
        ASSERT_TRUE(s.wait_for(row + ".badge", "当前", kSlowWindow)) << shown(s);
        ASSERT_TRUE(click(s, ".layer-nav .btn", "关闭"));
    }

    // A new conversation in the panel.
    void new_conversation(const testing::WebSession& s) {
        open_panel(s);
        ASSERT_TRUE(click(s, "[data-testid=chat-new]"));
    }

    // Sends `text` and waits for the turn to end with `answer` in the conversation.
    void turn(const testing::WebSession& s, const std::string& text, const std::string& answer) {
        say(s, text);
        ASSERT_TRUE(s.wait_for("[data-testid=chat-body]", answer, kSlowWindow)) << shown(s) << log_tail();
        ASSERT_TRUE(s.wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(s);
    }

    // The texts of the elements at `css` in the conversation, hidden ones (a closed fold's) included.
    std::vector<std::string> texts_of(const testing::WebSession& s, const std::string& css) const {
        return texts(s, "[data-testid=chat-body] " + css);
    }
};

TEST_F(WindowModels, ClaudeHaikuAnswersWithAToolAndAConversationPastItsContextCompactsAndGoesOn) {
    if (!enter())
        return;
    const std::string haiku = "claude-3-5-haiku-20241022";
    testing::VendorRules rules{testing::Vendor::anthropic, {{haiku, 8192}}, {}};
    rules.without_thinking = {haiku};
    testing::ModelServer server(rules);
    const std::string first = long_answer("First", 150'000, "End of the first notes.");
    const std::string second = long_answer("Second", 150'000, "End of the second notes.");
    server.replies = {Reply{{"先看一下连接。"}, {{"toolu_status", "RuntimeStatus", json::object()}}, 5, 3},
                      Reply{{"现在没有连接。"}, {}, 5, 3},
                      Reply{{first}, {}, 5, 3},
                      Reply{{second}, {}, 5, 3},
                      Reply{{"压缩之后接着回答。"}, {}, 5, 3},
                      Reply{{"还在继续。"}, {}, 5, 3}};
    server.summary = Reply{{"<summary>用户问了连接状态，又要了两份长说明。</summary>"}, {}, 5, 3};
    seed_service("Claude haiku", "anthropic", haiku, server.http.url("/v1"), true);
    if (HasFatalFailure())
        return;
    auto s = launch();
    ASSERT_TRUE(s);

    // The test sends what the chat sends: no thinking to this model, so the vendor takes it.
    EXPECT_NE(tested(*s, "Claude haiku", "连接正常").find("连接正常"), std::string::npos) << log_tail();
    new_conversation(*s);
    turn(*s, "看看连接状态", "现在没有连接。");
    EXPECT_TRUE(s->find("[data-testid=chat-body] [data-testid=tool-card]")) << shown(*s);
    turn(*s, "给我一份长说明", "End of the first notes.");
    turn(*s, "再来一份", "End of the second notes.");

    // The next request outgrows the model's window only with its output limit beside it.
    const auto before = server.http.requests();
    const std::uint64_t grown = before.back().body.size() + json(second).dump().size() + 400;
    server.set_context(haiku, grown / 4 + 4096);
    turn(*s, "接着说", "压缩之后接着回答。");
    EXPECT_FALSE(texts_of(*s, ".notice-line").empty()) << shown(*s);
    turn(*s, "还在吗", "还在继续。");

    const auto requests = server.http.requests();
    // The test's request and the chat's: none carried thinking, and only one was refused, in the vendor's
    // words for an input and output over the window.
    for (const auto& sent : server.thinking_sent())
        EXPECT_TRUE(sent.is_null()) << sent;
    std::vector<std::string> refused;
    for (std::size_t i = before.size(); i < requests.size(); ++i)
        if (auto refusal = server.refusal(requests[i]))
            refused.push_back(refusal->body);
    ASSERT_EQ(refused.size(), 1u) << log_tail();
    EXPECT_NE(refused[0].find("input length and `max_tokens` exceed context limit"), std::string::npos)
        << refused[0];
    // After it the conversation the model reads is compacted: the turns after it are far smaller.
    EXPECT_LT(requests.back().body.size(), before.back().body.size() / 2);
}

TEST_F(WindowModels, AnUnlistedModelThatRefusesThinkingAnswersAndO3MiniIsNotSupportedWithThisApiType) {
    if (!enter())
        return;
    const std::string gateway = "loopback-claude-gateway";
    testing::VendorRules rules{testing::Vendor::anthropic, {{gateway, 32000}}, {}};
    rules.without_thinking = {gateway};
    testing::ModelServer claude(rules);
    claude.replies = {Reply{{"网关上的回答。"}, {}, 5, 3}, Reply{{"第二个回答。"}, {}, 5, 3}};
    testing::ModelServer openai(testing::VendorRules{testing::Vendor::openai, {{"o3-mini", 100'000}}, {}});
    openai.replies = {Reply{{"不该出现的回答。"}, {}, 5, 3}};
    seed_service("Gateway Claude", "anthropic", gateway, claude.http.base_url(), true);
    seed_service("OpenAI o3", "openai", "o3-mini", openai.http.base_url(), false);
    if (HasFatalFailure())
        return;
    auto s = launch();
    ASSERT_TRUE(s);

    // Not listed: sent thinking once, refused, sent again without; the next message goes without at once.
    new_conversation(*s);
    turn(*s, "你好", "网关上的回答。");
    turn(*s, "再说一句", "第二个回答。");
    const json enabled{{"budget_tokens", 5000}, {"type", "enabled"}};
    EXPECT_EQ(claude.thinking_sent(), (std::vector<json>{enabled, nullptr, nullptr}));

    // o3-mini: its test says, in the window's words, that the API type does not take it and which models
    // it does; so does its chat, and nothing reaches the service.
    const std::string unsupported = "接口类型“兼容 OpenAI”不支持这个模型。支持的模型：gpt-4o, gpt-4o-mini。";
    use(*s, "OpenAI o3");
    EXPECT_EQ(tested(*s, "OpenAI o3", unsupported), unsupported) << log_tail();
    new_conversation(*s);
    say(*s, "你好");
    const std::string chat_said =
        "接口类型“兼容 OpenAI”不支持这个 AI 服务的模型。支持的模型：gpt-4o, "
        "gpt-4o-mini。请到设置里换一个模型。";
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=system]", chat_said, kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(openai.http.request_count(), 0u);
    EXPECT_EQ(s->text(*s->find("[data-testid=chat-body]")).find("服务出了问题"), std::string::npos)
        << shown(*s);
}

// A turn that reads the connection's state and asks to switch the capture mode, in the Chinese window and
// then in the English one: the card's question and buttons and the tool card's technical details read in
// the window's language, the card's Cancel goes through as its option, and the conversation shows the
// choice as the button read.
TEST_F(WindowModels, TheCardsOfATurnReadInTheWindowsLanguage) {
    if (!enter())
        return;
    const auto asking = [](const std::string& done) {
        return std::vector<Reply>{Reply{{}, {{"call_status", "RuntimeStatus", json::object()}}, 5, 3},
                                  Reply{{}, {{"call_mode", "ConfigSetMode", {{"mode", "tun"}}}}, 5, 3},
                                  Reply{{done}, {}, 5, 3}};
    };
    auto replies = asking("好的，不切换了。");
    for (auto& r : asking("Fine, the mode stays."))
        replies.push_back(std::move(r));
    auto model = seed_gpt_4o_mini(std::move(replies));
    if (!model)
        return;
    auto s = launch_connected();
    ASSERT_TRUE(s);

    struct Language {
        const char* asked;
        const char* question;
        std::vector<std::string> buttons;
        const char* action;
        const char* done;
    };
    const Language languages[] = {
        {"看看状态，再切到 Tun 模式",
         "把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？",
         {"切换", "取消"},
         "调用 RuntimeStatus",
         "好的，不切换了。"},
        {"Check the state, then switch to Tun mode",
         "Switch the takeover mode from “Proxy mode” to “Tun mode”? The current connection drops for a "
         "moment "
         "and reconnects after the switch.\nSwitch?",
         {"Switch", "Cancel"},
         "Call RuntimeStatus",
         "Fine, the mode stays."},
    };
    bool english = false;
    for (const Language& l : languages) {
        SCOPED_TRACE(l.asked);
        new_conversation(*s);
        say(*s, l.asked);
        const std::string question = "[data-testid=question]";
        auto card = s->wait_for(question + " p", "", kSlowWindow);
        ASSERT_TRUE(card) << shown(*s) << log_tail();
        EXPECT_EQ(texts_of(*s, question + " p"), std::vector<std::string>{l.question});
        EXPECT_EQ(texts_of(*s, question + " .btn"), l.buttons);
        ASSERT_TRUE(click(*s, question + " .btn:nth-child(2)", l.buttons[1]));
        ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", l.done, kSlowWindow)) << shown(*s) << log_tail();
        ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
        EXPECT_EQ(texts_of(*s, "[data-role=user]"), (std::vector<std::string>{l.asked, l.buttons[1]}));
        const auto details = texts_of(*s, ".tool-tech code");
        EXPECT_TRUE(std::any_of(details.begin(), details.end(), [&](const std::string& d) {
            return d.find(l.action) != std::string::npos;
        })) << json(details).dump();
        if (!english) {
            switch_to_english(*s);
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(click(*s, ".layer-nav .btn", "Close"));
            english = true;
        }
    }
    EXPECT_EQ(stored_mode(), "system_proxy");
    EXPECT_EQ(model->http.request_count(), 6u) << "a request was refused";
}

}  // namespace
}  // namespace tolm
