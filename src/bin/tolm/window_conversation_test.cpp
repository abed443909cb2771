// The assistant's conversations in the real window: a conversation of 500 turns keeps no more of the page in
// the document than one of 50, and scrolls from its first message to its latest; a conversation asked for
// from Settings while the panel lists the conversations is the one shown; the conversation the first start
// opens has the same title in the running window and after a restart, also once the user wrote in it.
#include "src/bin/tolm/real_window_test_support.hpp"
#include "src/store/chat.hpp"

namespace tolm {
namespace {

// One stored turn of the seeded conversations: a question, and an answer whose form changes from turn to
// turn (a plain sentence, two paragraphs, a list with a code block), as a model's answers do.
std::string question(int i) {
    return "第" + std::to_string(i) + "个问题：节点为什么慢？";
}
std::string answer(int i) {
    const std::string head = "回答" + std::to_string(i) + "：";
    switch (i % 5) {
        case 0:
            return head +
                   "先测一下速度。\n\n- 打开节点列表\n- 点 **测速**\n- 换最快的那个\n\n```\nping "
                   "192.0.2.1\n```";
        case 1:
            return head + "多半是晚高峰。\n\n换个时段再试，或者换一个 *离你更近* 的节点。";
        default:
            return head + "这个节点现在延迟偏高。";
    }
}

class WindowConversation : public RealWindow {
  protected:
    // A conversation of `turns` turns in the real tolm.db, titled as the program titles what the user sent.
    void seed_conversation(const std::string& id, int turns) {
        auto store = store::Store::open_file(scene->data_dir);
        ASSERT_TRUE(store);
        auto conn = store->conn();
        for (int i = 0; i < turns; ++i) {
            ASSERT_TRUE(store::chat::append_message(*conn, store::chat::new_message_id(), id, "user",
                                                    question(i), std::nullopt));
            ASSERT_TRUE(store::chat::append_message(*conn, store::chat::new_message_id(), id, "assistant",
                                                    answer(i), std::nullopt));
        }
        ASSERT_TRUE(store::chat::title_from_send(*conn, id, question(0)));
    }

    // The elements of the whole document once a drawing of the page has settled (the same count read twice,
    // half a second apart).
    long elements(const testing::WebSession& s) const {
        long last = -1;
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(500ms)) {
            auto n = s.execute("return document.getElementsByTagName('*').length");
            const long now = n && n->is_number_integer() ? n->get<long>() : -1;
            if (now >= 0 && now == last)
                return now;
            last = now;
        }
        ADD_FAILURE() << "the page never settled";
        return last;
    }

    // Whether a message of the conversation that holds `text` is in the panel's view.
    bool in_view(const testing::WebSession& s, const std::string& text) const {
        auto seen = s.execute(
            "const body = document.querySelector('[data-testid=chat-body]');"
            "if (!body) return false;"
            "const view = body.getBoundingClientRect();"
            "return [...body.querySelectorAll('[data-role]')].some((e) => {"
            "  const r = e.getBoundingClientRect();"
            "  return e.innerText.includes(arguments[0]) && r.bottom > view.top && r.top < view.bottom; })",
            json::array({text}));
        return seen && seen->is_boolean() && seen->get<bool>();
    }

    // Scrolls the conversation by `step` pixels at a time, a frame apart, as a quick wheel does, until the
    // message that holds `text` is in view; false when it never is.
    bool scroll_to(const testing::WebSession& s, int step, const std::string& text) const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;) {
            if (in_view(s, text))
                return true;
            (void)s.execute_async(
                "document.querySelector('[data-testid=chat-body]').scrollBy(0, arguments[0]);"
                "requestAnimationFrame(() => requestAnimationFrame(() => arguments[1](true)))",
                json::array({step}));
        }
        return false;
    }

    // How far the conversation's view is from its end, in pixels.
    double to_end(const testing::WebSession& s) const {
        auto gap = s.execute(
            "const b = document.querySelector('[data-testid=chat-body]');"
            "return b.scrollHeight - b.scrollTop - b.clientHeight");
        return gap && gap->is_number() ? gap->get<double>() : -1;
    }

    // The title the panel's head shows.
    std::string head_title(const testing::WebSession& s) const {
        auto title = s.find(".assistant-head .chat-title");
        return title ? s.text(*title) : "no title";
    }
};

TEST_F(WindowConversation, FiveHundredTurnsKeepTheDocumentAsSmallAsFiftyAndScrollFromTheFirstToTheLatest) {
    if (!enter())
        return;
    testing::ModelServer model("*", testing::openai_body);
    model.replies = {testing::Reply{{"还在，", "刚才的问题我都记着。"}, {}, 5, 3},
                     testing::Reply{{"这一区管的是 AI 服务。"}, {}, 5, 3}};
    seed_assistant(model.http.base_url());
    // The long conversation first: the short one, newer, is the one open at start.
    seed_conversation("long", 500);
    seed_conversation("short", 50);
    if (HasFatalFailure())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    open_panel(*s);
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "回答49：", kSlowWindow)) << shown(*s) << log_tail();
    const long at_50 = elements(*s);

    ASSERT_TRUE(click(*s, "[data-testid=chat-list]"));
    ASSERT_TRUE(click(*s, "[data-session-id=long] .chat-item-main"));
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "回答499：", kSlowWindow)) << shown(*s) << log_tail();
    const long at_500 = elements(*s);
    const auto body = s->execute(
        "const b = document.querySelector('[data-testid=chat-body]');"
        "return [b.querySelectorAll('[data-role]').length, b.clientHeight, b.scrollHeight]");
    std::printf(
        "document elements: %ld at 50 turns, %ld at 500 turns (messages drawn, view, scroll height: %s)\n",
        at_50, at_500, body ? body->dump().c_str() : "unreadable");
    // Both end alike, so the same part of each is drawn: ten times the turns, not ten times the page.
    EXPECT_LT(at_500, at_50 + 100) << "at 50 turns: " << at_50;
    EXPECT_TRUE(in_view(*s, "回答499："));

    // Scrolled up to the top: the first question and its answer; the document no larger.
    EXPECT_TRUE(scroll_to(*s, -4000, question(0))) << shown(*s);
    EXPECT_TRUE(in_view(*s, "回答0：")) << shown(*s);
    EXPECT_FALSE(in_view(*s, "回答499："));
    EXPECT_LT(elements(*s), at_50 + 100);
    // And down again to the latest.
    EXPECT_TRUE(scroll_to(*s, 4000, "回答499：")) << shown(*s);

    // A new turn at the end: the view follows the answer as it comes.
    say(*s, "你还在吗？");
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "刚才的问题我都记着。", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
    EXPECT_TRUE(in_view(*s, "刚才的问题我都记着。"));
    EXPECT_LT(to_end(*s), 40);
    EXPECT_LT(elements(*s), at_50 + 100);

    // The list open in the panel, "Ask AI" in Settings: the panel shows the conversation it starts.
    ASSERT_TRUE(click(*s, "[data-testid=chat-list]"));
    ASSERT_TRUE(s->wait_for("[data-testid=chat-sessions]", "", kSlowWindow));
    ASSERT_TRUE(click(*s, "nav.rail > button:nth-of-type(3)"));
    ASSERT_TRUE(click(*s, "[data-testid=settings-consult]"));
    EXPECT_TRUE(
        s->wait_for("[data-testid=chat-body] [data-role=assistant]", "这一区管的是 AI 服务。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_FALSE(s->find("[data-testid=chat-sessions]")) << shown(*s);
    EXPECT_EQ(head_title(*s), "未命名对话");
}

TEST_F(WindowConversation, TheFirstStartsConversationHasTheSameTitleInTheWindowAndAfterARestart) {
    if (!enter())
        return;
    // A first start: no profile yet and no AI service, so the onboarding asks for one.
    {
        auto store = store::Store::open_file(scene->data_dir);
        ASSERT_TRUE(store);
        auto conn = store->conn();
        ASSERT_TRUE(store::configs::remove(*conn, "p"));
    }
    testing::ModelServer model(testing::VendorRules{testing::Vendor::openai, {{"gpt-4o-mini", 16384}}, {}});
    model.replies = {testing::Reply{{"你好，这里是 Tolm 的助手。", "先告诉我你想怎么连接吧。"}, {}, 5, 3},
                     testing::Reply{{"可以，用 Tun 模式。"}, {}, 5, 3}};
    const std::string greeting = "先告诉我你想怎么连接吧。";
    // Each conversation's title as the list shows it.
    const auto listed = [&](const testing::WebSession& s) {
        EXPECT_TRUE(click(s, "[data-testid=chat-list]"));
        EXPECT_TRUE(s.wait_for("[data-testid=chat-sessions] .node-name", "", kSlowWindow));
        auto names = s.execute(
            "return [...document.querySelectorAll('[data-testid=chat-sessions] .node-name')].map((e) => "
            "e.innerText)");
        EXPECT_TRUE(click(s, "[data-testid=chat-list]"));
        return names ? *names : json();
    };
    std::string opened;
    {
        auto s = scene->driver.open(program().string(), {"--automation"});
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE(s->wait_for("[data-testid=onboarding]", "", kSlowWindow)) << shown(*s);
        ASSERT_TRUE(click(*s, ".onboarding-foot .link", "其它 AI 服务"));
        const std::string form = "[data-testid=onboarding] form ";
        ASSERT_TRUE(retype(*s, form + "input[placeholder=\"https://\"]", model.http.base_url()));
        ASSERT_TRUE(retype(*s, form + "label:nth-of-type(3) input", "gpt-4o-mini"));
        ASSERT_TRUE(retype(*s, form + "input[type=password]", "sk-loopback-key"));
        ASSERT_TRUE(click(*s, form + ".btn.primary", "测试并保存"));
        // The opening the program sends for the user: the assistant's greeting, in a conversation that the
        // user has not written in yet.
        ASSERT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=assistant]", greeting, kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
        opened = head_title(*s);
        EXPECT_EQ(opened, "未命名对话");
        EXPECT_EQ(listed(*s), json::array({opened}));
        quit(*s);
    }
    const std::string named = "我想让这台电脑上所有的程序都走代理，应该怎么…";
    {
        auto s = launch();
        ASSERT_TRUE(s);
        open_panel(*s);
        ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", greeting, kSlowWindow)) << shown(*s) << log_tail();
        EXPECT_EQ(head_title(*s), opened);
        EXPECT_EQ(listed(*s), json::array({opened}));
        // The first message the user writes there names it: its first 22 characters and "…".
        say(*s, "我想让这台电脑上所有的程序都走代理，应该怎么设置？");
        ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "可以，用 Tun 模式。", kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
        EXPECT_EQ(head_title(*s), named);
        quit(*s);
    }
    auto s = launch();
    ASSERT_TRUE(s);
    open_panel(*s);
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "可以，用 Tun 模式。", kSlowWindow)) << shown(*s);
    EXPECT_EQ(head_title(*s), named);
    EXPECT_EQ(listed(*s), json::array({named}));
}

}  // namespace
}  // namespace tolm
