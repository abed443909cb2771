/*
 * Checks which provider build picks for given credentials, which address and key end up where, and
 * that switching thinking off keeps other options. A table of credentials drives the route test.
 * Its built addresses are compared with what chat_endpoint gives for the same input, so the
 * session and the connection test cannot drift apart unnoticed. The tests look only at the built
 * objects and send no message.
 */
#include "src/ai_session/provider.hpp"

#include <gtest/gtest.h>

#include "engine/api/openai_provider.hpp"
#include "src/ai_services/chat_request.hpp"

namespace tolm::ai_session::provider {
namespace {

// The cases share one key, so the assertions can tell where it went and where it must be empty.
ai_services::LlmCredentials creds(std::string id, std::string protocol, std::string base, std::string model) {
    return ai_services::LlmCredentials{std::move(id), std::move(protocol), "sk-test", std::move(base),
                                       std::move(model)};
}

TEST(Provider, PicksTheRouteAndNormalisesTheBase) {
    struct Case {
        ai_services::LlmCredentials credentials;
        std::string provider;
        // No value means that the entry leaves its address unset, as on the DeepSeek route.
        std::optional<std::string> api_base;  // of the configuration entry
    };
    // One trailing "/v1" goes, not two: "/v1/v1" keeps the first. DeepSeek is recognised by
    // provider id, by the start of the model name or by host, ignoring case and outer spaces, so "
    // DeepSeek-Chat" counts and "my-deepseek" does not. The host is found despite user info,
    // capitals and a port. The protocol is matched exactly, which sends "Anthropic" to the OpenAI
    // route.
    const Case cases[] = {
        // The Messages client adds "/v1/messages" itself: a base's own "/v1" goes, as on the OpenAI side.
        {creds("p_a", "anthropic", "https://gw.example/v1//", "claude"), "anthropic", "https://gw.example"},
        {creds("p_a", "anthropic", "https://gw.example/proxy/", "claude"), "anthropic",
         "https://gw.example/proxy"},
        {creds("p_a", "anthropic", "  ", "claude"), "anthropic", "https://api.anthropic.com"},
        {creds("p_b", "Anthropic", "https://llm.example/v1/", "m"), "openai", "https://llm.example"},
        {creds("p_b", "openai", "https://llm.example/v1/v1", "m"), "openai", "https://llm.example/v1"},
        {creds(" DeepSeek ", "openai", "https://llm.example", "m"), "tolm-deepseek", std::nullopt},
        {creds("p_c", "openai", "https://llm.example", " DeepSeek-Chat"), "tolm-deepseek", std::nullopt},
        {creds("p_c", "openai", "https://llm.example", "my-deepseek"), "openai", "https://llm.example"},
        {creds("p_d", "openai", "https://u:p@API.DEEPSEEK.COM:443/v1/", "m"), "tolm-deepseek", std::nullopt},
        {creds("deepseek", "openai", "", "deepseek-flash"), "tolm-deepseek", std::nullopt},
    };
    for (const auto& c : cases) {
        auto model = build(c.credentials);
        ASSERT_TRUE(model) << model.error();
        EXPECT_EQ(model->default_provider_id, c.provider) << c.credentials.base_url;
        // Asserted before the lookup below, which throws if the single entry is filed under
        // another id.
        ASSERT_EQ(model->provider_configs.size(), 1u);
        const auto& entry = model->provider_configs.at(c.provider);
        EXPECT_EQ(entry.api_key, "sk-test");
        EXPECT_EQ(entry.api_base, c.api_base) << c.credentials.base_url;
        ASSERT_TRUE(model->client);
        // Only the Anthropic route hands its key to the Messages client.
        EXPECT_EQ(model->client->config().api_key, c.provider == "anthropic" ? "sk-test" : "")
            << c.credentials.base_url;
        // On the Anthropic route the provider is registered only if its factory is set, so the
        // registry is checked for the other routes alone.
        if (c.provider != "anthropic") {
            EXPECT_EQ(model->registry->default_id(), c.provider);
            EXPECT_EQ(model->registry->default_provider()->id().id, c.provider);
        }
        // The chat posts where the connection test posts.
        const auto endpoint = ai_services::chat_endpoint(c.credentials.protocol, c.credentials.base_url);
        if (c.provider == "anthropic")
            EXPECT_EQ(model->client->config().api_base + "/v1/messages", endpoint.url);
        if (c.provider == "openai") {
            // The registry hands out the general interface, and the address can be read only from
            // the concrete class. A null result means that another kind of provider was
            // registered.
            const auto* openai =
                dynamic_cast<const ostrel::api::OpenAiProvider*>(model->registry->default_provider().get());
            ASSERT_NE(openai, nullptr);
            EXPECT_EQ(openai->base_url(), c.api_base);
            EXPECT_EQ(openai->base_url() + "/v1/chat/completions", endpoint.url);
        }
    }
    // The name comes from the inner provider through the wrapper, whereas the id checked above is
    // the wrapper's own.
    EXPECT_EQ(build(creds("deepseek", "openai", "", "deepseek-flash"))->registry->default_provider()->name(),
              "DeepSeek");
}

TEST(Provider, ThinkingIsSwitchedOffAndOtherOptionsKept) {
    ostrel::api::ProviderRequest request;
    // A request whose options were never set ends up with an object holding just this entry.
    EXPECT_EQ(with_thinking_disabled(request).provider_options,
              nlohmann::json::parse(R"({"thinking":{"type":"disabled"}})"));
    // An "enabled" that is already there must be overwritten, and the unrelated option must
    // survive.
    request.provider_options = {{"thinking", {{"type", "enabled"}}}, {"top_k", 3}};
    EXPECT_EQ(with_thinking_disabled(request).provider_options,
              nlohmann::json::parse(R"({"thinking":{"type":"disabled"},"top_k":3})"));
    // User info, brackets, port and path are dropped from the host. The second case has no scheme
    // and has outer spaces.
    EXPECT_EQ(ai_services::service_host("https://user@[::1]:8080/x"), "::1");
    EXPECT_EQ(ai_services::service_host(" api.deepseek.com/v1 "), "api.deepseek.com");
}

}  // namespace
}  // namespace tolm::ai_session::provider
