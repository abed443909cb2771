// What the loop asks of a model, against servers that refuse what the vendors refuse with their own 400s.
// The output limit: models the catalogue knows are asked for no more than their limit on both request paths
// and in the compaction summary; for a model it does not know, the number a refusal names is read, the
// request goes once more with it, and later runs ask for it at once. Thinking goes only to Anthropic's models
// that take it (the catalogue's flag; for a model it does not list, the vendor's refusal, answered by one
// request without thinking and kept for the model), with a budget below the output limit. A conversation
// past the model's context, refused in the vendor's backticked words, is compacted and goes on.
#include <gtest/gtest.h>

#include "engine/api/openai_provider.hpp"
#include "engine/api/registry.hpp"
#include "engine/api/vendors_table.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "testing/model_server.hpp"

namespace ostrel::query {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace vendor = tolm::testing;
using test::failure_of;

// One run of the configured default output limit, routed to `provider` (whose configuration entry names
// `base`, as an application's does) or, without one, on the direct path to `base`. Its events are kept.
struct LimitRun {
    LimitRun(api::SharedProvider provider, std::string model, std::string base)
        : client(test::no_retry_client(provider ? "http://127.0.0.1:9" : base, provider ? "" : "test-key")) {
        if (provider) {
            auto registry = std::make_shared<api::ProviderRegistry>();
            ctx.config.provider = provider->id().id;
            core::ProviderConfig entry;
            entry.api_key = "sk-test";
            entry.api_base = std::move(base);
            ctx.config.provider_configs.emplace(provider->id().id, std::move(entry));
            registry->register_provider(std::move(provider));
            config.provider_registry = std::move(registry);
        }
        config.model = std::move(model);
        config.retry.base_delay = 1ms;
        config.retry.max_delay = 5ms;
        config.retry.max_retries = 0;
        ctx.working_dir = std::filesystem::temp_directory_path();
        ctx.session_id = "limit-session";
        tools.push_back(test::echo_tool());
    }
    QueryOutcome run(std::string prompt) {
        history.push_back(core::Message::user(std::move(prompt)));
        test::EventLog log;
        auto outcome = run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                                      tolm::base::CancellationToken());
        for (auto& e : log.all())
            events.push_back(std::move(e));
        return outcome;
    }

    api::AnthropicClient client;
    tools::ToolList tools;
    tools::ToolContext ctx;
    QueryConfig config;
    std::vector<core::Message> history;
    std::vector<QueryEvent> events;
};

std::vector<std::uint64_t> asked_limits(const vendor::ModelServer& server) {
    std::vector<std::uint64_t> out;
    for (const auto& r : server.http.requests()) {
        const json body = json::parse(r.body);
        out.push_back(body.value("max_tokens", body.value("max_completion_tokens", std::uint64_t{0})));
    }
    return out;
}

TEST(OutputLimitLoop, EachVendorsSmallModelIsAskedForNoMoreThanItTakes) {
    // gpt-4o-mini on OpenAI's Chat Completions; deepseek-chat through DeepSeek's compatible provider, with a
    // tool call whose result the vendor checks is in order; claude-3-5-haiku on the direct Messages path.
    {
        vendor::ModelServer server(vendor::VendorRules{vendor::Vendor::openai, {{"gpt-4o-mini", 16384}}, {}});
        server.replies = {vendor::Reply{{"fine"}, {}, 3, 1}};
        LimitRun r(std::make_shared<api::OpenAiProvider>(
                       api::OpenAiProvider("sk-test").with_base_url(server.http.base_url())),
                   "gpt-4o-mini", server.http.base_url());
        auto outcome = r.run("hello");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{16384}));
    }
    {
        vendor::ModelServer server(
            vendor::VendorRules{vendor::Vendor::deepseek, {{"deepseek-chat", 8192}}, {}});
        server.replies = {vendor::Reply{{"Let me echo."}, {{"call_1", "Echo", {{"text", "hi"}}}}, 3, 1},
                          vendor::Reply{{"It said hi."}, {}, 3, 1}};
        LimitRun r(
            std::make_shared<api::OpenAiCompatProvider>(
                api::vendors::deepseek().with_api_key("sk-test").with_base_url(server.http.url("/v1"))),
            "deepseek-chat", server.http.url("/v1"));
        auto outcome = r.run("echo hi");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{8192, 8192}));
    }
    {
        vendor::ModelServer server(
            vendor::VendorRules{vendor::Vendor::anthropic, {{"claude-3-5-haiku-20241022", 8192}}, {}});
        server.replies = {vendor::Reply{{"Let me echo."}, {{"toolu_1", "Echo", {{"text", "hi"}}}}, 3, 1},
                          vendor::Reply{{"It said hi."}, {}, 3, 1}};
        LimitRun r(nullptr, "claude-3-5-haiku-20241022", server.http.base_url());
        auto outcome = r.run("echo hi");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{8192, 8192}));
    }
}

TEST(OutputLimitLoop, ALimitTheRefusalNamesIsSentOnceAndKeptForTheModel) {
    // OpenAI's wording on a route, Anthropic's on the direct path; neither model is in the catalogue.
    {
        vendor::ModelServer server(
            vendor::VendorRules{vendor::Vendor::openai, {{"unlisted-chat-model", 7000}}, {}});
        server.replies = {vendor::Reply{{"fine"}, {}, 3, 1}};
        LimitRun r(std::make_shared<api::OpenAiProvider>(
                       api::OpenAiProvider("sk-test").with_base_url(server.http.base_url())),
                   "unlisted-chat-model", server.http.base_url());
        auto outcome = r.run("hello");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{32000, 7000}));
        // The next message of the session asks for the named limit at once.
        outcome = r.run("again");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{32000, 7000, 7000}));
    }
    {
        vendor::ModelServer server(
            vendor::VendorRules{vendor::Vendor::anthropic, {{"claude-unlisted-direct", 6000}}, {}});
        server.replies = {vendor::Reply{{"fine"}, {}, 3, 1}};
        LimitRun r(nullptr, "claude-unlisted-direct", server.http.base_url());
        auto outcome = r.run("hello");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{32000, 6000}));
    }
    // A refusal that names no limit (the model is not served) ends the run after one request.
    {
        vendor::ModelServer server(vendor::VendorRules{vendor::Vendor::openai, {{"some-model", 7000}}, {}});
        LimitRun r(std::make_shared<api::OpenAiProvider>(
                       api::OpenAiProvider("sk-test").with_base_url(server.http.base_url())),
                   "another-model", server.http.base_url());
        auto outcome = r.run("hello");
        EXPECT_TRUE(outcome.is<QueryOutcome::Error>());
        EXPECT_EQ(server.http.request_count(), 1u);
    }
}

TEST(OutputLimitLoop, TheCompactionSummaryAsksForNoMoreThanTheModelTakes) {
    vendor::ModelServer server(vendor::VendorRules{vendor::Vendor::deepseek, {{"deepseek-chat", 8192}}, {}});
    server.replies = {vendor::Reply{{"## Summary\nThe user pasted long notes."}, {}, 3, 1},
                      vendor::Reply{{"done"}, {}, 3, 1}};
    LimitRun r(std::make_shared<api::OpenAiCompatProvider>(
                   api::vendors::deepseek().with_api_key("sk-test").with_base_url(server.http.url("/v1"))),
               "deepseek-chat", server.http.url("/v1"));
    // About 120000 tokens of earlier conversation: over the window the loop assumes for the model.
    const std::string notes(60000, 'n');
    for (int i = 0; i < 6; ++i) {
        r.history.push_back(core::Message::user("notes " + std::to_string(i) + ": " + notes));
        r.history.push_back(
            core::Message::assistant({core::ContentBlock::text("noted " + std::to_string(i))}));
    }
    auto outcome = r.run("what now?");
    EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
    const auto limits = asked_limits(server);
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits, (std::vector<std::uint64_t>{8192, 8192}));
    // The first request was the summary's: it offers no tools.
    EXPECT_FALSE(server.request(0).contains("tools"));
    EXPECT_TRUE(server.request(1).contains("tools"));
}

// The Anthropic provider at the server, as a session of a service without a key reaches it.
api::SharedProvider anthropic_provider(const vendor::ModelServer& server) {
    auto settings = api::ClientConfig::defaults();
    settings.api_key = "sk-ant-route";
    settings.api_base = server.http.base_url();
    return api::provider_factories().anthropic(settings);
}

TEST(ThinkingLoop, ThinkingGoesOnlyToTheModelsThatTakeIt) {
    const json none;
    const json enabled{{"budget_tokens", 5000}, {"type", "enabled"}};
    const json adaptive{{"display", "summarized"}, {"type", "adaptive"}};
    struct Case {
        const char* model;
        bool takes_thinking;  // as the vendor serves it
        bool route;
        std::vector<json> first_run;   // what the requests of the first message carried
        std::vector<json> second_run;  // and those of the next message
    };
    const Case cases[] = {
        // Listed without thinking: never sent any, so never refused.
        {"claude-3-5-haiku-20241022", false, false, {none, none}, {none}},
        {"claude-3-5-haiku-latest", false, true, {none, none}, {none}},
        {"claude-3-haiku-20240307", false, false, {none, none}, {none}},
        // Listed with it.
        {"claude-3-7-sonnet-20250219", true, false, {enabled, enabled}, {enabled}},
        {"claude-opus-4-6", true, false, {adaptive, adaptive}, {adaptive}},
        // Not listed: sent thinking until the vendor refuses it, once, then never again.
        {"gateway-haiku-direct", false, false, {enabled, none, none}, {none}},
        {"gateway-haiku-route", false, true, {enabled, none, none}, {none}},
        {"gateway-sonnet", true, false, {enabled, enabled}, {enabled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A model the catalogue does not list is served with the loop's default output limit, so that
        // only thinking is refused.
        vendor::VendorRules rules{vendor::Vendor::anthropic, {{c.model, 32000}}, {}};
        if (!c.takes_thinking)
            rules.without_thinking.insert(c.model);
        vendor::ModelServer server(rules);
        // The first message calls a tool, so that its answer takes two requests.
        server.replies = {vendor::Reply{{"Let me echo."}, {{"toolu_1", "Echo", {{"text", "hi"}}}}, 3, 1},
                          vendor::Reply{{"It said hi."}, {}, 3, 1}, vendor::Reply{{"Again."}, {}, 3, 1}};
        LimitRun r(c.route ? anthropic_provider(server) : nullptr, c.model, server.http.base_url());
        r.config.effort = core::EffortLevel::Medium;
        auto outcome = r.run("echo hi");
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(server.thinking_sent(), c.first_run);
        outcome = r.run("again");
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        auto all = server.thinking_sent();
        EXPECT_EQ(std::vector<json>(all.begin() + static_cast<long>(c.first_run.size()), all.end()),
                  c.second_run);
    }
}

// A model that thinks but writes at most 4096 tokens, thinking included, which the catalogue does not list:
// the vendor refuses the default limit and names its own, and refuses a budget not below max_tokens. The
// budget goes down with the limit the loop learned, to half of it, and the turn answers; the next message
// asks for both at once. Under 2048 tokens half the limit is below the least budget: no thinking is sent.
TEST(ThinkingLoop, TheBudgetGoesBelowAnOutputLimitTheLoopLearns) {
    const json none;
    const auto enabled = [](std::uint32_t budget) {
        return json{{"budget_tokens", budget}, {"type", "enabled"}};
    };
    struct Case {
        const char* model;
        std::uint32_t limit;
        bool route;
        std::vector<json> first_run;  // the thinking of each request
        json next;                    // that of the next message's request
    };
    const Case cases[] = {
        {"gateway-small-thinker", 4096, false, {enabled(5000), enabled(2048)}, enabled(2048)},
        {"gateway-small-thinker-route", 4096, true, {enabled(5000), enabled(2048)}, enabled(2048)},
        {"gateway-tiny-thinker", 2047, false, {enabled(5000), none}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        vendor::ModelServer server(vendor::VendorRules{vendor::Vendor::anthropic, {{c.model, c.limit}}, {}});
        server.replies = {vendor::Reply{{"Small but thoughtful."}, {}, 3, 1}};
        LimitRun r(c.route ? anthropic_provider(server) : nullptr, c.model, server.http.base_url());
        r.config.effort = core::EffortLevel::Medium;
        auto outcome = r.run("hello");
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "Small but thoughtful.");
        EXPECT_EQ(server.thinking_sent(), c.first_run);
        EXPECT_EQ(asked_limits(server), (std::vector<std::uint64_t>{32000, c.limit}));
        outcome = r.run("again");
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(server.thinking_sent().back(), c.next);
        EXPECT_EQ(asked_limits(server).back(), c.limit);
    }
}

// OpenAI's reasoning model o1 behind a service that lets it write at most 4096 tokens, reasoning included:
// once the loop learned the limit, medium reasoning would leave the answer too little of it, and the request
// asks for low. With room for it, medium stays.
TEST(ThinkingLoop, TheReasoningEffortGoesDownWithAnOutputLimitThatLeavesItLittleRoom) {
    for (const auto& [limit, efforts] :
         {std::pair{std::uint32_t{100000}, std::vector<std::string>{"medium"}},
          std::pair{std::uint32_t{4096}, std::vector<std::string>{"medium", "low"}}}) {
        SCOPED_TRACE(limit);
        vendor::ModelServer server(vendor::VendorRules{vendor::Vendor::openai, {{"o1", limit}}, {}});
        server.replies = {vendor::Reply{{"fine"}, {}, 3, 1}};
        LimitRun r(std::make_shared<api::OpenAiProvider>(
                       api::OpenAiProvider("sk-test").with_base_url(server.http.base_url())),
                   "o1", server.http.base_url());
        r.config.effort = core::EffortLevel::Medium;
        auto outcome = r.run("hello");
        EXPECT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        std::vector<std::string> sent;
        for (const auto& request : server.streamed_requests())
            sent.push_back(request.value("reasoning_effort", ""));
        EXPECT_EQ(sent, efforts);
    }
}

TEST(OverflowLoop, AConversationPastTheContextInTheVendorsBacktickedWordingIsCompactedAndGoesOn) {
    // Some 192,000 bytes of earlier conversation, some 49,700 tokens as the server counts them: with a window
    // of 52,000 tokens the request's 8192 output tokens do not fit beside it, and the vendor says so with
    // the field in backticks. The summary of the earlier part fits, and so does the request after it.
    vendor::VendorRules rules{vendor::Vendor::anthropic, {{"claude-3-5-haiku-20241022", 8192}}, {}};
    rules.context = {{"claude-3-5-haiku-20241022", 52000}};
    vendor::ModelServer server(rules);
    server.replies = {vendor::Reply{{"<summary>The user pasted four long notes.</summary>"}, {}, 3, 1},
                      vendor::Reply{{"Going on from the summary."}, {}, 3, 1}};
    LimitRun r(nullptr, "claude-3-5-haiku-20241022", server.http.base_url());
    r.config.effort = core::EffortLevel::Medium;
    for (int i = 0; i < 4; ++i) {
        r.history.push_back(core::Message::user("note " + std::to_string(i) + " " + std::string(24000, 'n')));
        r.history.push_back(
            core::Message::assistant({core::ContentBlock::text("noted " + std::string(24000, 'a'))}));
    }
    auto outcome = r.run("what now?");
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "Going on from the summary.");
    // Refused, summarised, answered.
    const auto requests = server.http.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto refusal = vendor::vendor_refusal(rules, requests[0]);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->body.find("input length and `max_tokens` exceed context limit"), std::string::npos)
        << refusal->body;
    EXPECT_FALSE(server.request(1).contains("tools"));
    EXPECT_NE(requests[2].body.find("<compact-summary>"), std::string::npos);
    EXPECT_TRUE(std::any_of(r.events.begin(), r.events.end(),
                            [](const QueryEvent& e) { return e.is<QueryEvent::Compacted>(); }));
}

}  // namespace
}  // namespace ostrel::query
