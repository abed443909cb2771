// The assistant's turns in the real window as the user sees them: an answer whose stream fails part-way
// and is retried reads once in its bubble, also after a restart; each vendor's small model answers, with the
// service test posting where the chat posts; a confirmation card that takes only its buttons, also after a
// reload of the page while it waits.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST_F(RealWindow, AnAnswerWhoseStreamFailsPartWayAndIsRetriedReadsOnce) {
    if (!enter())
        return;
    const auto sse = [](const std::string& body) { return testing::ScriptedResponse::sse(body, {}, 0ms); };
    // Each question's first answer fails after its first words: one stream is cut before its end, the other
    // carries the vendor's error object and then closes. The retried answer comes whole.
    const std::string error_object =
        "data: "
        R"({"error":{"message":"The server had an error while processing your request.","type":"server_error",)"
        R"("param":null,"code":null}})"
        "\n\n";
    std::vector<testing::ScriptedResponse> answers;
    answers.push_back(sse(model_answer({"答案", "是"}, nullptr, false)));
    answers.push_back(sse(model_answer({"答案", "是四十二。"})));
    answers.push_back(sse(model_answer({"好的，", "已经"}, nullptr, false) + error_object));
    answers.push_back(sse(model_answer({"好的，", "已经记下了。"})));
    testing::ScriptedHttpServer model;
    std::atomic<std::size_t> next{0};
    model.on("POST", "*", [&](const testing::RecordedRequest&) {
        return answers.at(std::min(next++, answers.size() - 1));
    });
    seed_assistant(model.base_url());
    if (HasFatalFailure())
        return;

    const std::vector<std::string> expected = {"答案是四十二。", "好的，已经记下了。"};
    {
        auto s = launch();
        ASSERT_TRUE(s);
        open_panel(*s);
        ASSERT_TRUE(click(*s, "[data-testid=chat-new]"));
        say(*s, "答案是多少？");
        ASSERT_TRUE(s->wait_for("[data-role=assistant]", "答案是四十二。", kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
        say(*s, "记下来");
        ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "已经记下了。", kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
        EXPECT_EQ(model.request_count(), 4u);
        EXPECT_EQ(bubble_texts(*s), expected) << shown(*s);
        const std::string body = s->text(*s->find("[data-testid=chat-body]"));
        EXPECT_EQ(count_of(body, "答案"), 2u) << body;  // the question and the answer
        EXPECT_EQ(count_of(body, "好的"), 1u) << body;
        quit(*s);
    }

    // Started again: the conversation tolm.db holds reads the same.
    auto s = launch();
    ASSERT_TRUE(s);
    open_panel(*s);
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "已经记下了。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(bubble_texts(*s), expected) << shown(*s);
}

// Each service as a user sets it up against a server that refuses what its vendor refuses (an output limit
// above the model's with the vendor's 400, a wrong path with its 404, thinking for Claude 3.5 Haiku, which
// takes none): OpenAI's gpt-4o-mini, DeepSeek's
// deepseek-chat and Anthropic's claude-3-5-haiku behind bases that end in "/v1", each tested in Settings and
// then asked in a new conversation; and a model no catalogue knows, whose server names its limit in the 400.
TEST_F(RealWindow, EachVendorsSmallModelAnswersAndTheServiceTestPostsWhereTheChatDoes) {
    if (!enter())
        return;
    struct Case {
        const char* name;
        testing::Vendor vendor;
        const char* protocol;
        const char* model;
        std::uint32_t limit;
        const char* base_path;
        bool tested;  // in Settings first
        const char* answer;
    };
    const Case cases[] = {
        {"OpenAI mini", testing::Vendor::openai, "openai", "gpt-4o-mini", 16384, "", true,
         "来自 OpenAI 的回答。"},
        {"DeepSeek chat", testing::Vendor::deepseek, "openai", "deepseek-chat", 8192, "/v1", true,
         "来自 DeepSeek 的回答。"},
        {"Claude haiku", testing::Vendor::anthropic, "anthropic", "claude-3-5-haiku-latest", 8192, "/v1",
         true, "来自 Claude 的回答。"},
        {"Unlisted model", testing::Vendor::openai, "openai", "loopback-unlisted-model", 8000, "", false,
         "来自未收录模型的回答。"},
    };
    std::vector<std::unique_ptr<testing::ModelServer>> servers;
    for (const Case& c : cases) {
        testing::VendorRules rules{c.vendor, {{c.model, c.limit}}, {}};
        if (c.vendor == testing::Vendor::anthropic)
            rules.without_thinking = {c.model};
        auto server = std::make_unique<testing::ModelServer>(rules);
        server->replies = {testing::Reply{{c.answer}, {}, 5, 3}};
        seed_service(c.name, c.protocol, c.model, server->http.url(c.base_path), servers.empty());
        if (HasFatalFailure())
            return;
        servers.push_back(std::move(server));
    }
    auto s = launch();
    ASSERT_TRUE(s);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        testing::ModelServer& server = *servers[i];
        SCOPED_TRACE(c.name);
        // Settings -> AI services: this one in use, and tested as it is saved.
        const std::string row = service_row(*s, c.name);
        if (i > 0) {
            ASSERT_TRUE(click(*s, row + "button", "使用"));
            ASSERT_TRUE(s->wait_for(row + ".badge", "当前", kSlowWindow)) << shown(*s);
        }
        if (c.tested) {
            ASSERT_TRUE(click(*s, row + "button", "编辑"));
            ASSERT_TRUE(click(*s, "form[data-row=other] .dialog-actions .btn:nth-child(2)", "测试"));
            EXPECT_TRUE(s->wait_for("[data-testid=ai-note]", "连接正常", kSlowWindow))
                << shown(*s) << log_tail();
            ASSERT_TRUE(click(*s, "form[data-row=other] .dialog-actions .btn:nth-child(1)", "取消"));
        }
        ASSERT_TRUE(click(*s, ".layer-nav .btn", "关闭"));

        // A new conversation with it: answered, and the limit the chat asked for is the model's.
        open_panel(*s);
        ASSERT_TRUE(click(*s, "[data-testid=chat-new]"));
        say(*s, "你好");
        EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=assistant]", c.answer, kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
        const auto chat = server.streamed_requests();
        const auto requests = server.http.requests();
        std::vector<std::uint32_t> asked;
        for (const auto& body : chat)
            asked.push_back(body.value("max_tokens", 0u));
        // The model no catalogue knows: refused once with the limit named, then asked within it.
        const std::vector<std::uint32_t> expected =
            c.tested ? std::vector<std::uint32_t>{c.limit} : std::vector<std::uint32_t>{32000, c.limit};
        EXPECT_EQ(asked, expected);
        // Every request, the service test's and the chat's, went to the vendor's one path.
        ASSERT_EQ(requests.size(), chat.size() + (c.tested ? 1u : 0u));
        for (const auto& r : requests)
            EXPECT_EQ(r.path,
                      c.vendor == testing::Vendor::anthropic ? "/v1/messages" : "/v1/chat/completions");
    }

    // The next message to the unlisted model asks within its limit at once.
    servers.back()->replies = {testing::Reply{{"第二个回答。"}, {}, 5, 3}};
    say(*s, "再说一句");
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "第二个回答。", kSlowWindow))
        << shown(*s) << log_tail();
    const auto last = servers.back()->streamed_requests();
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[2]["max_tokens"], 8000);
}

// A confirmation card takes only its buttons: text typed while it waits stays in the box and the card stays.
// Reloaded while the card waits, the page shows the turn again (the card of the running tool and the
// question), the card's button goes through, and the reply after it comes into the window; the declined
// tool's card says it was declined and that nothing changed; the next message is accepted.
TEST_F(RealWindow, ATypedAnswerLeavesAConfirmationCardWaitingAndAReloadBringsTheTurnBack) {
    if (!enter())
        return;
    auto model = seed_gpt_4o_mini(
        {testing::Reply{{"先确认一下。"}, {{"call_mode", "ConfigSetMode", {{"mode", "tun"}}}}, 5, 3},
         testing::Reply{{"好的，", "不切换了。"}, {}, 5, 3}, testing::Reply{{"不客气。"}, {}, 5, 3}});
    if (!model)
        return;
    auto s = launch_connected();
    ASSERT_TRUE(s);
    open_panel(*s);

    say(*s, "切到 Tun 模式");
    const std::string question = "[data-testid=question]";
    ASSERT_TRUE(s->wait_for(question, "换成「Tun 模式」", kSlowWindow)) << shown(*s) << log_tail();
    const auto placeholder =
        s->execute("return document.querySelector('[data-testid=chat-input]').placeholder");
    EXPECT_EQ(placeholder ? *placeholder : json(), "请点上面卡片里的一个选项…");
    auto input = s->find("[data-testid=chat-input]");
    ASSERT_TRUE(input && s->type(*input, std::string("切换吧") + "\xEE\x80\x87"));  // Enter
    EXPECT_TRUE(s->wait_for("[data-testid=chat-notice]", "这张确认卡只能点它的按钮来选", kSlowWindow))
        << shown(*s);
    EXPECT_EQ(input_text(*s), "切换吧");
    EXPECT_TRUE(s->find(question)) << shown(*s);
    const std::string card = "[data-role=assistant] [data-testid=tool-card]";
    EXPECT_TRUE(s->find(card + "[data-tool-state=running]")) << shown(*s);

    // Reloaded while the card waits: the turn comes back.
    ASSERT_TRUE(s->command("POST", "/refresh", json::object()));
    ASSERT_TRUE(s->wait_for("[data-testid=console]", "", kSlowWindow)) << shown(*s);
    open_panel(*s);
    ASSERT_TRUE(s->wait_for(question, "换成「Tun 模式」", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(card + "[data-tool-state=running]", "正在切换接管方式", kSlowWindow))
        << shown(*s);
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=assistant]", "先确认一下。", kSlowWindow));

    // The card's own button: declined, the tool's card says so, and the reply after it shows.
    ASSERT_TRUE(click(*s, question + " .btn:nth-child(2)", "取消")) << shown(*s);
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好的，不切换了。", kSlowWindow))
        << shown(*s) << log_tail();
    auto declined = s->wait_for(card + "[data-tool-phase=declined]", "", kSlowWindow);
    ASSERT_TRUE(declined) << shown(*s);
    const std::string said = s->text(*declined);
    EXPECT_NE(said.find("你没有同意：切换接管方式"), std::string::npos) << said;
    EXPECT_NE(said.find("没有改动你的设置"), std::string::npos) << said;
    EXPECT_EQ(said.find("可以再试一次"), std::string::npos) << said;
    ASSERT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow)) << shown(*s);
    EXPECT_EQ(stored_mode(), "system_proxy");
    // Each text once: the reload showed what was stored only once.
    const std::string body = s->text(*s->find("[data-testid=chat-body]"));
    EXPECT_EQ(count_of(body, "先确认一下。"), 1u) << body;

    // The next message goes through; the vendor took every request (the tool's result in its place).
    ASSERT_TRUE(retype(*s, "[data-testid=chat-input]", "谢谢"));
    ASSERT_TRUE(click(*s, "[data-testid=chat-send]"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "不客气。", kSlowWindow)) << shown(*s) << log_tail();
    const auto chat = model->streamed_requests();
    ASSERT_EQ(chat.size(), 3u);
    EXPECT_EQ(chat[0]["max_tokens"], 16384);
    EXPECT_EQ(model->http.request_count(), 3u) << "a request was refused";
    EXPECT_EQ(chat[1].dump().find("切换吧"), std::string::npos);
}

}  // namespace
}  // namespace tolm
