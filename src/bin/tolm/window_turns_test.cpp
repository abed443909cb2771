// The assistant's turns in the real window as the user sees them: an answer whose stream fails part-way
// and is retried reads once in its bubble, also after a restart.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

// The texts of the assistant's bubbles, in order.
std::vector<std::string> bubbles(const testing::WebSession& s) {
    auto texts = s.execute(
        "return [...document.querySelectorAll('[data-testid=chat-body] [data-role=assistant]')].map((e) => "
        "e.innerText.trim())");
    std::vector<std::string> out;
    if (texts && texts->is_array())
        for (const auto& t : *texts)
            out.push_back(t.get<std::string>());
    return out;
}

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
        EXPECT_EQ(bubbles(*s), expected) << shown(*s);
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
    EXPECT_EQ(bubbles(*s), expected) << shown(*s);
}

}  // namespace
}  // namespace tolm
