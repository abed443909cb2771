/*
 * Runs the Azure provider against a scripted TLS server on the local machine and checks what goes
 * out on the wire and what comes back as events, errors and statuses. The fixture holds the test
 * CA and the server, and its provider() builds a new client wired to both. Its tests script the
 * answers first, then call the provider, then look at the recorded requests. Request counts add up
 * over a whole test, so the order of calls is part of what is expected. The environment test at
 * the end needs no server.
 */
#include "engine/api/azure_provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/openai_provider.hpp"
#include "engine/api/provider_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::base::CancellationToken;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TestCa;
using E = StreamEvent;
using test::chat_delta;
using test::drain;
using test::sse;

// Must stay the fixture's default resource name joined to the default service domain: it is the
// certificate's name and the connect-to key as well as the expected Host header.
constexpr const char* kHost = "myres.openai.azure.com";

// A TLS server that the resource host reaches through the client's connect-to entry, trusted through the
// test CA: the certificate is checked against the resource host name, as it would be in production.
struct AzureFixture : ::testing::Test {
    // Declared before the server, which is built from it; members are destroyed in reverse order,
    // so the CA also outlives the server.
    TestCa ca{{kHost}};
    ScriptedHttpServer server{ca};

    // Only kHost is mapped to the local server. A provider built with another resource name has no
    // such entry, so it suits only cases that must fail before connecting.
    AzureProvider provider(std::string resource = "myres", std::string key = "az-key") {
        tolm::base::HttpClientOptions options;
        options.ca_file = ca.ca_file().string();
        options.connect_to.push_back({kHost, 443, "127.0.0.1", server.port()});
        return AzureProvider(std::move(resource), std::move(key)).with_client_options(std::move(options));
    }
};

// The 64 comes back as "max_tokens" in the body that the first test compares, and the user text
// "你好" comes from the helper.
ProviderRequest chat_request(std::string model = "gpt-4o") {
    return test::user_request(std::move(model), 64);
}

TEST_F(AzureFixture, StreamsOverTlsToTheDeploymentPathWithVersionAndKey) {
    json first = chat_delta(json{{"reasoning_content", "想一想"}});
    first["id"] = "az-1";
    first["model"] = "gpt-4o";
    // This body has no closing [DONE] line, unlike the one in the next test; the message stop is
    // still expected once the body ends.
    std::string body = sse(first) + sse(chat_delta(json{{"content", "中文回答"}})) +
                       sse(chat_delta(json::object(), "stop")) +
                       sse(json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}}}});
    // Cuts at offsets 1, 4, 7 and so on put chunk borders inside SSE lines and JSON tokens, so the
    // decoder has to join pieces before it parses them.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < body.size(); i += 3)
        cuts.push_back(i);
    server.on("POST", "/openai/deployments/gpt-4o/chat/completions",
              ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(0)));

    auto stream = provider().create_message_stream(chat_request(), CancellationToken::none());
    ASSERT_TRUE(stream) << stream.error().display();
    auto items = drain(**stream);
    std::vector<StreamEvent> events;
    for (const auto& item : items) {
        ASSERT_TRUE(item) << item.error().display();
        events.push_back(*item);
    }
    // The reasoning chunk opens the message but adds nothing; the usage chunk with empty choices gives the
    // usage.
    std::vector<StreamEvent> expected = {E::MessageStart{"az-1", "gpt-4o", {}},
                                         E::ContentBlockStart{0, ContentBlock::text("")},
                                         E::TextDelta{0, "中文回答"},
                                         E::ContentBlockStop{0},
                                         E::MessageDelta{StopReason::end_turn(), std::nullopt},
                                         E::MessageDelta{std::nullopt, UsageInfo{5, 0, 0, 0}},
                                         E::MessageStop{}};
    // With "prompt_tokens" 5 and no completion count, the usage is {5, 0, 0, 0}. The stop reason
    // and the usage stay two separate deltas because they arrive in separate chunks.
    EXPECT_EQ(events, expected);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.target, "/openai/deployments/gpt-4o/chat/completions?api-version=2024-08-01-preview");
    EXPECT_EQ(sent.header("api-key"), "az-key");
    // The key travels in "api-key" alone; the bearer header must be absent, not just empty.
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Host"), kHost);
    // The body is compared byte for byte, which works because nlohmann::json keeps object keys
    // sorted. "include_usage" asks the server for the extra chunk that carries the token counts.
    EXPECT_EQ(sent.body, R"({"max_tokens":64,"messages":[{"content":"你好","role":"user"}],"model":"gpt-4o",)"
                         R"("stream":true,"stream_options":{"include_usage":true}})");
}

// OpenAI's and Azure's own streams have no tool-call markup: a DeepSeek model's markup stays text and the
// stop reason is the server's. Their unreadable payloads are logged under their own name.
TEST_F(AzureFixture, OpenAiAndAzureStreamsKeepMarkupAsTextAndReadTheLastUsageChunk) {
    const std::string text =
        "看一下 <|tool_call|>{\"name\":\"Read\",\"arguments\":{\"p\":\"x\"}}</|tool_call|>";
    json first = chat_delta(json{{"content", text}});
    first["id"] = "c1";
    first["model"] = "DeepSeek-Chat";
    // The first payload, a lone "{", does not parse. It must leave a log line and no event, so the
    // message start takes its id "c1" from the chunk after it.
    const std::string body =
        "data: {\n\n" + sse(first) + sse(chat_delta(json::object(), "stop")) +
        sse(json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}) +
        "data: [DONE]\n\n";
    const auto answer = ScriptedResponse::sse(body, {}, std::chrono::milliseconds(0));
    ScriptedHttpServer openai_server;
    openai_server.on("POST", "/v1/chat/completions", answer);
    server.on("POST", "/openai/deployments/deepseek-chat/chat/completions", answer);

    // vendor doubles as the word expected in the log line, so it must match the name the provider
    // logs under.
    struct Case {
        const char* vendor;
        SharedProvider provider;
    };
    const Case cases[] = {
        {"OpenAI",
         std::make_shared<OpenAiProvider>(OpenAiProvider("k").with_base_url(openai_server.base_url()))},
        {"Azure", std::make_shared<AzureProvider>(provider())},
    };
    const std::vector<StreamEvent> expected = {E::MessageStart{"c1", "DeepSeek-Chat", {}},
                                               E::ContentBlockStart{0, ContentBlock::text("")},
                                               E::TextDelta{0, text},
                                               E::ContentBlockStop{0},
                                               E::MessageDelta{StopReason::end_turn(), std::nullopt},
                                               E::MessageDelta{std::nullopt, UsageInfo{7, 3, 0, 0}},
                                               E::MessageStop{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        // A new capture for each vendor, so that the line logged for the first cannot satisfy the
        // check for the second.
        tolm::base::log::ScopedCapture logs;
        auto stream =
            c.provider->create_message_stream(chat_request("deepseek-chat"), CancellationToken::none());
        ASSERT_TRUE(stream) << stream.error().display();
        std::vector<StreamEvent> events;
        for (auto& item : drain(**stream)) {
            ASSERT_TRUE(item) << item.error().display();
            events.push_back(std::move(*item));
        }
        EXPECT_EQ(events, expected);
        EXPECT_TRUE(logs.contains("Failed to parse " + std::string(c.vendor) + " SSE chunk: "));
    }
}

TEST_F(AzureFixture, AddressPartsAreCheckedAndEncoded) {
    // Answers any method and path with success, so for the "myres" cases a missing refusal shows
    // up as a good answer and a nonzero request count.
    server.on("*", "*", ScriptedResponse::json(200, "{}"));
    // Refused before anything is sent: each fails as an HTTP request failure.
    struct Refused {
        std::string resource;
        std::string model;
        std::string key;
    };
    // The 64 letters are one past the label limit of 63. A deployment of ".." has to be refused
    // because percent-encoding leaves dots as they are, and the line break in the last key would
    // start a second header.
    for (const Refused& c : {Refused{"", "gpt-4o", "k"}, Refused{"my.res", "gpt-4o", "k"},
                             Refused{"evil.example/x", "gpt-4o", "k"}, Refused{"-res", "gpt-4o", "k"},
                             Refused{std::string(64, 'a'), "gpt-4o", "k"}, Refused{"myres", "..", "k"},
                             Refused{"myres", "", "k"}, Refused{"myres", "gpt-4o", "k\r\nX-Evil: 1"}}) {
        SCOPED_TRACE(c.resource + " / " + c.model);
        auto answer =
            provider(c.resource, c.key).create_message(chat_request(c.model), CancellationToken::none());
        ASSERT_FALSE(answer);
        const auto* other = answer.error().get_if<ProviderError::Other>();
        ASSERT_NE(other, nullptr) << answer.error().display();
        EXPECT_TRUE(other->message.starts_with("HTTP request failed: ")) << other->message;
        EXPECT_FALSE(provider(c.resource, c.key)
                         .create_message_stream(chat_request(c.model), CancellationToken::none()));
    }
    EXPECT_EQ(server.request_count(), 0u);

    // Deployment and version travel as one path segment and one query value.
    auto odd = provider().with_api_version("2024-01-01&x=1#f");
    ASSERT_TRUE(odd.chat_url("dep/../x?y"));
    // Inside a longer name the dots may stay, since the slashes around them become %2F and the
    // whole remains one segment. In the version, "&", "=" and "#" become %26, %3D and %23, so it
    // cannot add a parameter or cut the query short.
    EXPECT_EQ(*odd.chat_url("dep/../x?y"),
              "https://myres.openai.azure.com/openai/deployments/dep%2F..%2Fx%3Fy/chat/"
              "completions?api-version=2024-01-01%26x%3D1%23f");
    // Only the sent target matters here, not the answer. Each UTF-8 byte of the name is encoded
    // and the space becomes %20, not "+".
    auto answer = odd.create_message(chat_request("部署 1"), CancellationToken::none());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(
        server.requests()[0].target,
        "/openai/deployments/%E9%83%A8%E7%BD%B2%201/chat/completions?api-version=2024-01-01%26x%3D1%23f");
}

TEST_F(AzureFixture, ErrorAnswersHealthAndRedirects) {
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"error":{"message":"slow"}})");
    // The value is in milliseconds: 1500 must come out as 1.5 seconds.
    limited.headers.emplace_back("retry-after-ms", "1500");
    server.on("POST", "/openai/deployments/busy/chat/completions", limited);
    server.on("POST", "/openai/deployments/moved/chat/completions",
              ScriptedResponse::redirect(307, "https://127.0.0.1:1/steal"));

    auto stream = provider().create_message_stream(chat_request("busy"), CancellationToken::none());
    ASSERT_FALSE(stream);
    const auto* rate = stream.error().get_if<ProviderError::RateLimited>();
    ASSERT_NE(rate, nullptr) << stream.error().display();
    EXPECT_EQ(rate->retry_after, std::chrono::milliseconds(1500));
    EXPECT_EQ(stream.error().provider.id, "azure");
    auto answer = provider().create_message(chat_request("busy"), CancellationToken::none());
    ASSERT_FALSE(answer);
    // The expected error is built from status, body and provider id alone; the retry header plays
    // no part in it.
    EXPECT_EQ(answer.error(),
              parse_error_response(429, R"({"error":{"message":"slow"}})", ProviderId{"azure"}));

    // A request carrying the key is never sent on to another place.
    auto moved = provider().create_message(chat_request("moved"), CancellationToken::none());
    ASSERT_FALSE(moved);
    // Two "busy" calls and one "moved" call make 3, so neither the 429 nor the 307 was tried again
    // on this server.
    EXPECT_EQ(server.request_count(), 3u);

    struct Health {
        int status;
        ProviderStatus expected;
    };
    for (const Health& c :
         {Health{200, ProviderStatus::healthy()},
          Health{403, ProviderStatus::unavailable("authentication failed")},
          Health{401, ProviderStatus::unavailable("authentication failed")},
          Health{500, ProviderStatus::degraded("models endpoint returned 500 Internal Server Error")}}) {
        // The route is scripted again in each round, and the last answer, 500, stays in place for
        // the calls after the loop.
        server.on("GET", "/openai/models", ScriptedResponse::json(c.status, "{}"));
        auto health = provider().health_check(CancellationToken::none());
        ASSERT_TRUE(health);
        EXPECT_EQ(*health, c.expected) << c.status;
    }
    EXPECT_EQ(server.requests().back().target, "/openai/models?api-version=2024-08-01-preview");
    // An address that cannot be built is reported as a status and not as an error, so the result
    // can be dereferenced.
    EXPECT_EQ(provider("bad.name").health_check(CancellationToken::none())->kind,
              ProviderStatus::Kind::Unavailable);
    // The models route still answers 500 here, yet discovery is expected to give an empty list and
    // no error.
    EXPECT_TRUE(provider().discover_models(CancellationToken::none())->empty());
}

TEST(AzureEnvironment, FromEnvNeedsKeyAndResource) {
    // A null pointer means the variable is unset, while "" means set but empty. The last case
    // shows the difference: an empty resource name still builds a provider, and the name is only
    // refused when an address is made from it.
    struct Case {
        const char* key;
        const char* resource;
        const char* version;
        bool built;
        std::string expected_version;
    };
    const Case cases[] = {
        {"k", nullptr, nullptr, false, ""},
        {nullptr, "res", nullptr, false, ""},
        {"k", "res", nullptr, true, "2024-08-01-preview"},
        {"k", "", "2025-01-01", true, "2025-01-01"},
    };
    auto set = [](const char* name, const char* value) {
        // The 1 makes setenv overwrite what the case before left behind.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Case& c : cases) {
        set("AZURE_API_KEY", c.key);
        set("AZURE_RESOURCE_NAME", c.resource);
        set("AZURE_API_VERSION", c.version);
        auto provider = AzureProvider::from_env();
        EXPECT_EQ(provider.has_value(), c.built);
        if (provider) {
            EXPECT_EQ(provider->api_version(), c.expected_version);
            // c.resource is not null here, because the cases without a resource expect no
            // provider.
            EXPECT_EQ(provider->resource_name(), c.resource);
            EXPECT_EQ(provider->id().id, "azure");
            EXPECT_EQ(provider->name(), "Azure OpenAI");
        }
    }
    // The environment belongs to the whole process, so the values are removed before other tests
    // run.
    unsetenv("AZURE_API_KEY");
    unsetenv("AZURE_RESOURCE_NAME");
    unsetenv("AZURE_API_VERSION");
}

}  // namespace
}  // namespace ostrel::api
