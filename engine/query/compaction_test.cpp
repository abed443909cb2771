// The strategies of the pre-request context check against a scripted summarising provider: automatic
// compaction's breaker, and the reactive compaction and emergency collapse behind their feature gate.
#include "engine/query/compaction.hpp"

#include <gtest/gtest.h>

#include "engine/core/history.hpp"
#include "engine/query/query_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using core::Message;
using test::ScriptedProvider;

// Four long exchanges and a short last question.
std::vector<Message> long_history() {
    // The result has nine messages: four passes each add a question and an answer of a little over
    // 20000 characters, then the short question closes it. The long text gives the size estimate
    // something to measure, and the closing user message is the one the tests look for after a
    // compaction.
    std::vector<Message> h;
    for (int i = 0; i < 4; ++i) {
        h.push_back(Message::user("question " + std::to_string(i) + " " + std::string(20000, 'q')));
        h.push_back(Message::assistant({core::ContentBlock::text("answer " + std::string(20000, 'a'))}));
    }
    h.push_back(Message::user("and now?"));
    return h;
}

// One conversation with its own scripted provider and breaker state. The provider's callback
// captures this object, so a Check must stay where it was built and not be copied or moved. The
// callback reads `answer` only when a request arrives, so a test may set it after construction,
// but must do so before the first request: calling an empty std::function throws.
struct Check {
    std::vector<Message> history = long_history();
    std::atomic<int> calls{0};
    std::function<ScriptedProvider::Script()> answer;
    std::shared_ptr<ScriptedProvider> provider =
        std::make_shared<ScriptedProvider>("scripted", [this](const api::ProviderRequest& request) {
            ++calls;
            last_request = request;
            return answer();
        });
    api::ProviderRequest last_request;
    AutoCompactState state;
    tools::ToolContext ctx;
    std::optional<QueryEventSender> no_events;

    // A window that the history fills to `fill` (0..1).
    ContextCheck at(double fill) {
        // The window is derived from the history, not the other way round: an estimate of 40000
        // tokens at a fill of 0.95 gives a window of 42105. The cast drops the fraction, so the
        // real ratio is never below `fill`. The threshold 0.0 lies outside the accepted range and
        // therefore selects the default of 0.9.
        const auto tokens = estimate_context_tokens(history, std::nullopt);
        return measure_context(static_cast<std::uint32_t>(static_cast<double>(tokens) / fill), tokens, 0.0f,
                               1000);
    }
    bool run(const ContextCheck& check) {
        api::RetryConfig retry;
        // Without retries a failing script isn't asked again for the same request, which keeps the
        // call counts tied to the compaction attempts.
        retry.max_retries = 0;
        // The sinks hold a reference to the optional sender, so the empty one is a member and not
        // a temporary. With no journal and no sender, only the history, the state and the provider
        // calls can be observed here.
        return compact_before_request(history, check, SummaryEndpoint{provider, "m"}, true, state, retry,
                                      CompactionSinks{nullptr, no_events}, 1000, ctx);
    }
};

TEST(CompactionStrategyTest, ThreeFailedAutomaticCompactionsOpenTheBreakerForTheRun) {
    Check c;
    c.answer = [] {
        return ScriptedProvider::Script{
            api::ProviderError::other(core::ProviderId{"scripted"}, "down"), {}, false};
    };
    const auto before = c.history;
    // One measurement serves all four runs, since a failed compaction leaves the history, and so
    // its size, unchanged.
    const auto check = c.at(0.95);
    // Below the trigger a run would return false without trying, and the results that follow would
    // say nothing about the breaker.
    ASSERT_GE(check.tokens, check.trigger);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(c.run(check));
    EXPECT_TRUE(c.state.disabled);
    EXPECT_EQ(c.state.failures, 3u);
    // The count is a snapshot taken after the third failure. The fourth run must leave it alone,
    // which shows that the breaker stops the request itself and doesn't merely ignore its outcome.
    const int calls = c.calls;
    EXPECT_GT(calls, 0);
    EXPECT_FALSE(c.run(check));
    EXPECT_EQ(c.calls.load(), calls);  // no further summary request
    EXPECT_EQ(c.history, before);
}

TEST(CompactionStrategyTest, ReactiveCompactionSummarisesAndCollapseKeepsOnlyTheLastRequest) {
    // The gate has to be set before the first check and stay set through all three blocks. Each
    // block builds its own Check, so neither history nor failure counts carry over.
    tolm::testing::ScopedEnv gate("OSTREL_FEATURE_REACTIVE_COMPACT", "1");
    {
        Check c;
        c.answer = [] {
            return ScriptedProvider::Script{
                std::nullopt, test::provider_answer(test::text_answer("<summary>The gist.</summary>")),
                false};
        };
        EXPECT_FALSE(c.run(c.at(0.5)));  // below the trigger: nothing
        EXPECT_EQ(c.calls.load(), 0);
        // At 0.93 the older part is replaced by a summary from a single request, while the last
        // question survives word for word at the end.
        ASSERT_TRUE(c.run(c.at(0.93)));
        EXPECT_EQ(c.calls.load(), 1);
        EXPECT_LT(c.history.size(), long_history().size());
        EXPECT_NE(c.history.front().get_all_text().find("The gist."), std::string::npos);
        EXPECT_EQ(c.history.back().get_all_text(), "and now?");
    }
    {
        Check c;
        c.answer = [] {
            return ScriptedProvider::Script{
                std::nullopt, test::provider_answer(test::text_answer("Essentials only.")), false};
        };
        // At 0.99 the stronger strategy takes over: nine messages become two, the marked
        // condensation and the last question.
        ASSERT_TRUE(c.run(c.at(0.99)));
        ASSERT_EQ(c.history.size(), 2u);
        EXPECT_EQ(c.history[0].get_all_text(),
                  "[EMERGENCY CONTEXT COLLAPSE — conversation condensed to stay within limits]\n\nEssentials "
                  "only.");
        EXPECT_EQ(c.history[1].get_all_text(), "and now?");
        // The marker must also appear in the request, which tells the collapse prompt from that of
        // an ordinary summary.
        EXPECT_NE(c.last_request.messages.at(0).get_all_text().find("EMERGENCY CONTEXT COLLAPSE"),
                  std::string::npos);
    }
    {
        // A failed collapse keeps the conversation.
        Check c;
        c.answer = [] {
            return ScriptedProvider::Script{
                api::ProviderError::other(core::ProviderId{"scripted"}, "down"), {}, false};
        };
        const auto before = c.history;
        EXPECT_FALSE(c.run(c.at(0.99)));
        EXPECT_EQ(c.history, before);
    }
}

TEST(CompactionStrategyTest, WithCompactionOffTheWarningStillGoesOutAndTheHistoryStays) {
    Check c;
    c.answer = [] {
        return ScriptedProvider::Script{
            std::nullopt, test::provider_answer(test::text_answer("<summary>The gist.</summary>")), false};
    };
    const auto before = c.history;
    // The fill is past the trigger, so only the `false` passed for `compaction_allowed` keeps the
    // history from being compacted.
    const auto check = c.at(0.96);
    ASSERT_GE(check.tokens, check.trigger);
    auto [tx, rx] = query_event_channel();
    std::optional<QueryEventSender> events(std::move(tx));
    api::RetryConfig retry;
    EXPECT_FALSE(compact_before_request(c.history, check, SummaryEndpoint{c.provider, "m"}, false, c.state,
                                        retry, CompactionSinks{nullptr, events}, 1000, c.ctx));
    EXPECT_EQ(c.history, before);
    EXPECT_EQ(c.calls.load(), 0);
    auto warning = rx.try_recv();
    ASSERT_TRUE(warning.ok());
    ASSERT_TRUE(warning->is<QueryEvent::ContextWarning>());
    EXPECT_EQ(warning->get_if<QueryEvent::ContextWarning>()->level, 2);
    // The warning is the sole event: a second receive finds nothing, so no status line or
    // compaction was announced.
    EXPECT_FALSE(rx.try_recv().ok());
}

TEST(CompactionStrategyTest, AFailedSummaryAfterAnOverflowKeepsTheTailWithItsToolCalls) {
    using core::ContentBlock;
    const std::string big(20000, 'b');
    // The call "t1" and its result sit in neighbouring messages, and the large blocks make the
    // keep budget run out between the two. A tail that began at the result would refer to a call
    // the model no longer sees.
    std::vector<Message> history{
        Message::user("start"),
        Message::assistant(
            {ContentBlock::text(big), ContentBlock(ContentBlock::ToolUse{"t1", "Read", {}, std::nullopt})}),
        Message{core::Role::User,
                std::vector<ContentBlock>{
                    ContentBlock(ContentBlock::ToolResult{"t1", core::ToolResultContent(big), std::nullopt})},
                {},
                {},
                {}},
        Message::assistant({ContentBlock::text(big)}),
        Message::user("next"),
    };
    auto provider = std::make_shared<ScriptedProvider>("scripted", [](const api::ProviderRequest&) {
        return ScriptedProvider::Script{
            api::ProviderError::other(core::ProviderId{"scripted"}, "down"), {}, false};
    });
    auto [tx, rx] = query_event_channel();
    std::optional<QueryEventSender> events(std::move(tx));
    api::RetryConfig retry;
    retry.max_retries = 0;
    tools::ToolContext ctx;
    // The result is true although the provider fails, because dropping the older part also shrinks
    // the history and the request is worth sending again.
    ASSERT_TRUE(compact_after_overflow(history, SummaryEndpoint{provider, "m"}, 100000, retry,
                                       CompactionSinks{nullptr, events}, 1000, ctx));
    // The keep budget would start the tail at the tool result: it starts at the call instead.
    ASSERT_EQ(history.size(), 5u);
    EXPECT_TRUE(history[0].get_all_text().starts_with(
        "This session is being continued from a previous conversation that ran out of context. The earlier "
        "portion of the conversation (originally 1 messages, ~"))
        << history[0].get_all_text();
    // The user's own words from the dropped part are still quoted.
    EXPECT_TRUE(history[0].get_all_text().ends_with(
        "could not be summarised and was dropped.\n\n<recent-user-messages>\nThe user's most recent messages "
        "from that portion, verbatim:\n\n---\nstart\n</recent-user-messages>"))
        << history[0].get_all_text();
    // One notice plus the four kept messages makes five, so index 1 is the assistant message that
    // holds the call.
    EXPECT_FALSE(history[1].get_tool_use_blocks().empty());

    std::vector<QueryEvent> seen;
    while (auto e = rx.try_recv())
        seen.push_back(std::move(*e));
    const auto lines = test::outline(seen);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Status:Context window exceeded — compacting and retrying…");
    EXPECT_TRUE(lines[1].starts_with("Status:Context trimmed without summary: ~")) << lines[1];
    EXPECT_EQ(lines[2], "Compacted");
    const auto& record = *seen[2].get_if<QueryEvent::Compacted>()->record;
    EXPECT_EQ(record.trigger, core::CompactionTrigger::Overflow);
    EXPECT_FALSE(record.summarised);
    // Only "start" was replaced, matching the count of 1 in the notice.
    EXPECT_EQ(record.replaced.size(), 1u);
}

}  // namespace
}  // namespace ostrel::query
