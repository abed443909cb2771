// What the loop sends Anthropic's models and how it recovers, against a server that refuses what Anthropic
// refuses: thinking goes only to the models that take it (the catalogue's flag; for a model it does not
// list, the vendor's refusal, answered by one request without thinking and kept for the model), and a
// conversation past the model's context, refused in the vendor's backticked wording, is compacted and goes
// on.
#include <gtest/gtest.h>

#include "engine/api/registry.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "testing/model_server.hpp"

namespace ostrel::query {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace vendor = tolm::testing;
using test::failure_of;

// One run at the session's effort (medium), on the direct path, or on the route of the Anthropic provider
// when `route` (the application's case of a service without a key).
struct AnthropicRun {
    AnthropicRun(std::string model, const vendor::ModelServer& server, bool route = false)
        : client(test::no_retry_client(route ? "http://127.0.0.1:9" : server.http.base_url(),
                                       route ? "" : "test-key")) {
        if (route) {
            auto settings = api::ClientConfig::defaults();
            settings.api_key = "sk-ant-route";
            settings.api_base = server.http.base_url();
            auto registry = std::make_shared<api::ProviderRegistry>();
            registry->register_provider(api::provider_factories().anthropic(settings));
            config.provider_registry = std::move(registry);
        }
        config.model = std::move(model);
        config.effort = core::EffortLevel::Medium;
        config.retry.base_delay = 1ms;
        config.retry.max_delay = 5ms;
        config.retry.max_retries = 0;
        ctx.working_dir = std::filesystem::temp_directory_path();
        ctx.session_id = "thinking-session";
        tools.push_back(test::echo_tool());
    }
    QueryOutcome run(std::string prompt) {
        history.push_back(core::Message::user(std::move(prompt)));
        return run_query_loop(client, history, tools, ctx, config, nullptr, std::move(log.sender),
                              tolm::base::CancellationToken());
    }

    api::AnthropicClient client;
    tools::ToolList tools;
    tools::ToolContext ctx;
    QueryConfig config;
    std::vector<core::Message> history;
    test::EventLog log;
};

// The "thinking" each request to the server carried (null: none).
std::vector<json> thinking_sent(const vendor::ModelServer& server) {
    std::vector<json> out;
    for (const auto& r : server.http.requests())
        out.push_back(json::parse(r.body).value("thinking", json()));
    return out;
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
        AnthropicRun r(c.model, server, c.route);
        auto outcome = r.run("echo hi");
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        EXPECT_EQ(thinking_sent(server), c.first_run);
        outcome = r.run("again");
        ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>()) << failure_of(outcome);
        auto all = thinking_sent(server);
        EXPECT_EQ(std::vector<json>(all.begin() + static_cast<long>(c.first_run.size()), all.end()),
                  c.second_run);
    }
}

TEST(ThinkingLoop, AConversationPastTheContextInTheVendorsBacktickedWordingIsCompactedAndGoesOn) {
    // Some 192,000 bytes of earlier conversation, some 49,700 tokens as the server counts them: with a window
    // of 52,000 tokens the request's 8192 output tokens do not fit beside it, and the vendor says so with
    // the field in backticks. The summary of the earlier part fits, and so does the request after it.
    vendor::VendorRules rules{vendor::Vendor::anthropic, {{"claude-3-5-haiku-20241022", 8192}}, {}};
    rules.context = {{"claude-3-5-haiku-20241022", 52000}};
    vendor::ModelServer server(rules);
    server.replies = {vendor::Reply{{"<summary>The user pasted four long notes.</summary>"}, {}, 3, 1},
                      vendor::Reply{{"Going on from the summary."}, {}, 3, 1}};
    AnthropicRun r("claude-3-5-haiku-20241022", server);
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
    const auto events = r.log.all();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const QueryEvent& e) { return e.is<QueryEvent::Compacted>(); }));
}

}  // namespace
}  // namespace ostrel::query
