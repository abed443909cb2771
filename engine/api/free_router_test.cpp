/*
 * Checks the free router against scripted local HTTP servers and fake providers. The fall-back
 * test goes through real OpenAiCompatProvider objects, so it sees the model name each upstream
 * receives and the error kinds made from actual answers. The routing and model-list tests use
 * addresses that are not contacted, since resolve_route, attempt_plan and discover_models send
 * nothing. The health test counts the checks on its fakes to show where the loop stops.
 */
#include "engine/api/free_router.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/api/compat_provider.hpp"
#include "engine/api/model_registry.hpp"
#include "engine/api/provider_test_support.hpp"
#include "testing/http_server.hpp"

namespace ostrel::api {
namespace {

using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// The row is an index into kFreeUpstreams: 0 is groq, 1 cerebras, 7 openrouter and 8 opencode-zen.
// The provider takes its id from the same row, which is why "[groq]" shows up in the logged error.
FreeEntry entry(std::size_t row, const std::string& base_url) {
    const auto& up = kFreeUpstreams.at(row);
    return FreeEntry{up, std::make_shared<OpenAiCompatProvider>(
                             OpenAiCompatProvider(std::string(up.id), std::string(up.display_name), base_url)
                                 .with_api_key("k"))};
}

// The smallest request the tests need: one user message and the model name that steers the
// routing.
ProviderRequest request(std::string model) {
    ProviderRequest r;
    r.model = std::move(model);
    r.max_tokens = 10;
    r.messages.push_back(Message::user("hi"));
    return r;
}

// Two calls on one router: the first falls over from groq to cerebras, the second stops at
// cerebras. The request count of groq carries over between them, so the order of the two halves
// matters.
TEST(FreeProvider, FallsOverFromRateLimitedUpstream) {
    ScriptedHttpServer groq, cerebras;
    groq.on("POST", "/chat/completions", ScriptedResponse::json(429, R"({"error":{"message":"slow"}})"));
    cerebras.on(
        "POST", "/chat/completions",
        ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})"));
    FreeProvider free({entry(0, groq.base_url()), entry(1, cerebras.base_url())});
    // The capture must exist before the call, or the warning about groq would be missed.
    tolm::base::log::ScopedCapture logs;
    auto answer = free.create_message(request("free"), tolm::base::CancellationToken::none());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->content.at(0), ContentBlock::text("ok"));
    EXPECT_TRUE(logs.contains("FreeProvider: groq failed: [groq] Rate limited"));
    // "free" pins nothing, so each server must have been asked for the default model of its own
    // row, not for "free".
    EXPECT_NE(groq.requests().at(0).body.find("\"model\":\"llama-3.3-70b-versatile\""), std::string::npos);
    EXPECT_NE(cerebras.requests().at(0).body.find("\"model\":\"qwen-3-235b-a22b-instruct-2507\""),
              std::string::npos);

    // A pinned upstream goes first with the named model; a refused request stops the fall-back.
    cerebras.on("POST", "/chat/completions",
                ScriptedResponse::json(400, R"({"error":{"message":"bad","type":"invalid_request_error"}})"));
    // From here cerebras answers 400, and the router turns to it first because of the pin.
    auto refused = free.create_message(request("cerebras/my-model"), tolm::base::CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ProviderError::InvalidRequest>()) << refused.error().display();
    // The last request is looked at because the first one on this server came from the earlier
    // call. The prefix "cerebras/" must be gone from the model name.
    EXPECT_NE(cerebras.requests().back().body.find("\"model\":\"my-model\""), std::string::npos);
    // The one request is from the first call. A second would mean that the router had gone on to
    // groq after the refusal.
    EXPECT_EQ(groq.request_count(), 1u);
}

// Three pairs of providers cover the early stop at a healthy one and both orders of a degraded and
// a failing one.
TEST(FreeProvider, HealthIsTheFirstHealthyUpstreamOrTheLastResultAsItCame) {
    const auto failed = ProviderError::other(ProviderId{"health"}, "check failed");
    auto healthy = std::make_shared<test::FakeProvider>("health");
    auto degraded = std::make_shared<test::FakeProvider>("health", "", ProviderStatus::degraded("slow"));
    auto broken = std::make_shared<test::FakeProvider>("health", "", tolm::base::err(failed));
    // Builds a router whose entries are the given providers in order. The table rows only fill the
    // upstream field; their ids play no part in the health check.
    auto health = [](std::vector<SharedProvider> providers) {
        std::vector<FreeEntry> entries;
        for (std::size_t i = 0; i < providers.size(); ++i)
            entries.push_back({kFreeUpstreams.at(i), std::move(providers[i])});
        return FreeProvider(std::move(entries)).health_check(tolm::base::CancellationToken::none());
    };

    auto first = health({healthy, broken});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ProviderStatus::healthy());
    // The fake behind the healthy one was not asked at all, so the loop stopped at once.
    EXPECT_EQ(broken->health_checks, 0);

    // The last answer counts, not the best one: the failure replaces the degraded status seen
    // before it.
    auto last_failed = health({degraded, broken});
    ASSERT_FALSE(last_failed);
    EXPECT_EQ(last_failed.error(), failed);

    // In the other order the failure is dropped, and the later degraded status is returned as a
    // success.
    auto last_degraded = health({broken, degraded});
    ASSERT_TRUE(last_degraded);
    EXPECT_EQ(*last_degraded, ProviderStatus::degraded("slow"));
}

// Rows 0, 7 and 8 become entries 0, 1 and 2, so a route that gave the table row instead of the
// entry index would fail here.
TEST(FreeProvider, RoutesPlansAndEmptyRouter) {
    FreeProvider free(
        {entry(0, "http://127.0.0.1:1"), entry(7, "http://127.0.0.1:1"), entry(8, "http://127.0.0.1:1")});
    struct Case {
        const char* model;
        std::optional<std::pair<std::size_t, std::string>> route;
    };
    // The cases cover trimming (" free "), a model with a slash of its own, the zen short form,
    // the openrouter names, an id without a slash, and an upstream that is in the table but has no
    // entry.
    for (const auto& c :
         std::vector<Case>{{" free ", std::nullopt},
                           {"free/auto", std::nullopt},
                           {"groq/x/y", std::pair<std::size_t, std::string>{0, "x/y"}},
                           {"zen/big", std::pair<std::size_t, std::string>{2, "big"}},
                           {"openrouter/auto", std::pair<std::size_t, std::string>{1, "openrouter/free"}},
                           {"groq", std::nullopt},
                           {"cohere/x", std::nullopt}}) {
        auto route = free.resolve_route(c.model);
        ASSERT_EQ(route.has_value(), c.route.has_value()) << c.model;
        if (route) {
            EXPECT_EQ(route->entry, c.route->first) << c.model;
            EXPECT_EQ(route->model, c.route->second) << c.model;
        }
    }
    // The expected plan is openrouter with "m", then groq and opencode-zen with their defaults.
    auto plan = free.attempt_plan(free.resolve_route("openrouter/m"));
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].entry, 1u);
    EXPECT_EQ(plan[1].model, "llama-3.3-70b-versatile");
    // Index 0 is the "free/auto" row, so the first upstream stands at 1.
    EXPECT_EQ(free.discover_models(tolm::base::CancellationToken::none())->at(1).name,
              "Groq — llama-3.3-70b-versatile");

    // A router without entries reports a missing key as an authentication error when asked for a
    // message, but its health check succeeds with an unavailable status.
    FreeProvider none({});
    auto empty = none.create_message(request("free"), tolm::base::CancellationToken::none());
    ASSERT_FALSE(empty);
    EXPECT_EQ(
        empty.error().display(),
        "[free] Authentication failed: Free mode has no configured upstreams — add at least one API key via "
        "/connect.");
    EXPECT_EQ(none.health_check(tolm::base::CancellationToken::none()).value(),
              ProviderStatus::unavailable("no upstreams configured"));
}

// The snapshot knows the models of groq and opencode but has nothing for cerebras, so one list
// shows both the catalogue's limits and the defaults.
TEST(FreeProvider, ModelLimitsComeFromAFreshCatalogue) {
    // The source captures this counter by reference and raises it on each build.
    int built = 0;
    FreeProvider free(
        {entry(0, "http://127.0.0.1:1"), entry(1, "http://127.0.0.1:1"), entry(8, "http://127.0.0.1:1")},
        [&built] {
            ++built;
            return ModelRegistry::from_snapshot(R"({
                              "groq":{"id":"groq","name":"Groq","models":{"llama-3.3-70b-versatile":{
                                  "id":"llama-3.3-70b-versatile","name":"L","limit":{"context":131072,"output":32768}}}},
                              "opencode":{"id":"opencode","name":"Zen","models":{"minimax-m2.5-free":{
                                  "id":"minimax-m2.5-free","name":"M","limit":{"context":204800,"output":131072}}}}})");
        });
    auto models = free.discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(models);
    // The "free/auto" row and one row for each of the three entries.
    ASSERT_EQ(models->size(), 4u);
    EXPECT_EQ(models->at(0).id, "free/auto");
    EXPECT_EQ(models->at(1).context_window, 131072u);
    EXPECT_EQ(models->at(1).max_output_tokens, 32768u);
    EXPECT_EQ(models->at(2).id, "cerebras/qwen-3-235b-a22b-instruct-2507");  // not in the catalogue
    EXPECT_EQ(models->at(2).context_window, 128000u);
    EXPECT_EQ(models->at(2).max_output_tokens, 8192u);
    EXPECT_EQ(models->at(3).context_window, 204800u);  // "opencode-zen" in the catalogue's own spelling
    (void)free.discover_models(tolm::base::CancellationToken::none());
    // Two lists, two builds: the catalogue is not kept between calls.
    EXPECT_EQ(built, 2);
}

}  // namespace
}  // namespace ostrel::api
