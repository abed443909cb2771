// The output limit the loop asks for, against servers that refuse what the vendors refuse: an output limit
// above the model's is answered with the vendor's own 400. Models the catalogue knows are asked for no more
// than their limit on both request paths and in the compaction summary; for a model it does not know, the
// number a refusal names is read, the request goes once more with it, and later runs ask for it at once.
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
// `base`, as an application's does) or, without one, on the direct path to `base`.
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
        return run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                              tolm::base::CancellationToken());
    }

    api::AnthropicClient client;
    tools::ToolList tools;
    tools::ToolContext ctx;
    QueryConfig config;
    std::vector<core::Message> history;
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

}  // namespace
}  // namespace ostrel::query
