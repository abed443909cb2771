/*
 * Runs the query loop from its first request to its final outcome on two routes: the direct path,
 * where a client talks to a local scripted HTTP server, and the provider route, where the context
 * names a provider held in the config's registry. A typical test scripts the model's replies, lets
 * the loop run until it returns, then compares the outcome, the changed history, the event log and
 * the recorded requests. The log's sender is moved into the loop, so a log follows one run and is
 * read afterwards. Tests of cancellation and permission questions add a second thread that acts
 * while the loop blocks. Environment variables and provider factories belong to the whole process,
 * so tests set them only for their own duration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/history.hpp"
#include "engine/core/memdir.hpp"
#include "engine/core/session_journal.hpp"
#include "engine/core/soft_interrupt_store.hpp"
#include "engine/core/system_prompt.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/query/command_queue.hpp"
#include "engine/query/compact.hpp"
#include "engine/query/goal_test_support.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "engine/query/session_memory.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using namespace std::chrono_literals;
using test::AnswerSpec;
using test::EventLog;
using test::ScriptedProvider;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// Every turn reads the project's memory index under the engine home: the runs of this binary keep theirs in
// a temporary one.
class TemporaryEngineHome : public ::testing::Environment {
  public:
    // The variable is set here rather than in a constructor because the object is built during
    // static initialisation, before main. GoogleTest calls SetUp once, ahead of the first test, so
    // the whole binary sees one home unless a test sets its own.
    void SetUp() override { env_.emplace("OSTREL_HOME", dir_.path().c_str()); }
    void TearDown() override { env_.reset(); }

  private:
    // Declared before env_, so it is destroyed after it: the variable stops pointing at the
    // directory before the directory object goes away.
    tolm::testing::TempDir dir_;
    // Optional because the object exists well before SetUp fills it and outlives TearDown, which
    // empties it.
    std::optional<tolm::testing::ScopedEnv> env_;
};
// GoogleTest takes ownership of the pointer, so nothing here may delete it. The variable exists
// only to make the registration run at namespace scope, before RUN_ALL_TESTS; nothing reads it,
// hence maybe_unused.
[[maybe_unused]] auto* const kEngineHome = ::testing::AddGlobalTestEnvironment(new TemporaryEngineHome);

// Shared base for the tests' settings. The request counts asserted below follow from max_retries:
// 2 retries mean up to 3 requests for one model, as the fallback test spells out. Delays of a few
// milliseconds keep the retrying tests quick. Changing a number here changes what several tests
// expect.
QueryConfig fast_config() {
    QueryConfig q;
    q.model = "test-model";
    q.max_tokens = 1000;
    q.retry.base_delay = 1ms;
    q.retry.max_delay = 5ms;
    q.retry.max_retries = 2;
    return q;
}

// One run on the direct path against `server`, with no tools.
QueryOutcome run_direct(const ScriptedHttpServer& server, std::vector<core::Message>& history, EventLog& log,
                        const QueryConfig& config = fast_config()) {
    // The loop's own retry settings account for the request counts the tests assert, so the client
    // must not add attempts of its own.
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools::ToolContext ctx;
    // Moving the sender out leaves the log readable through all() but unable to follow a second
    // run. Callers therefore make a new EventLog for each call.
    return run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                          tolm::base::CancellationToken());
}

// The caller keeps its own pointer to the provider to script replies and read back requests while
// the registry shares it. The result points to const, so a test that wants another provider builds
// a new registry.
std::shared_ptr<const api::ProviderRegistry> registry_with(std::shared_ptr<ScriptedProvider> provider) {
    auto r = std::make_shared<api::ProviderRegistry>();
    r->register_provider(provider);
    return r;
}

// A configuration that routes every turn to `provider`.
tools::ToolContext route_context(const std::string& provider_id) {
    tools::ToolContext ctx;
    ctx.working_dir = std::filesystem::temp_directory_path();
    // Journals, stored steering, goals and hook payloads in the tests below are matched by this
    // id, so they repeat the same text. Changing it here alone would make those tests look for
    // another session.
    ctx.session_id = "session-1";
    ctx.config.provider = provider_id;
    return ctx;
}

// Requests count from zero in the order the server received them. at() throws when there is no
// request i, which fails the test instead of reading past the end.
std::string request_text(const ScriptedHttpServer& server, std::size_t i) {
    return server.requests().at(i).body;
}

// A conversation with more than the recent tail keeps, below the automatic threshold: 4 turns of 20000
// bytes each.
std::vector<core::Message> long_loop_history() {
    // The loop adds 8 messages with 20000 filler bytes each, about 160000 bytes in all, and the
    // short closing question makes 9 messages. Both compaction tests need this bulk, since a short
    // history would leave nothing older than the recent tail to summarise.
    std::vector<core::Message> h;
    for (int i = 0; i < 4; ++i) {
        h.push_back(core::Message::user("question " + std::to_string(i) + " " + std::string(20000, 'q')));
        h.push_back(
            core::Message::assistant({core::ContentBlock::text("answer " + std::string(20000, 'a'))}));
    }
    // The history ends with a user message, so the run has something to answer both before and
    // after older messages are summarised.
    h.push_back(core::Message::user("and now?"));
    return h;
}

// Sent with status 400. The error type is the general one for a bad request, so only the message
// text tells that the prompt was too long.
const std::string kOverflowBody =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 250000 tokens > 200000 maximum"}})";

// ---- the direct path, against a local SSE server ----

TEST(LoopDirectTest, ToolUseThenEndTurnReportsEveryStepInOrderAndCommitsTheHistory) {
    // Two turns on the direct path. The history grows from 1 to 4 messages: the question, the
    // reply with the call, a user message with the tool's result, and the final answer.
    ScriptedHttpServer server;
    // Atomic because the handler runs while the test's own thread is blocked inside
    // run_query_loop, so the counter is used from another thread.
    std::atomic<int> n{0};
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        // The post-increment yields 0 for the first request only; that one gets the tool call and
        // later ones get the final answer. The other handlers that count with n work alike.
        if (n++ == 0)
            return ScriptedResponse::text(
                200,
                test::anthropic_answer({"let me echo", {{"tu_1", "Echo", {{"text", "hi"}}}}, "tool_use"}),
                "text/event-stream");
        return ScriptedResponse::text(200, test::anthropic_answer({"done", {}, "end_turn"}),
                                      "text/event-stream");
    });
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools.push_back(test::echo_tool());
    tools::ToolContext ctx;
    ctx.working_dir = std::filesystem::temp_directory_path();
    std::vector<core::Message> history{core::Message::user("please echo hi")};
    EventLog log;
    const auto config = fast_config();
    auto outcome = run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                                  tolm::base::CancellationToken());

    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "done");
    // On this path a Turn event follows every committed reply, ahead of the tools it asked for.
    // The results are committed as a user message, which is why Committed:user closes the batch
    // and precedes the second stream.
    EXPECT_EQ(test::outline(log.all()),
              (std::vector<std::string>{"Stream", "Committed:assistant", "Turn:1:tool_use", "ToolStart:Echo",
                                        "ToolEnd:Echo", "Committed:user", "Stream", "Committed:assistant",
                                        "Turn:2:end_turn"}));
    ASSERT_EQ(history.size(), 4u);
    // Index 2 is the message with the results. std::get throws if its content were plain text
    // instead of blocks, so a change of shape fails the test here.
    const auto& results = std::get<std::vector<core::ContentBlock>>(history[2].content);
    const auto* r = results.at(0).get_if<core::ContentBlock::ToolResult>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tool_use_id, "tu_1");
    EXPECT_EQ(r->content.text(), "echo: hi");
    // A success leaves is_error unset rather than false; the optional itself must be empty.
    EXPECT_FALSE(r->is_error.has_value());
    // The second request carried the tool result.
    EXPECT_NE(request_text(server, 1).find("echo: hi"), std::string::npos);
}

TEST(LoopDirectTest, RateLimitedRequestIsRetriedWithARetryEvent) {
    // The first request is refused with 429 and the second answered. The history ends with 2
    // messages, the question and the answer, so the refused attempt leaves no trace there and
    // shows only as a retry event.
    ScriptedHttpServer server;
    std::atomic<int> n{0};
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        if (n++ == 0)
            return ScriptedResponse::json(
                429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
        return ScriptedResponse::text(200, test::anthropic_answer({"fine", {}, "end_turn"}),
                                      "text/event-stream");
    });
    std::vector<core::Message> history{core::Message::user("hello")};
    EventLog log;
    auto outcome = run_direct(server, history, log);
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto events = log.all();
    const auto retry = std::find_if(events.begin(), events.end(),
                                    [](const QueryEvent& e) { return e.is<QueryEvent::RetryScheduled>(); });
    // Must stop the test when no retry event was found, because the next lines dereference the
    // iterator. Attempts count from 1, and the maximum of 2 comes from fast_config.
    ASSERT_NE(retry, events.end());
    EXPECT_EQ(retry->get_if<QueryEvent::RetryScheduled>()->attempt, 1u);
    EXPECT_EQ(retry->get_if<QueryEvent::RetryScheduled>()->max_retries, 2u);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(history.size(), 2u);
}

TEST(LoopDirectTest, StalledStreamIsRetriedThenEndsTheRunWithTheStallText) {
    // The server sends one message_start frame and then falls silent with the response unfinished.
    // With one retry allowed, both attempts stall for the configured second, so the test takes
    // about two seconds and the server sees 2 requests.
    ScriptedHttpServer server;
    ScriptedResponse stalled;
    stalled.content_type = "text/event-stream";
    stalled.pieces = {
        {test::sse_frame(
             "message_start",
             {{"type", "message_start"},
              {"message",
               {{"id", "m"}, {"model", "x"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 0}}}}}}),
         0ms}};
    stalled.stall_after = true;
    server.on("POST", "/v1/messages", stalled);
    std::vector<core::Message> history{core::Message::user("hello")};
    auto config = fast_config();
    // Applies to each attempt by itself. The error text repeats this value as "1s", so the two
    // must change together.
    config.stream_stall_timeout = 1s;
    config.retry.max_retries = 1;
    EventLog log;
    auto outcome = run_direct(server, history, log, config);
    ASSERT_TRUE(outcome.is<QueryOutcome::Error>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::Error>()->error.display(),
              "API error: Stream stalled (model 'test-model'): no data for 1s");
    EXPECT_EQ(server.request_count(), 2u);
    const auto lines = test::outline(log.all());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Retry:1"), 1);
    server.stop();
}

TEST(LoopDirectTest, PromptTooLongIsCompactedAndTheTurnRetried) {
    // The first request is refused as too long, the older messages are replaced by a summary, and
    // the same turn is sent again. The server thus sees 2 requests, while the summary request goes
    // to a separate scripted provider and is counted there.
    ScriptedHttpServer server;
    std::atomic<int> n{0};
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        if (n++ == 0)
            return ScriptedResponse::json(400, kOverflowBody);
        return ScriptedResponse::text(200, test::anthropic_answer({"fits now", {}, "end_turn"}),
                                      "text/event-stream");
    });
    // The summariser of the direct path is the installed Anthropic provider; here a scripted one.
    auto summariser = std::make_shared<ScriptedProvider>("anthropic");
    summariser->push_answer(
        test::text_answer("<analysis>thinking</analysis><summary>The user asked four questions.</summary>"));
    // Starts from the installed set and replaces one entry, so the other providers keep their
    // factories.
    auto factories = api::provider_factories();
    // The lambda holds a shared pointer and hands out the same object at every call, which lets
    // the test read the recorded requests through its own copy.
    factories.anthropic = [summariser](const api::ClientConfig&) { return summariser; };
    const auto previous = api::set_provider_factories(factories);

    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools::ToolContext ctx;
    auto history = long_loop_history();
    // Taken before the run because compaction shrinks the history in place; it is compared with
    // the record's messages_before.
    const auto before = history.size();
    EventLog log;
    auto outcome = run_query_loop(client, history, tools, ctx, fast_config(), nullptr, std::move(log.sender),
                                  tolm::base::CancellationToken());
    // The factories are process-wide, so they are put back before the first ASSERT. A failed
    // ASSERT returns from the test at once and would otherwise leave the scripted summariser
    // installed for the tests that follow.
    api::set_provider_factories(previous);

    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "fits now");
    const auto events = log.all();
    const auto lines = test::outline(events);
    // Gives the position of the first equal line, or lines.size() when there is none. That is why
    // the checks below first require a position under the size: an absent line would otherwise
    // compare as coming last.
    const auto at = [&](const std::string& s) {
        return std::find(lines.begin(), lines.end(), s) - lines.begin();
    };
    ASSERT_LT(at("Status:Context window exceeded — compacting and retrying…"),
              static_cast<long>(lines.size()));
    ASSERT_LT(at("Compacted"), static_cast<long>(lines.size()));
    EXPECT_LT(at("Compacted"), at("Turn:1:end_turn"));
    // Dereferenced below without a check of its own, since the ASSERT on the "Compacted" line has
    // already shown that the event is there.
    const auto compacted = std::find_if(events.begin(), events.end(),
                                        [](const QueryEvent& e) { return e.is<QueryEvent::Compacted>(); });
    const auto& record = *compacted->get_if<QueryEvent::Compacted>()->record;
    // The trigger tells this compaction, forced by the refused request, from one started by the
    // automatic threshold.
    EXPECT_EQ(record.trigger, core::CompactionTrigger::Overflow);
    EXPECT_TRUE(record.summarised);
    EXPECT_EQ(record.messages_before, before);
    // The replaced messages give way to a single summary message, hence the 1. For example, if 9
    // messages shrink to 3, then 2 were kept beside the summary, and 9 - 3 + 1 = 7 were replaced.
    EXPECT_EQ(record.replaced.size(), record.messages_before - record.messages_after + 1);
    // The summary request: one user message with the transcript, no tools.
    const auto summary_requests = summariser->requests();
    ASSERT_EQ(summary_requests.size(), 1u);
    EXPECT_TRUE(summary_requests[0].tools.empty());
    EXPECT_NE(summary_requests[0].messages.at(0).get_all_text().find("<conversation_to_summarize"),
              std::string::npos);
    // The retried request opened with the summary.
    EXPECT_NE(request_text(server, 1).find("<compact-summary>"), std::string::npos);
    // The text inside the summary tags ends up under a "Summary:" heading in the first message, so
    // the history keeps the summary that the retried request was sent with.
    EXPECT_NE(history.front().get_all_text().find("Summary:\nThe user asked four questions."),
              std::string::npos);
}

TEST(LoopDirectTest, CancelDuringABatchEndsTheRunWithCancelledResults) {
    // One reply asks for two calls and the run is cancelled while the first one blocks. Both calls
    // must still get a result, because the API expects every tool call in a reply to be answered
    // in the next message; the history thus stays usable for a later run.
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages",
              ScriptedResponse::text(200,
                                     test::anthropic_answer({"",
                                                             {{"tu_1", "Slow", nlohmann::json::object()},
                                                              {"tu_2", "Echo", {{"text", "x"}}}},
                                                             "tool_use"}),
                                     "text/event-stream"));
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools.push_back(std::make_unique<test::FnTool>("Slow", tools::PermissionLevel::ReadOnly,
                                                   [](const nlohmann::json&, const tools::ToolContext& ctx) {
                                                       // Returns as soon as the token fires. The five
                                                       // minutes are only an upper bound, reached if the
                                                       // cancellation never arrives at the tool.
                                                       ctx.cancel_token.wait_for(std::chrono::minutes(5));
                                                       // This text never reaches the history: both results
                                                       // are expected to carry the cancellation text,
                                                       // though the tool itself reports success.
                                                       return tools::ToolResult::success("slow done");
                                                   }));
    tools.push_back(test::echo_tool());
    tools::ToolContext ctx;
    std::vector<core::Message> history{core::Message::user("go")};
    EventLog log;
    tolm::base::CancellationToken cancel;
    // Uses log and cancel by reference. Both are declared earlier and so outlive the thread, whose
    // destructor joins it on any way out of the test.
    std::jthread canceller([&] {
        log.wait_for([](const QueryEvent& e) { return e.is<QueryEvent::ToolStart>(); }, 30s);
        // ToolStart is sent before the tool's body runs; the pause lets the body reach its wait,
        // so that the cancellation arrives during the call.
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    auto outcome =
        run_query_loop(client, history, tools, ctx, fast_config(), nullptr, std::move(log.sender), cancel);
    canceller.join();
    ASSERT_TRUE(outcome.is<QueryOutcome::Cancelled>());
    // The question, the reply with both calls and the message with their results; no further
    // request follows the cancellation.
    ASSERT_EQ(history.size(), 3u);
    const auto& results = std::get<std::vector<core::ContentBlock>>(history[2].content);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& b : results) {
        const auto* r = b.get_if<core::ContentBlock::ToolResult>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->content.text(), "Tool execution was cancelled by the user before it completed.");
        EXPECT_EQ(r->is_error, true);
    }
    const auto lines = test::outline(log.all());
    // The commit of the cancelled results is the last event, so a listener sees the history
    // complete before the run ends.
    EXPECT_EQ(lines.back(), "Committed:user");
}

TEST(LoopDirectTest, OutputLimitHitsAreContinuedThreeTimesThenEndWithMaxTokens) {
    // Each reply is cut, so the loop asks for more 3 times and then gives up: 1 + 3 = 4 requests.
    // The outcome holds only the last part; the earlier ones remain in the history.
    ScriptedHttpServer server;
    server.on(
        "POST", "/v1/messages",
        ScriptedResponse::text(200, test::anthropic_answer({"part", {}, "max_tokens"}), "text/event-stream"));
    std::vector<core::Message> history{core::Message::user("write a lot")};
    EventLog log;
    auto outcome = run_direct(server, history, log);
    ASSERT_TRUE(outcome.is<QueryOutcome::MaxTokens>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::MaxTokens>()->message.get_all_text(), "part");
    EXPECT_EQ(server.request_count(), 4u);
    const auto lines = test::outline(log.all());
    // Each attempt number appears exactly once, which rules out both a repeated status and a
    // skipped one.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(),
                       "Status:Output token limit hit — continuing (attempt " + std::to_string(i) + "/3)"),
            1);
    // The question, then four cut answers with a continuation request after each of the first three.
    ASSERT_EQ(history.size(), 8u);
    // rfind with position 0 tests for a prefix: it can match only at the start, so the result is 0
    // or npos.
    EXPECT_EQ(history[2].get_all_text().rfind("Output token limit hit. Resume directly", 0), 0u);
    // The last cut answer is kept and no continuation request is put after it, so the history does
    // not end on a user message nobody answered.
    EXPECT_EQ(history.back().role, core::Role::Assistant);
}

TEST(LoopDirectTest, ABudgetOfZeroEndsTheFirstTurnWithoutAddingItsReply) {
    // The reply "costly" is dropped as a whole when the limit ends the turn: the history still has
    // only the question, and no Committed event is sent for a message that is not there.
    ScriptedHttpServer server;
    server.on(
        "POST", "/v1/messages",
        ScriptedResponse::text(200, test::anthropic_answer({"costly", {}, "end_turn"}), "text/event-stream"));
    std::vector<core::Message> history{core::Message::user("hello")};
    auto config = fast_config();
    config.max_budget_usd = 0.0;
    EventLog log;
    auto outcome = run_direct(server, history, log, config);
    ASSERT_TRUE(outcome.is<QueryOutcome::BudgetExceeded>());
    // Exact comparison of doubles works here because the configured 0.0 is expected back
    // unchanged.
    EXPECT_EQ(outcome.get_if<QueryOutcome::BudgetExceeded>()->limit_usd, 0.0);
    EXPECT_EQ(history.size(), 1u);
    const auto lines = test::outline(log.all());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Committed:"); }),
              0);
    // Only the limit is checked to its four decimals. The amount spent depends on pricing, so the
    // comparison stops before it and the whole line is printed on failure.
    EXPECT_TRUE(lines.back().starts_with("Status:Budget limit $0.0000 exceeded (spent $")) << lines.back();
}

TEST(LoopDirectTest, AnOverloadedPrimaryIsRetriedThenSwitchesOnceToTheFallback) {
    // Runs the same overload twice, once with a fallback that answers and once with one that is
    // overloaded too. The second pass shows that the switch cannot repeat.
    for (const bool fallback_works : {true, false}) {
        SCOPED_TRACE(fallback_works);
        ScriptedHttpServer server;
        server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest& request) {
            // The reply is chosen by the model named in the request, not by a counter, so it stays
            // right however many attempts are made.
            const bool fallback = nlohmann::json::parse(request.body).at("model") == "backup-model";
            if (fallback && fallback_works)
                return ScriptedResponse::text(200, test::anthropic_answer({"from backup", {}, "end_turn"}),
                                              "text/event-stream");
            return ScriptedResponse::json(
                529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
        });
        auto client = test::no_retry_client(server.base_url());
        tools::ToolList tools;
        tools::ToolContext ctx;
        std::vector<core::Message> history{core::Message::user("hello")};
        auto config = fast_config();  // two retries
        config.fallback_model = "backup-model";
        EventLog log;
        auto outcome = run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                                      tolm::base::CancellationToken());
        std::vector<std::string> models;
        // Lists the model of every request in order, which shows the retries and the switch at
        // once. With two retries a model gets 3 attempts, so the primary appears 3 times before
        // backup-model is tried.
        for (const auto& r : server.requests())
            models.push_back(nlohmann::json::parse(r.body).at("model"));
        const auto lines = test::outline(log.all());
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Status:Model unavailable — switching to fallback "
                             "(backup-model)"),
                  1);
        if (fallback_works) {
            ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
            EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "from backup");
            EXPECT_EQ(models,
                      (std::vector<std::string>{"test-model", "test-model", "test-model", "backup-model"}));
        } else {
            // The fallback gets its own retries, then the run ends; there is no second switch.
            ASSERT_TRUE(outcome.is<QueryOutcome::Error>());
            EXPECT_EQ(models, (std::vector<std::string>{"test-model", "test-model", "test-model",
                                                        "backup-model", "backup-model", "backup-model"}));
        }
    }
}

TEST(LoopDirectTest, ABatchAnswersInCallOrderAndRefusesUnknownDisallowedAndUnparsedCalls) {
    // Shared by the tools' bodies: each body that finishes takes the next number. Echo must take 1
    // and Wait 2 although Wait was called first, which is possible only if the calls overlap.
    std::atomic<int> finished{0};
    // Each of these plain ints is written inside one tool's body and read after run_query_loop has
    // returned.
    int wait_finished_as = 0;
    int echo_finished_as = 0;
    std::string body = test::anthropic_answer({"",
                                               {{"tu_1", "Wait", nlohmann::json::object()},
                                                {"tu_2", "Echo", {{"text", "two"}}},
                                                {"tu_3", "echo", {{"text", "three"}}},
                                                {"tu_4", "Denied", nlohmann::json::object()},
                                                {"tu_5", "Echo", {{"text", "CUT"}}}},
                                               "tool_use"});
    // The fifth call's input arrives cut off.
    const std::string whole = R"({\"text\":\"CUT\"})";
    // Inside the stream the input is a string within JSON, so its quotes carry backslashes and the
    // search text must too. Once decoded, the fifth input is left as {"text": with neither value
    // nor closing brace. Were the text not found, replace would throw and the test would fail
    // here.
    body.replace(body.find(whole), whole.size(), R"({\"text\":)");
    ScriptedHttpServer server;
    std::atomic<int> n{0};
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        if (n++ == 0)
            return ScriptedResponse::text(200, body, "text/event-stream");
        return ScriptedResponse::text(200, test::anthropic_answer({"done", {}, "end_turn"}),
                                      "text/event-stream");
    });
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    // Wait polls up to 10000 times with 1 ms between, about ten seconds. If the calls ran one
    // after the other, it would give up, finish first and take number 1, and the order checks
    // below would fail instead of the test hanging.
    tools.push_back(std::make_unique<test::FnTool>("Wait", tools::PermissionLevel::ReadOnly,
                                                   [&](const nlohmann::json&, const tools::ToolContext&) {
                                                       // Waits for Echo: the calls run at once.
                                                       for (int i = 0; i < 10000 && finished.load() == 0; ++i)
                                                           std::this_thread::sleep_for(1ms);
                                                       wait_finished_as = ++finished;
                                                       return tools::ToolResult::success("waited");
                                                   }));
    tools.push_back(std::make_unique<test::FnTool>(
        "Echo", tools::PermissionLevel::ReadOnly, [&](const nlohmann::json& in, const tools::ToolContext&) {
            echo_finished_as = ++finished;
            return tools::ToolResult::success("echo: " + in.value("text", std::string()));
        }));
    // Declared read-only like the other tools, so it is the rule added below, not its permission
    // level, that keeps it from running.
    tools.push_back(std::make_unique<test::FnTool>(
        "Denied", tools::PermissionLevel::ReadOnly,
        [](const nlohmann::json&, const tools::ToolContext&) { return tools::ToolResult::success("ran"); }));
    tools::ToolContext ctx;
    ctx.working_dir = std::filesystem::temp_directory_path();
    ctx.permission_manager = std::make_shared<tools::SharedPermissionManager>();
    // The rule acts in two places: it removes the tool from the list sent to the model, and it
    // refuses a call that names the tool all the same, as the scripted reply does with tu_4.
    ctx.permission_manager->manager.lists[0] = {
        core::SerializedPermissionRule{"Denied", std::nullopt, core::SerializedPermissionRule::Action::Deny}};
    std::vector<core::Message> history{core::Message::user("go")};
    EventLog log;
    ASSERT_TRUE(run_query_loop(client, history, tools, ctx, fast_config(), nullptr, std::move(log.sender),
                               tolm::base::CancellationToken())
                    .is<QueryOutcome::EndTurn>());

    // The disallowed tool is not offered.
    std::vector<std::string> offered;
    const auto first_request = nlohmann::json::parse(request_text(server, 0));
    for (const auto& t : first_request.at("tools"))
        offered.push_back(t.at("name"));
    // The offered tools keep the order of the tool list, with the denied one left out.
    EXPECT_EQ(offered, (std::vector<std::string>{"Wait", "Echo"}));
    // Echo ended first, yet every start comes before any end and the ends and results keep the call order.
    EXPECT_EQ(echo_finished_as, 1);
    EXPECT_EQ(wait_finished_as, 2);
    std::vector<std::string> order;
    for (const auto& e : log.all()) {
        if (const auto* s = e.get_if<QueryEvent::ToolStart>())
            order.push_back("start:" + s->tool_use_id);
        if (const auto* s = e.get_if<QueryEvent::ToolEnd>())
            order.push_back("end:" + s->tool_use_id);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"start:tu_1", "start:tu_2", "start:tu_3", "start:tu_4", "start:tu_5",
                                        "end:tu_1", "end:tu_2", "end:tu_3", "end:tu_4", "end:tu_5"}));
    // All five results travel in one user message: the question, the calls, the results and the
    // final answer make 4.
    ASSERT_EQ(history.size(), 4u);
    std::vector<std::pair<std::string, bool>> results;
    for (const auto& b : std::get<std::vector<core::ContentBlock>>(history[2].content)) {
        const auto* r = b.get_if<core::ContentBlock::ToolResult>();
        ASSERT_NE(r, nullptr);
        results.emplace_back(r->tool_use_id + " " + r->content.text(), r->is_error.value_or(false));
    }
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], std::make_pair(std::string("tu_1 waited"), false));
    EXPECT_EQ(results[1], std::make_pair(std::string("tu_2 echo: two"), false));
    // Tool names match exactly, upper and lower case included: "echo" does not find "Echo" and is
    // answered as an unknown tool, with the name as the model wrote it.
    EXPECT_EQ(results[2], std::make_pair(std::string("tu_3 Unknown tool: echo"), true));
    EXPECT_EQ(results[3],
              std::make_pair(
                  std::string("tu_4 Tool 'Denied' is disallowed by the permission rules (disallowed_tools)."),
                  true));
    // The middle of this text is the parser's own message, so only the beginning and the end are
    // compared.
    EXPECT_TRUE(results[4].first.starts_with("tu_5 invalid JSON input for tool Echo: ")) << results[4].first;
    EXPECT_TRUE(results[4].first.ends_with(
        ". The tool was not run; retry the call with complete, valid JSON arguments."));
    EXPECT_TRUE(results[4].second);
    // Indexes follow the order of the push_back calls: 0 is Wait, 1 is Echo, 2 is Denied. The cast
    // relies on the test having put FnTool objects there. Echo ran once, for tu_2; tu_3 had the
    // wrong name and tu_5 a broken input.
    EXPECT_EQ(static_cast<test::FnTool*>(tools[1].get())->calls.load(), 1);  // the cut-off call never ran
    EXPECT_EQ(static_cast<test::FnTool*>(tools[2].get())->calls.load(), 0);
}

TEST(LoopDirectTest, TheRequestsThinkingAndTemperatureFollowTheEffortAndTheSettings) {
    using E = core::EffortLevel;
    // One row of settings with the fields expected in the request. Unset options stay unset in the
    // config, so a row tests just the values it names.
    struct Case {
        const char* name;
        std::optional<E> effort;
        std::optional<std::uint32_t> thinking_budget;
        std::optional<float> temperature;
        std::optional<double> agent_temperature;
        nlohmann::json want_thinking;  // null: none
        nlohmann::json want_temperature;
    };
    // A default json is null, and request.value() below falls back to null when the field is
    // absent. An expected null therefore means that the field was not sent.
    const nlohmann::json none;
    const auto enabled = [](int budget) {
        return nlohmann::json{{"type", "enabled"}, {"budget_tokens", budget}};
    };
    // The rows give the order of precedence. A temperature set in the config beats the agent's,
    // and the agent's beats the one implied by low effort: 0.5, then 0.25, then 0.0. An explicit
    // thinking budget of 777 is sent although low effort alone asks for no thinking.
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt, none, none},
        {"minimal", E::Minimal, std::nullopt, std::nullopt, std::nullopt, enabled(1024), none},
        {"low", E::Low, std::nullopt, std::nullopt, std::nullopt, none, 0.0},
        {"medium", E::Medium, std::nullopt, std::nullopt, std::nullopt, enabled(5000), none},
        {"max", E::Max, std::nullopt, std::nullopt, std::nullopt, enabled(20000), none},
        {"explicit budget", E::Low, 777, std::nullopt, std::nullopt, enabled(777), 0.0},
        {"set temperature", E::Low, std::nullopt, 0.5f, 0.25, none, 0.5},
        {"agent temperature", E::Low, std::nullopt, std::nullopt, 0.25, none, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.on(
            "POST", "/v1/messages",
            ScriptedResponse::text(200, test::anthropic_answer({"ok", {}, "end_turn"}), "text/event-stream"));
        auto client = test::no_retry_client(server.base_url());
        tools::ToolList tools;
        tools::ToolContext ctx;
        auto config = fast_config();
        // With the 1000 of fast_config the budgets 1024, 5000 and 20000 would not fit; 32000 is
        // above the largest of them.
        config.max_tokens = 32000;  // room for each budget, which a request sends only below its limit
        config.effort = c.effort;
        config.thinking_budget = c.thinking_budget;
        config.temperature = c.temperature;
        // The agent is created only for rows that give it a temperature, so the others run without
        // any agent definition.
        if (c.agent_temperature) {
            config.agent = core::AgentDefinition{};
            config.agent->temperature = c.agent_temperature;
        }
        std::vector<core::Message> history{core::Message::user("hi")};
        ASSERT_TRUE(run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                                   tolm::base::CancellationToken())
                        .is<QueryOutcome::EndTurn>());
        const auto request = nlohmann::json::parse(request_text(server, 0));
        EXPECT_EQ(request.value("thinking", nlohmann::json()), c.want_thinking);
        // 0.5 and 0.25 have exact binary forms, so a float setting compares equal to the double in
        // the parsed request; a value like 0.1 would not.
        EXPECT_EQ(request.value("temperature", nlohmann::json()), c.want_temperature);
    }
}

TEST(LoopDirectTest, AnAgentDefinitionSetsTheModelTheTurnLimitAndThePromptsHead) {
    // The server answers every request with another tool call, so the model never ends the run by
    // itself; only a turn limit can. The agent allows 2 turns and the run 50, and 2 requests show
    // which one counts.
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages",
              ScriptedResponse::text(
                  200, test::anthropic_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"}),
                  "text/event-stream"));
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools.push_back(test::echo_tool());
    tools::ToolContext ctx;
    auto config = fast_config();
    config.max_turns = 50;
    config.custom_system_prompt = "Caller's words.";
    config.agent = core::AgentDefinition{};
    config.agent->model = "agent-model";
    config.agent->max_turns = 2;
    config.agent->prompt = "Agent's words.";
    // With this on, reaching the limit would add one more turn without tools for a summary, and
    // the server would see a third request.
    config.degradation_summary_enabled = false;
    std::vector<core::Message> history{core::Message::user("hi")};
    EventLog log;
    ASSERT_TRUE(run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                               tolm::base::CancellationToken())
                    .is<QueryOutcome::EndTurn>());
    ASSERT_EQ(server.request_count(), 2u);  // the agent's limit, not the run's
    const auto request = nlohmann::json::parse(request_text(server, 0));
    EXPECT_EQ(request.at("model"), "agent-model");
    // dump() writes the prompt as JSON, where a line break appears as a backslash and an n; the
    // search text therefore doubles the backslashes. The agent's prompt comes first, then the
    // caller's, with a blank line between.
    EXPECT_NE(request.at("system").dump().find("Agent's words.\\n\\nCaller's words."), std::string::npos);
    const auto lines = test::outline(log.all());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MaxTurns"), 1);
}

// A tool that blocks until its call's token fires.
std::unique_ptr<test::FnTool> slow_tool() {
    return std::make_unique<test::FnTool>("Slow", tools::PermissionLevel::ReadOnly,
                                          [](const nlohmann::json&, const tools::ToolContext& ctx) {
                                              ctx.cancel_token.wait_for(std::chrono::minutes(5));
                                              return tools::ToolResult::success("slow done");
                                          });
}

// ---- the provider route, with a scripted provider ----

struct RouteRun {
    // Its id must equal the one given to route_context and the one registered in the constructor.
    // A test that needs another provider replaces provider, registry and context together, since
    // the registry still holds the first provider.
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("scripted");
    // No server is started for this client. Its part is to fill the loop's parameter; the replies
    // on this route come from the provider, so a request that strayed to the direct path would
    // find no scripted answer.
    api::AnthropicClient client = test::no_retry_client("http://127.0.0.1:9", "");
    tools::ToolList tools;
    tools::ToolContext ctx = route_context("scripted");
    QueryConfig config = fast_config();
    std::vector<core::Message> history{core::Message::user("please")};
    EventLog log;

    // Tests may add settings, tools or history after this and before run(). Echo is tool 0 unless
    // a test inserts another in front of it.
    RouteRun() {
        config.provider_registry = registry_with(provider);
        tools.push_back(test::echo_tool());
    }
    // Moves the log's sender away, so call it once per object; tests that need a second run build
    // a second RouteRun. The token is passed on to the loop, and a caller that keeps its own copy
    // can cancel from another thread.
    QueryOutcome run(tolm::base::CancellationToken cancel = {}) {
        return run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender), cancel);
    }
};

TEST(LoopRouteTest, ToolUseThenEndTurnCommitsTheReplyBeforeItsToolsRun) {
    RouteRun r;
    // Scripted answers are used in the order they were pushed, one per request, so the sequence of
    // pushes is the conversation.
    r.provider->push_answer(
        {"", {{"tu_1", "Echo", {{"text", "route"}}}, {"tu_2", "Echo", {{"text", "two"}}}}, "tool_use"});
    r.provider->push_answer({"all done", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    // The calls run one after the other, each announced just before it runs.
    EXPECT_EQ(test::outline(r.log.all()),
              (std::vector<std::string>{"Status:✳ Actualizing…", "Stream", "Committed:assistant",
                                        "ToolStart:Echo", "ToolEnd:Echo", "ToolStart:Echo", "ToolEnd:Echo",
                                        "Committed:user", "Status:✳ Actualizing…", "Stream",
                                        "Committed:assistant", "Turn:2:end_turn"}));
    // The outline shows tool names only, and both calls are Echo. The ids tell them apart and
    // prove that the first call has ended before the second starts, unlike the direct path, where
    // all starts come first.
    std::vector<std::string> ids;
    for (const auto& e : r.log.all()) {
        if (const auto* s = e.get_if<QueryEvent::ToolStart>())
            ids.push_back("start:" + s->tool_use_id);
        if (const auto* s = e.get_if<QueryEvent::ToolEnd>())
            ids.push_back("end:" + s->tool_use_id + ":" + s->result);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"start:tu_1", "end:tu_1:echo: route", "start:tu_2",
                                             "end:tu_2:echo: two"}));
    // Both results share one user message, so two calls still make 4 messages. The second request
    // was sent with the first 3 of them.
    ASSERT_EQ(r.history.size(), 4u);
    const auto requests = r.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].model, "test-model");
    ASSERT_EQ(requests[0].tools.size(), 1u);
    EXPECT_EQ(requests[1].messages.size(), 3u);
}

TEST(LoopRouteTest, RateLimitThenSuccessSendsARetryEvent) {
    RouteRun r;
    // The first field is the error the call fails with. The last one makes the stream hang and is
    // true only in the stall test.
    r.provider->push(
        {api::ProviderError{core::ProviderId{"scripted"}, api::ProviderError::RateLimited{1ms}}, {}, false});
    r.provider->push_answer({"ok", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto lines = test::outline(r.log.all());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Retry:1"), lines.end());
    EXPECT_EQ(r.provider->requests().size(), 2u);
}

TEST(LoopRouteTest, ContextOverflowLeadsToASummaryRequestAndARetriedTurn) {
    // Three requests go to the same provider, in push order: the refused turn, the summary and the
    // turn sent again. On the direct path the summary goes to a separate provider, but here it
    // takes the next scripted answer, so the pushes must keep this order.
    RouteRun r;
    r.history = long_loop_history();
    tolm::testing::TempDir journal_dir;
    core::SessionMeta meta;
    meta.id = "session-1";
    meta.model = "test-model";
    // The journal has a directory of its own and the same session id as the context.
    r.config.session_journal = core::SessionJournal::create(meta, journal_dir.path(), "session-1");
    r.provider->push(
        {api::ProviderError{core::ProviderId{"scripted"},
                            api::ProviderError::ContextOverflow{"prompt is too long", std::nullopt}},
         {},
         false});
    r.provider->push_answer(test::text_answer("<summary>Four questions so far.</summary>"));
    r.provider->push_answer({"answered", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto requests = r.provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    // Request 1 is the summary: it offers no tools, and its system prompt speaks of conversation
    // summaries.
    EXPECT_TRUE(requests[1].tools.empty());
    ASSERT_TRUE(requests[1].system_prompt.has_value());
    EXPECT_NE(api::system_prompt_text(*requests[1].system_prompt).find("conversation summaries"),
              std::string::npos);
    // The retried turn opens with the summary in place of the older messages.
    EXPECT_NE(requests[2].messages.at(0).get_all_text().find("Four questions so far."), std::string::npos);
    const auto lines = test::outline(r.log.all());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Compacted"), lines.end());

    // The journal holds the steps and the compaction, and replays to the history the run ended with.
    const auto path = r.config.session_journal->journal_path();
    // The path is copied out first because the pointer is empty after this. The reset gives up the
    // config's hold on the journal before the file is read back.
    r.config.session_journal.reset();
    core::ConversationSession replayed;
    int compactions = 0;
    ASSERT_TRUE(core::scan_journal_each(path, [&](std::uint64_t, core::Entry entry) {
                    // Adding the bool counts compaction entries. It must come before apply(),
                    // which moves the entry away.
                    compactions += std::holds_alternative<core::Entry::Compaction>(entry.value);
                    core::apply(replayed, std::move(entry));
                }).ok());
    EXPECT_EQ(compactions, 1);
    // Compares whole messages, not only their text. If the compaction were left out of the
    // journal, or recorded other messages than the loop kept, the replayed session would differ
    // from the history in memory.
    EXPECT_EQ(replayed.messages, r.history);
}

TEST(LoopRouteTest, ARejectedToolSchemaIsLearnedAndTheTurnSentAgainOnce) {
    tolm::testing::TempDir home;
    // Sends what is learned about schemas to a file in the temporary directory, so the test
    // neither reads nor changes the user's own.
    tolm::testing::ScopedEnv quirks("OSTREL_SCHEMA_QUIRKS_PATH", (home.path() / "quirks.json").c_str());
    RouteRun r;
    // The provider, the registry and the context change together; with only one of them replaced,
    // the id in the context would not lead to this provider.
    r.provider = std::make_shared<ScriptedProvider>("copilot");
    r.config.provider_registry = registry_with(r.provider);
    r.ctx = route_context("copilot");
    const api::ProviderError rejected =
        api::ProviderError::other(core::ProviderId{"copilot"}, "Invalid schema: 'uri' is not a valid format");
    r.provider->push({rejected, {}, false});
    r.provider->push_answer({"fine", {}, "end_turn"});
    const auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>())
        << (outcome.is<QueryOutcome::Error>() ? outcome.get_if<QueryOutcome::Error>()->error.display() : "");
    // The rejected request and the one sent again. The file checked next shows that what was
    // learned is stored and not just kept for this run.
    EXPECT_EQ(r.provider->requests().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "quirks.json"));

    // A second rejection in the same stretch is not re-filtered again: it ends the run.
    RouteRun twice;
    twice.provider = std::make_shared<ScriptedProvider>("copilot");
    twice.config.provider_registry = registry_with(twice.provider);
    twice.ctx = route_context("copilot");
    // With ordinary retries off, the second request can only come from the resend after a learned
    // rejection. The second error names another format, ipv6 instead of ipv4, so even a new
    // complaint ends the run once that one resend is spent.
    twice.config.retry.max_retries = 0;
    twice.provider->push({api::ProviderError::other(core::ProviderId{"copilot"},
                                                    "Invalid schema: 'ipv4' is not a valid format"),
                          {},
                          false});
    twice.provider->push({api::ProviderError::other(core::ProviderId{"copilot"},
                                                    "Invalid schema: 'ipv6' is not a valid format"),
                          {},
                          false});
    EXPECT_TRUE(twice.run().is<QueryOutcome::Error>());
    EXPECT_EQ(twice.provider->requests().size(), 2u);
}

TEST(LoopRouteTest, StalledProviderStreamEndsWithTheRouteStallText) {
    RouteRun r;
    r.config.stream_stall_timeout = 1s;
    r.config.retry.max_retries = 1;
    // One stalled reply for the first attempt and one for the single retry. Each waits out the
    // full second before the loop gives up on it.
    for (int i = 0; i < 2; ++i)
        r.provider->push({std::nullopt, {}, true});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::Error>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::Error>()->error.display(),
              "API error: Provider 'scripted' stream stalled (model 'test-model'): no data for 1s");
}

TEST(LoopRouteTest, AModelWithoutVisionReadsImageNotesAndAnEmptyReplyGetsANotice) {
    RouteRun r;
    // One user message with a text and an image block; the remaining fields of the message stay
    // empty.
    r.history = {
        core::Message{core::Role::User,
                      std::vector<core::ContentBlock>{core::ContentBlock::text("what is this?"),
                                                      core::ContentBlock(core::ContentBlock::Image{})},
                      {},
                      {},
                      {}}};
    r.provider->push_answer({"", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto requests = r.provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only the copy sent to the provider has the image replaced by a note. The history keeps the
    // image block, so it is still there if a later run uses a model that can read it.
    const auto sent = requests[0].messages.at(0).content_blocks();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], core::ContentBlock::text("[Image not supported by this model]"));
    EXPECT_EQ(r.history[0].content_blocks().at(1).type(),
              core::ContentBlock(core::ContentBlock::Image{}).type());

    // The same notice must appear in three places: the history, the outcome's message and the
    // stream, so a listener that shows only streamed text also sees that the reply was empty.
    const std::string notice = R"((no response — model ended the turn with stop_reason "end_turn"))";
    ASSERT_EQ(r.history.size(), 2u);
    EXPECT_EQ(r.history[1].get_all_text(), notice);
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), notice);
    // Looks for a text delta whose whole text is the notice, which means that it arrives in one
    // piece rather than split over several.
    bool streamed = false;
    for (const auto& e : r.log.all())
        if (const auto* s = e.get_if<QueryEvent::Stream>())
            if (const auto* d = std::get_if<api::anthropic::ContentBlockDelta>(&s->event))
                if (const auto* t = std::get_if<api::anthropic::TextDelta>(&d->delta))
                    streamed = streamed || t->text == notice;
    EXPECT_TRUE(streamed);
}

// A reply cut at its output limit ends the run as cut, with whatever of the answer came and without a
// continuation. Of an empty one (its reasoning used up the limit) nothing of the loop's own words is streamed
// or committed, for its caller to say it in its own; the model reads in its history that it gave no answer.
TEST(LoopRouteTest, AReplyCutAtItsOutputLimitEndsTheRunAsCut) {
    // The same run with an empty and a partial reply. Both end after 1 request, unlike the direct
    // path, where a cut answer is continued up to 3 times.
    for (const std::string text : {"", "half an ans"}) {
        SCOPED_TRACE(text);
        RouteRun r;
        r.provider->push_answer({text, {}, "max_tokens"});
        auto outcome = r.run();
        ASSERT_TRUE(outcome.is<QueryOutcome::MaxTokens>());
        EXPECT_EQ(outcome.get_if<QueryOutcome::MaxTokens>()->message.get_all_text(), text);
        EXPECT_EQ(r.provider->requests().size(), 1u);
        std::string streamed;
        std::vector<std::string> committed;
        for (const auto& e : r.log.all()) {
            if (const auto* s = e.get_if<QueryEvent::Stream>())
                if (const auto* d = std::get_if<api::anthropic::ContentBlockDelta>(&s->event))
                    if (const auto* t = std::get_if<api::anthropic::TextDelta>(&d->delta))
                        streamed += t->text;
            if (const auto* c = e.get_if<QueryEvent::MessageCommitted>())
                committed.push_back(c->message.get_all_text());
        }
        EXPECT_EQ(streamed, text);
        // Exactly one commit, with the text as the provider gave it. For the empty reply that is
        // one event with an empty text, not the absence of an event.
        EXPECT_EQ(committed, std::vector<std::string>{text});
        ASSERT_EQ(r.history.size(), 2u);
        // Here the two differ for an empty reply: the outcome and the event stay empty, while the
        // history gets the notice naming max_tokens. A partial reply is stored unchanged.
        EXPECT_EQ(
            r.history[1].get_all_text(),
            text.empty() ? R"((no response — model ended the turn with stop_reason "max_tokens"))" : text);
    }
}

TEST(LoopRouteTest, AProviderWithoutCredentialsEndsTheRunWithItsHint) {
    // The null removes the variable for this test, so a key in the environment of whoever runs it
    // cannot turn the expected error into a request.
    tolm::testing::ScopedEnv no_key("XAI_API_KEY", nullptr);
    RouteRun r;
    r.ctx = route_context("xai");
    // An empty registry, so the provider cannot come from there either and the run ends before any
    // reply; the history keeps its one message.
    r.config.provider_registry = std::make_shared<api::ProviderRegistry>();
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::Error>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::Error>()->error.display(),
              "API error: No API key for provider 'xai' (model 'test-model'). Set XAI_API_KEY.");
    EXPECT_EQ(r.history.size(), 1u);
}

TEST(LoopRouteTest, CancelDuringACallEndsItAndTheCallsAfterIt) {
    RouteRun r;
    // Put in front, so Slow is tool 0 and Echo tool 1, which the check on the call count at the
    // end relies on.
    r.tools.insert(r.tools.begin(), slow_tool());
    r.provider->push_answer(
        {"", {{"tu_1", "Slow", nlohmann::json::object()}, {"tu_2", "Echo", {{"text", "x"}}}}, "tool_use"});
    tolm::base::CancellationToken cancel;
    std::jthread canceller([&] {
        r.log.wait_for([](const QueryEvent& e) { return e.is<QueryEvent::ToolStart>(); }, 30s);
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    auto outcome = r.run(cancel);
    canceller.join();
    ASSERT_TRUE(outcome.is<QueryOutcome::Cancelled>());
    ASSERT_EQ(r.history.size(), 3u);
    for (const auto& b : std::get<std::vector<core::ContentBlock>>(r.history[2].content))
        EXPECT_EQ(b.get_if<core::ContentBlock::ToolResult>()->content.text(),
                  "Tool execution was cancelled by the user before it completed.");
    // The calls run in turn on this route, so the second had not begun when the cancellation came.
    // It must not start afterwards, yet it still gets a cancelled result.
    EXPECT_EQ(static_cast<test::FnTool*>(r.tools[1].get())->calls.load(), 0);
}

// ---- hooks, as real scripts ----

struct HookScripts {
    // Holds the scripts for as long as the object lives. It must outlive the run, because the
    // hooks keep only the path of the script.
    tolm::testing::TempDir home;
    std::filesystem::path write(const std::string& name, const std::string& body) {
        const auto path = home.path() / name;
        // The stream is a temporary and closes at the end of this statement, so the whole script
        // is on disk before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // A new file has no execute permission, and the hook's command is the script's path
        // itself, so the script could not start without this.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
};

// Appends to the event's list, so one context can carry hooks for several events. Call it before
// the run, while the context is still being set up. No matcher is given, so the hook is not tied
// to one tool name.
void add_hook(tools::ToolContext& ctx, core::HookEvent event, const std::string& command) {
    ctx.config.hooks[event].push_back(core::HookMatcher{
        std::nullopt, {core::HookCommand{core::HookType::Command, command, 10, std::nullopt}}});
}

// Answers every question with a fixed decision, counting them.
class FixedHandler final : public core::PermissionHandler {
  public:
    explicit FixedHandler(core::PermissionDecision d) : decision_(std::move(d)) {}
    // Does not raise the counter: asked counts only the questions that arrive through
    // request_permission.
    core::PermissionDecision check_permission(core::PermissionRequest) override { return decision_; }
    core::PermissionDecision request_permission(core::PermissionRequest) override {
        ++asked;
        return decision_;
    }
    std::atomic<int> asked{0};

  private:
    core::PermissionDecision decision_;
};

// The user in a test: waits up to 30 s for the first question in `store`, records its request and answers it.
std::jthread answer_first_question(std::shared_ptr<tools::PendingPermissionStore> store,
                                   core::PermissionDecision decision, core::PermissionRequest& seen) {
    // The thread writes seen by reference, so the caller must keep it alive and read it only after
    // joining. If no question comes within 3000 polls of 10 ms, the thread ends and seen keeps its
    // default, which the caller's checks on the request then report.
    return std::jthread([store = std::move(store), decision = std::move(decision), &seen] {
        for (int i = 0; i < 3000; ++i) {
            {
                // Held only inside the inner block. The sleep comes after it is released;
                // otherwise the loop could hardly get the lock to put its question in.
                std::lock_guard lock(store->mu);
                if (!store->queue.empty()) {
                    // The question leaves the queue before it is answered, and its request is
                    // copied before the reply is sent, so the run goes on only once everything has
                    // been recorded.
                    auto q = std::move(store->queue.front());
                    store->queue.pop_front();
                    seen = q.request;
                    q.reply.send(decision);
                    return;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    });
}

TEST(LoopHooksTest, PreToolUseDenyBlocksTheCallWithTheHooksReason) {
    HookScripts scripts;
    RouteRun r;
    // The script first reads its input to the end, so the payload is taken in before it answers,
    // and then gives its decision as JSON on standard output.
    add_hook(
        r.ctx, core::HookEvent::PreToolUse,
        scripts
            .write("deny.sh", "cat >/dev/null\necho '{\"decision\":\"deny\",\"reason\":\"no echo today\"}'\n")
            .string());
    r.provider->push_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"});
    r.provider->push_answer({"ok", {}, "end_turn"});
    // Borrowed from the tool list, which owns it; valid as long as r is.
    auto* echo = static_cast<test::FnTool*>(r.tools[0].get());
    ASSERT_TRUE(r.run().is<QueryOutcome::EndTurn>());
    // The denial stops the call but not the run: the model reads the reason as the call's result
    // and gives its second scripted answer.
    EXPECT_EQ(echo->calls.load(), 0);
    const auto& results = std::get<std::vector<core::ContentBlock>>(r.history[2].content);
    EXPECT_EQ(results[0].get_if<core::ContentBlock::ToolResult>()->content.text(),
              "Blocked by PreToolUse hook: no echo today");
}

TEST(LoopHooksTest, PreToolUseAskPutsTheQuestionToTheUserWhoAllowsIt) {
    HookScripts scripts;
    RouteRun r;
    add_hook(
        r.ctx, core::HookEvent::PreToolUse,
        scripts.write("ask.sh", "cat >/dev/null\necho '{\"decision\":\"ask\",\"reason\":\"double-check\"}'\n")
            .string());
    // The application's handler would allow; the hook's ask still goes to the user.
    r.ctx.permission_handler = std::make_shared<FixedHandler>(core::PermissionDecision::allow());
    r.ctx.pending_permissions = std::make_shared<tools::PendingPermissionStore>();
    r.provider->push_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"});
    r.provider->push_answer({"ok", {}, "end_turn"});
    core::PermissionRequest asked;
    // Must be running before the loop starts, because run() blocks until the question is answered.
    std::jthread user =
        answer_first_question(r.ctx.pending_permissions, core::PermissionDecision::allow(), asked);
    auto* echo = static_cast<test::FnTool*>(r.tools[0].get());
    ASSERT_TRUE(r.run().is<QueryOutcome::EndTurn>());
    // Joined before asked is read, since the thread writes it.
    user.join();
    EXPECT_EQ(asked.tool_name, "Echo");
    EXPECT_EQ(echo->calls.load(), 1);
}

TEST(LoopHooksTest, StopHookKeepsTheRunGoingUntilItSeesStopHookActive) {
    HookScripts scripts;
    RouteRun r;
    const auto payloads = scripts.home.path() / "stop-payloads";
    // The script appends its payload to a file. When stop_hook_active is true it exits with 0 and
    // lets the run end; otherwise it writes its reason to standard error and exits with 2, which
    // blocks the stop. Without that flag it would block every answer.
    add_hook(r.ctx, core::HookEvent::Stop,
             scripts
                 .write("stop.sh",
                        "p=$(cat)\necho \"$p\" >> '" + payloads.string() +
                            "'\ncase \"$p\" in *'\"stop_hook_active\":true'*) exit 0;; esac\necho 'tests "
                            "still fail' >&2\nexit 2\n")
                 .string());
    r.provider->push_answer({"first try", {}, "end_turn"});
    r.provider->push_answer({"second try", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "second try");
    // The question, the first answer, the hook's feedback as a user message and the second answer.
    // The outcome carries the second, since the first did not end the run.
    ASSERT_EQ(r.history.size(), 4u);
    EXPECT_EQ(r.history[2].get_all_text(), "Stop hook feedback: tests still fail");
    const auto lines = test::outline(r.log.all());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Status:Stop hook blocked stopping: tests still fail"),
              lines.end());
    // The script writes one payload per line, so the first line belongs to the blocked stop and
    // the second to the one let through.
    std::ifstream in(payloads);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first.rfind(R"({"session_id":"session-1","cwd":)", 0), 0u);
    EXPECT_NE(
        first.find(
            R"("hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"first try")"),
        std::string::npos);
    EXPECT_NE(second.find(R"("stop_hook_active":true)"), std::string::npos);
}

TEST(LoopHooksTest, PostToolUseAndPostModelTurnAddToTheResultsOrStopTheTurn) {
    HookScripts scripts;
    {
        RouteRun r;
        // The tool has already run when this hook answers, so its denial cannot undo the call. The
        // reason is added to the result as feedback, and the result is not marked as an error.
        add_hook(
            r.ctx, core::HookEvent::PostToolUse,
            scripts
                .write(
                    "post-tool.sh",
                    "cat >/dev/null\necho "
                    "'{\"decision\":\"deny\",\"reason\":\"too loud\",\"additionalContext\":\"quieter\"}'\n")
                .string());
        add_hook(
            r.ctx, core::HookEvent::PostModelTurn,
            scripts
                .write("post-turn.sh", "cat >/dev/null\necho '{\"additionalContext\":\"mind the tests\"}'\n")
                .string());
        r.provider->push_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"});
        r.provider->push_answer({"ok", {}, "end_turn"});
        ASSERT_TRUE(r.run().is<QueryOutcome::EndTurn>());
        ASSERT_EQ(r.history.size(), 4u);
        // The message holds the tool's result and then a separate text block with the context from
        // the PostModelTurn hook; a hook on the tool changes the result itself instead.
        const auto& blocks = std::get<std::vector<core::ContentBlock>>(r.history[2].content);
        ASSERT_EQ(blocks.size(), 2u);
        const auto* result = blocks[0].get_if<core::ContentBlock::ToolResult>();
        ASSERT_NE(result, nullptr);
        // Feedback first, then the context; the call stays a success.
        EXPECT_EQ(result->content.text(),
                  "echo: x\n\nPostToolUse hook feedback: too loud\n\nPostToolUse hook context:\nquieter");
        EXPECT_FALSE(result->is_error.has_value());
        EXPECT_EQ(blocks[1], core::ContentBlock::text("PostModelTurn hook context:\nmind the tests"));
    }
    {
        // A denial stops the run before the reply's calls run; each call gets the rejection.
        RouteRun r;
        // The script gives no reason, so the fixed text "blocked by hook" takes its place in the
        // results and in the status line.
        add_hook(r.ctx, core::HookEvent::PostModelTurn,
                 scripts.write("stop-turn.sh", "cat >/dev/null\necho '{\"decision\":\"deny\"}'\n").string());
        r.provider->push_answer(
            {"", {{"tu_1", "Echo", {{"text", "a"}}}, {"tu_2", "Echo", {{"text", "b"}}}}, "tool_use"});
        auto outcome = r.run();
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
        EXPECT_EQ(static_cast<test::FnTool*>(r.tools[0].get())->calls.load(), 0);
        EXPECT_EQ(r.provider->requests().size(), 1u);
        // The question, the reply and the rejections. Though no tool ran and no second request was
        // made, both calls are answered, and the outcome is still EndTurn.
        ASSERT_EQ(r.history.size(), 3u);
        const auto& blocks = std::get<std::vector<core::ContentBlock>>(r.history[2].content);
        ASSERT_EQ(blocks.size(), 2u);
        for (const auto& b : blocks) {
            const auto* result = b.get_if<core::ContentBlock::ToolResult>();
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->content.text(), "Blocked by PostModelTurn hook: blocked by hook");
            EXPECT_EQ(result->is_error, true);
        }
        const auto lines = test::outline(r.log.all());
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Status:PostModelTurn hook stopped the turn: blocked by hook"),
                  lines.end());
    }
}

TEST(LoopPermissionsTest, AUserDenialRefusesTheRestOfTheReplyButNotTheNextReply) {
    RouteRun r;
    // Placed first, so Writer is tool 0 and Echo tool 1. Its level is Write, which makes the loop
    // consult the permission handler.
    r.tools.insert(r.tools.begin(),
                   std::make_unique<test::FnTool>("Writer", tools::PermissionLevel::Write,
                                                  [](const nlohmann::json&, const tools::ToolContext&) {
                                                      return tools::ToolResult::success("wrote");
                                                  }));
    // The handler itself decides nothing: its answer "ask" passes the question on to the pending
    // store, where the second thread replies for the user.
    r.ctx.permission_handler = std::make_shared<FixedHandler>(core::PermissionDecision::ask("write?"));
    r.ctx.pending_permissions = std::make_shared<tools::PendingPermissionStore>();
    // The first reply holds a call the user denies and a read-only call after it; the second reply
    // has another read-only call. The second thread answers a single question, so Echo in the
    // second reply must run without asking.
    r.provider->push_answer(
        {"", {{"tu_1", "Writer", {{"file", "a"}}}, {"tu_2", "Echo", {{"text", "x"}}}}, "tool_use"});
    r.provider->push_answer({"", {{"tu_3", "Echo", {{"text", "y"}}}}, "tool_use"});
    r.provider->push_answer({"ok", {}, "end_turn"});
    core::PermissionRequest asked;
    std::jthread user =
        answer_first_question(r.ctx.pending_permissions, core::PermissionDecision::deny(), asked);
    ASSERT_TRUE(r.run().is<QueryOutcome::EndTurn>());
    user.join();
    EXPECT_EQ(asked.description, R"(Run tool 'Writer' with input: {"file":"a"})");
    EXPECT_EQ(static_cast<test::FnTool*>(r.tools[0].get())->calls.load(), 0);
    ASSERT_EQ(r.history.size(), 6u);
    // Dereferences the result of get_if directly, so it may be used only on messages made up of
    // tool results.
    const auto texts = [](const core::Message& m) {
        std::vector<std::string> out;
        for (const auto& b : std::get<std::vector<core::ContentBlock>>(m.content))
            out.push_back(b.get_if<core::ContentBlock::ToolResult>()->content.text());
        return out;
    };
    // Echo is refused here although nobody asked about it: the denial covers the calls that follow
    // it in the same reply. In the next reply the same tool runs and returns "echo: y".
    EXPECT_EQ(texts(r.history[2]), (std::vector<std::string>{"Permission denied: Permission denied by user",
                                                             std::string(tools::kBatchRefusal)}));
    EXPECT_EQ(texts(r.history[4]), (std::vector<std::string>{"echo: y"}));
    const auto lines = test::outline(r.log.all());
    // Both calls of the first reply are reported, the refused one included.
    ASSERT_GE(lines.size(), 8u);
    // The first three lines are the status, the stream and the committed reply. The range from 3
    // up to but not including 8 takes the five that follow, which is why at least 8 lines are
    // required first.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 8),
              (std::vector<std::string>{"ToolStart:Writer", "ToolEnd:Writer:error", "ToolStart:Echo",
                                        "ToolEnd:Echo:error", "Committed:user"}));
}

// ---- limits ----

TEST(LoopLimitsTest, TurnLimitTakesOneToolLessSummaryTurnThenEnds) {
    RouteRun r;
    // The first turn uses up the limit with a tool call. Then one more request goes out without
    // tools, so the model can only sum up, and its text ends the run.
    r.config.max_turns = 1;
    r.provider->push_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"});
    r.provider->push_answer({"summary of work", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto requests = r.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].tools.empty());
    const auto lines = test::outline(r.log.all());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MaxTurns"), 1);

    RouteRun off;
    off.config.max_turns = 1;
    // With the summary off there is no second request: the run ends after its one turn, and the
    // outcome's usage is a default one instead of the count of a reply.
    off.config.degradation_summary_enabled = false;
    off.provider->push_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"});
    auto ended = off.run();
    ASSERT_TRUE(ended.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(ended.get_if<QueryOutcome::EndTurn>()->usage, core::UsageInfo{});
    EXPECT_EQ(off.provider->requests().size(), 1u);
}

TEST(LoopLimitsTest, PendingMessagesAreAddedInOrderAndTheListIsEmptied) {
    RouteRun r;
    auto pending = std::make_shared<PendingMessages>();
    pending->push("one");
    pending->push("two");
    r.provider->push_answer({"ok", {}, "end_turn"});
    // Calls the loop directly because RouteRun::run does not take pending messages.
    ASSERT_TRUE(run_query_loop(r.client, r.history, r.tools, r.ctx, r.config, nullptr,
                               std::move(r.log.sender), tolm::base::CancellationToken(), pending)
                    .is<QueryOutcome::EndTurn>());
    // The two messages stand after the question and before the answer, in the order they were
    // pushed. Draining the list again gives nothing, so they cannot be added twice.
    ASSERT_EQ(r.history.size(), 4u);
    EXPECT_EQ(r.history[1].get_all_text(), "one");
    EXPECT_EQ(r.history[2].get_all_text(), "two");
    EXPECT_TRUE(pending->drain().empty());
}

TEST(LoopLimitsTest, NoEventSenderRunsTheSameWithoutEvents) {
    RouteRun r;
    r.provider->push_answer({"", {{"tu_1", "Echo", {{"text", "x"}}}}, "tool_use"});
    r.provider->push_answer({"ok", {}, "end_turn"});
    // The sender is empty here, and the history still ends with the same 4 messages that a run
    // with events gives.
    auto outcome = run_query_loop(r.client, r.history, r.tools, r.ctx, r.config, nullptr, std::nullopt,
                                  tolm::base::CancellationToken());
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(r.history.size(), 4u);
}

// ---- steering, goals, workspace snapshots, memory consolidation ----

TEST(LoopSteeringTest, PersistedSteeringIsJournalledIntoTheHistoryBeforeTheRequest) {
    tolm::testing::TempDir home;
    // Declared after home, so the variable is given up before the directory is. For this test it
    // replaces the home set for the whole binary.
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    // Stored before the run under the context's session id, as if it had been left over from
    // earlier; the loop has to find it by that id.
    ASSERT_TRUE(core::merge_in(home.path(), "session-1", {{"steer-1", "turn right", 0, 2}}).ok());
    RouteRun r;
    r.config.command_queue = std::make_shared<CommandQueue>();
    core::SessionMeta meta;
    meta.id = "session-1";
    meta.model = "test-model";
    r.config.session_journal = core::SessionJournal::create(meta, home.path() / "sessions", "session-1");
    r.provider->push_answer({"turning", {}, "end_turn"});
    ASSERT_TRUE(r.run().is<QueryOutcome::EndTurn>());

    const auto lines = test::outline(r.log.all());
    EXPECT_EQ(lines.front(), "Injected:turn right");
    const auto requests = r.provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The message is already the last one in the first request, so it was taken in before the turn
    // and not after it.
    EXPECT_EQ(requests[0].messages.back().get_all_text(), "turn right");
    // The stored id becomes the message's uuid, so the two can be matched. The next check shows
    // that the store has been emptied, and another run would not add the message again.
    EXPECT_EQ(r.history.at(1).uuid, "steer-1");
    EXPECT_TRUE(core::read_in(home.path(), "session-1").value().empty());
}

TEST(LoopSteeringTest, GoalModeContinuesWithTheFullTurnLimitUntilTheRunawayGuard) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    // The goal starts with 198 turns counted. The two continuations after the first and second
    // answer bring it to 200, where the guard pauses the goal once the third answer is in. That
    // makes 3 requests and 2 "continuing" lines.
    test::insert_goal(home.path() / "goals.sqlite", "session-1", "active", 198, std::nullopt);
    RouteRun r;
    r.config.max_turns = 1;  // every continuation starts again at turn 1
    r.config.continuation_mode = ContinuationMode::Goal;
    for (const char* text : {"step one", "step two", "step three"})
        r.provider->push_answer({text, {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "step three");

    const auto lines = test::outline(r.log.all());
    const std::string continuing = "Status:Goal: continuing autonomously… (use /goal pause to stop)";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), continuing), 2);
    // The run takes three turns under a limit of 1 without reaching it, as each continuation
    // starts its own count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MaxTurns"), 0);
    EXPECT_EQ(lines.back(),
              "Status:Goal paused after 200 turns (runaway guard). Use /goal resume to continue.");
    const auto requests = r.provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_TRUE(requests[0].system_prompt);
    EXPECT_NE(api::system_prompt_text(*requests[0].system_prompt).find("## Active Goal"), std::string::npos);
    // The words "ship it" are not set in this test, so they come from the goal the helper stored.
    // The continuation repeats them in the last message, while the system prompt already names the
    // goal in the first request.
    EXPECT_NE(requests[1].messages.back().get_all_text().find("ship it"), std::string::npos);
}

TEST(LoopSteeringTest, AutoCommitsAttachTheFilesTheRunChangedToTheAnswer) {
    tolm::testing::TempDir data;
    tolm::testing::ScopedEnv env("XDG_DATA_HOME", data.path().c_str());
    tolm::testing::TempDir work;
    tolm::base::ProcessOptions git;
    // Gives the search path explicitly so that git can be found by name.
    git.search_path = tolm::base::search_path_from_env();
    ASSERT_TRUE(tolm::base::run("git", {"init", "-q", work.path().string()}, git).ok());
    // Exists before the run and is not touched by it. It must not appear in the patch, which lists
    // changes and not the contents of the directory.
    ASSERT_TRUE(tolm::base::write_file_atomic(work.path() / "kept.txt", "old").ok());
    RouteRun r;
    r.ctx.working_dir = work.path();
    r.ctx.config.auto_commits = true;
    // Declared read-only although it writes a file. The change is still reported, so finding
    // changed files does not depend on the tool's declared level.
    r.tools.push_back(std::make_unique<test::FnTool>(
        "Write", tools::PermissionLevel::ReadOnly, [&](const nlohmann::json&, const tools::ToolContext& ctx) {
            EXPECT_TRUE(tolm::base::write_file_atomic(ctx.working_dir / "made.txt", "new").ok());
            return tools::ToolResult::success("written");
        }));
    r.provider->push_answer({"", {{"tu_1", "Write", nlohmann::json::object()}}, "tool_use"});
    r.provider->push_answer({"made it", {}, "end_turn"});
    auto outcome = r.run();
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    const auto& patch = outcome.get_if<QueryOutcome::EndTurn>()->message.snapshot_patch;
    ASSERT_TRUE(patch);
    // The path is absolute, and made.txt is the only entry. The answer in the history carries the
    // same patch as the outcome.
    EXPECT_EQ(patch->files, (std::vector<std::string>{(work.path() / "made.txt").string()}));
    EXPECT_EQ(r.history.back().snapshot_patch, patch);
}

// The enabled path runs the real sub-agent tool (agent_tool_test.cpp); here the switch alone.
TEST(LoopSteeringTest, TheSettingTurnsConsolidationOffWhateverItsGatesSay) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    // Five conversation files are put in place so that there is past activity to consolidate; with
    // the setting on, none of it may lead to any work.
    ASSERT_TRUE(tolm::base::ensure_dir(home.path() / "conversations").ok());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tolm::base::write_file_atomic(
                        home.path() / "conversations" / (std::to_string(i) + ".jsonl"), "{}")
                        .ok());
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        return ScriptedResponse::text(200, test::anthropic_answer({"done", {}, "end_turn"}),
                                      "text/event-stream");
    });
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools::ToolContext ctx;
    ctx.working_dir = home.path();
    auto config = fast_config();
    config.memory_consolidation_disabled = true;
    std::vector<core::Message> history{core::Message::user("hello")};
    ASSERT_TRUE(run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                               tolm::base::CancellationToken())
                    .is<QueryOutcome::EndTurn>());
    // Work in the background would start after the loop has returned, so the test waits a moment
    // before checking that nothing happened. The single request is the answer itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "memory"));
    EXPECT_EQ(server.request_count(), 1u);
}

// ---- session memory ----

TEST(LoopMemoryTest, AnAnswerStartsAnExtractionAndEveryRequestCarriesTheMemoryIndex) {
    struct Case {
        const char* name;
        bool extraction_enabled;
        bool subagent;
        // Null leaves the variable unset, which is the normal state.
        const char* disable_auto_memory;
        bool extracts;
        bool memory_section;
    };
    // Only the first row extracts. A sub-agent and a disabled extraction still read the memory
    // index; the variable turns off reading and extracting together.
    const Case cases[] = {
        {"on", true, false, nullptr, true, true},
        {"sub-agent", true, true, nullptr, false, true},
        {"extraction off", false, false, nullptr, false, true},
        {"automatic memory off", true, false, "1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolm::testing::TempDir home;
        tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
        tolm::testing::ScopedEnv disable("OSTREL_DISABLE_AUTO_MEMORY", c.disable_auto_memory);
        tolm::testing::TempDir project;
        // The store lies under the engine home, so the variable has to be set first. The index is
        // written before the run, because the prompt is built from it.
        const auto memory_dir = core::memdir::memory_store_dir(project.path());
        ASSERT_TRUE(
            tolm::base::write_file_atomic(memory_dir / "MEMORY.md", "- [x](auto/0-x.md) — old fact\n").ok());

        ScriptedHttpServer server;
        server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest& request) {
            // Both kinds of request go to the same address, so the extraction is recognised by
            // words in its prompt. It gets one plain JSON body, while the conversation gets an
            // event stream.
            if (request.body.find("memory extraction assistant") != std::string::npos)
                return ScriptedResponse::json(
                    200, R"({"id":"m","type":"message","role":"assistant","model":"test-model","content":)"
                         R"([{"type":"text","text":"MEMORY: decision | 9 | Keep the cache in sqlite"}],)"
                         R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
            return ScriptedResponse::text(200, test::anthropic_answer({"done", {}, "end_turn"}),
                                          "text/event-stream");
        });
        auto client = test::no_retry_client(server.base_url());
        tools::ToolList tools;
        tools::ToolContext ctx;
        ctx.working_dir = project.path();
        ctx.session_id = "s1";
        ctx.config.memory_extraction_enabled = c.extraction_enabled;
        auto config = fast_config();
        config.is_subagent = c.subagent;
        auto history = test::numbered_messages(19);  // the answer makes 20
        ASSERT_TRUE(run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                                   tolm::base::CancellationToken())
                        .is<QueryOutcome::EndTurn>());
        // The extraction goes on in the background after the loop returns. Without this wait the
        // request count and the topic file would depend on timing, and the temporary home could
        // vanish underneath it.
        session_memory::wait_for_pending_extractions();

        const std::string first = request_text(server, 0);
        // The raw string holds a backslash and an n on purpose: the search runs over the request
        // body as sent, where JSON writes line breaks that way.
        EXPECT_EQ(first.find(
                      R"(<memory>\n## Memory Index (MEMORY.md)\n- [x](auto/0-x.md) — old fact\n</memory>)") !=
                      std::string::npos,
                  c.memory_section);
        EXPECT_EQ(server.request_count(), c.extracts ? 2u : 1u);
        // The name is made from the scripted line: the category decision, two hyphens, then the
        // text in lower case with hyphens for spaces, so "Keep the cache in sqlite" becomes
        // keep-the-cache-in-sqlite.
        const auto topic = memory_dir / "auto" / "0-decision--keep-the-cache-in-sqlite.md";
        EXPECT_EQ(std::filesystem::exists(topic), c.extracts);
        if (!c.extracts)
            continue;
        const auto extraction = nlohmann::json::parse(request_text(server, 1));
        EXPECT_EQ(extraction["model"], "test-model");
        EXPECT_EQ(extraction["max_tokens"], 1024);
        // The cursor is stored per session and counts the messages already covered: the 19 given
        // and the answer.
        EXPECT_EQ(session_memory::read_cursor(memory_dir, "s1").message_count, 20u);
    }
}

TEST(LoopMemoryTest, TheDirectPathExtractsOnlyOnceItsStopHooksLetTheRunEnd) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    tolm::testing::TempDir project;
    HookScripts scripts;
    ScriptedHttpServer server;
    // Counts only the conversation's answers. The extraction returns earlier in the handler and
    // does not raise it.
    std::atomic<int> answers{0};
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest& request) {
        // The extraction is answered with no content, so it finds nothing to store. The test is
        // about when it starts and what it reads, not what it saves.
        if (request.body.find("memory extraction assistant") != std::string::npos)
            return ScriptedResponse::json(
                200, R"({"id":"m","type":"message","role":"assistant","model":"test-model","content":[],)"
                     R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
        return ScriptedResponse::text(
            200, test::anthropic_answer({answers++ == 0 ? "first try" : "second try", {}, "end_turn"}),
            "text/event-stream");
    });
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools::ToolContext ctx;
    ctx.working_dir = project.path();
    ctx.session_id = "s1";
    ctx.config.memory_extraction_enabled = true;
    add_hook(
        ctx, core::HookEvent::Stop,
        scripts
            .write("stop.sh",
                   "case \"$(cat)\" in *'\"stop_hook_active\":true'*) exit 0;; esac\necho 'not yet' >&2\n"
                   "exit 2\n")
            .string());
    // The 19 messages are followed by the first answer, the hook's feedback and the second answer,
    // 22 in all, before an extraction is due.
    auto history = test::numbered_messages(19);
    ASSERT_TRUE(run_query_loop(client, history, tools, ctx, fast_config(), nullptr, std::nullopt,
                               tolm::base::CancellationToken())
                    .is<QueryOutcome::EndTurn>());
    session_memory::wait_for_pending_extractions();
    // Two answers and one extraction, which saw the hook's feedback: none started while the hook held the
    // run.
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_NE(request_text(server, 2).find("Stop hook feedback: not yet"), std::string::npos);
}

TEST(LoopMemoryTest, ARouteAnswerStartsAnExtractionThroughItsProviderWhateverItsStopReason) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    tolm::testing::TempDir project;
    RouteRun r;
    r.ctx.working_dir = project.path();
    r.ctx.config.memory_extraction_enabled = true;
    r.history = test::numbered_messages(19);
    r.provider->push_answer({"cut short", {}, "max_tokens"});
    // Answers the extraction, which is recorded apart from the turns: message_requests() has that
    // one request, while the other route tests read their streamed turns from requests().
    r.provider->push_reply("MEMORY: project_fact | 7 | The build uses ninja\n");
    // A reply cut at the output limit ends the run as cut, and is extracted from all the same.
    ASSERT_TRUE(r.run().is<QueryOutcome::MaxTokens>());
    session_memory::wait_for_pending_extractions();
    const auto requests = r.provider->message_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, "test-model");
    // Follows the same naming as on the direct path; the underscore of project_fact turns into a
    // hyphen.
    EXPECT_TRUE(std::filesystem::exists(core::memdir::memory_store_dir(project.path()) / "auto" /
                                        "0-project-fact--the-build-uses-ninja.md"));
}

// ---- the system prompt ----

TEST(LoopPromptTest, TheRequestCarriesAStaticAndADynamicBlockWithTheServersInstructions) {
    ScriptedHttpServer server;
    server.on(
        "POST", "/v1/messages",
        ScriptedResponse::text(200, test::anthropic_answer({"ok", {}, "end_turn"}), "text/event-stream"));
    auto client = test::no_retry_client(server.base_url());
    tools::ToolList tools;
    tools.push_back(test::echo_tool());
    tools::ToolContext ctx;
    ctx.working_dir = std::filesystem::temp_directory_path();
    mcp::ManagerState state;
    // The client has no connection behind it; the prompt needs only its instructions.
    state.clients["docs"] =
        std::make_shared<mcp::McpClient>(mcp::McpClient{nullptr, "Search before reading."});
    state.clients["idle"] = std::make_shared<mcp::McpClient>(mcp::McpClient{nullptr, "Never offered here."});
    // The entry of docs points to Echo, which is in the tool list. The tool of idle is not in it,
    // so that server's instructions have to stay out of the prompt.
    state.tool_entries = {{"docs", "echo", "Echo", "d", nlohmann::json::object()},
                          {"idle", "other", "mcp__idle__other", "d", nlohmann::json::object()}};
    ctx.mcp_manager = std::make_shared<mcp::McpManager>(std::move(state));
    auto config = fast_config();
    // The two additions go to different blocks: the custom prompt closes the static one inside its
    // own tags, and the appended text stands in the dynamic one ahead of the servers'
    // instructions.
    config.custom_system_prompt = "Stay on topic.";
    config.append_system_prompt = "Answer in English.";
    std::vector<core::Message> history{core::Message::user("hi")};
    ASSERT_TRUE(run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                               tolm::base::CancellationToken())
                    .is<QueryOutcome::EndTurn>());

    const auto system = nlohmann::json::parse(request_text(server, 0)).at("system");
    ASSERT_EQ(system.size(), 2u);
    const std::string stable = system[0].at("text");
    const std::string dynamic = system[1].at("text");
    EXPECT_TRUE(stable.starts_with(std::string(core::system_prompt::kIdentityLine) + "\n\n## Capabilities"));
    EXPECT_TRUE(stable.ends_with("\n\n\n<custom_instructions>\nStay on topic.\n</custom_instructions>"));
    EXPECT_TRUE(dynamic.starts_with("<environment_context>\n")) << dynamic;
    // Checks the end only, because the environment part before it depends on the machine and the
    // day.
    EXPECT_TRUE(
        dynamic.ends_with("\nAnswer in English.\n\n# MCP Server Instructions\n\nThe following MCP servers "
                          "have provided instructions for how to use their tools and resources:\n\n## docs\n"
                          "<server-instructions>\nSearch before reading.\n</server-instructions>"))
        << dynamic;
    EXPECT_EQ(dynamic.find("Never offered here."), std::string::npos);
}

}  // namespace
}  // namespace ostrel::query
