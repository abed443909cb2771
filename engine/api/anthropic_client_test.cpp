#include "engine/api/anthropic_client.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/codex_adapter.hpp"
#include "engine/core/resolve.hpp"
#include "testing/http_server.hpp"

namespace ostrel::api {
namespace {

using core::EngineError;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using Kind = EngineError::Kind;

constexpr const char* kDefaultBetas =
    "interleaved-thinking-2025-05-14,token-efficient-tools-2025-02-19,files-api-2025-04-14,effort-2025-11-24";
constexpr const char* kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
    R"("model":"m","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":4}})";

std::string error_body(std::string_view type, std::string_view message) {
    return nlohmann::json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// Short back-off so that retried cases stay quick; the waits themselves are never asserted.
AnthropicClient make_client(const ScriptedHttpServer& server, std::string key = "sk-test") {
    ClientConfig config = ClientConfig::defaults();
    config.api_key = std::move(key);
    config.api_base = server.base_url();
    config.retry.base_delay = std::chrono::milliseconds(5);
    config.retry.max_delay = std::chrono::milliseconds(20);
    auto client = AnthropicClient::create(std::move(config));
    EXPECT_TRUE(client);
    return std::move(*client);
}

std::string read_body(tolm::base::HttpStream& s) {
    std::string out;
    for (;;) {
        auto c = s.next_chunk();
        if (!c || c->kind == tolm::base::StreamRead::Kind::end)
            return out;
        out += c->bytes;
    }
}

TEST(AnthropicClientTest, SendsPathHeadersAndCompactBodyAndHandsBackUnreadBody) {
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages", ScriptedResponse::sse("event: ping\ndata: {}\n\n", {5}, {}));
    auto client = make_client(server);
    auto response = client.send_with_retry(nlohmann::json{{"b", 1}, {"a", "x"}}, 0);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(read_body(*response), "event: ping\ndata: {}\n\n");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1U);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.body, R"({"a":"x","b":1})");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("anthropic-beta"), kDefaultBetas);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    EXPECT_EQ(r.header("x-api-key"), "sk-test");
    EXPECT_FALSE(r.header("authorization"));
}

TEST(AnthropicClientTest, BaseWithTrailingSlashAndEmptyBetaAreSentAsGiven) {
    ScriptedHttpServer server;
    server.on("POST", "*", ScriptedResponse::json(200, kAnswer));
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "k";
    config.api_base = server.base_url() + "/";
    config.beta_features = "";
    auto client = AnthropicClient::create(config);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_with_retry(nlohmann::json::object(), 0));
    auto r = server.requests().at(0);
    EXPECT_EQ(r.path, "//v1/messages");
}

// The scripted server's parser drops a header with an empty value, so this one reads the request head as
// sent: an empty beta setting sends the header with nothing after the colon, the default sends the list.
TEST(AnthropicClientTest, EmptyBetaSettingSendsTheHeaderEmptyNotNothing) {
    tolm::testing::RawHttpRecorder server(
        std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") + "Content-Length: " +
        std::to_string(std::strlen(kAnswer)) + "\r\nConnection: close\r\n\r\n" + kAnswer);
    // The header's line in a head, its value included: nothing when it is absent.
    auto beta_line = [](std::string head) -> std::optional<std::string> {
        for (auto& c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("\r\nanthropic-beta:");
        if (at == std::string::npos)
            return std::nullopt;
        return head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    };
    for (std::string betas : {"", kDefaultBetas}) {
        ClientConfig config = ClientConfig::defaults();
        config.api_key = "k";
        config.api_base = server.base_url();
        config.beta_features = betas;
        auto client = AnthropicClient::create(config);
        ASSERT_TRUE(client);
        auto sent = client->send_with_retry(nlohmann::json::object(), 0);
        ASSERT_TRUE(sent) << sent.error().display();
        auto line = beta_line(server.heads().back());
        ASSERT_TRUE(line) << "no anthropic-beta header in:\n" << server.heads().back();
        // A blank after the colon is allowed; nothing else.
        EXPECT_EQ(tolm::base::utf8::trim(line->substr(std::string_view("anthropic-beta:").size())), betas);
    }
    EXPECT_EQ(server.heads().size(), 2U);
}

TEST(AnthropicClientTest, ClonesShareOneHttpClient) {
    ScriptedHttpServer server;
    auto client = make_client(server);
    AnthropicClient clone = client;
    EXPECT_EQ(clone.http().get(), client.http().get());
}

TEST(AnthropicClientTest, FailedAnswersMapToEngineErrorsAndRetryOnlyWhenWorthIt) {
    struct Case {
        const char* name;
        ScriptedResponse answer;
        std::uint32_t max_retries;
        Kind kind;
        std::uint16_t status;
        std::string message;
        std::size_t attempts;
    };
    auto with_header = [](ScriptedResponse r, std::string name, std::string value) {
        r.headers.emplace_back(std::move(name), std::move(value));
        return r;
    };
    std::vector<Case> cases = {
        {"503 without retries", ScriptedResponse::text(503, "down"), 0, Kind::ApiStatus, 503, "down", 1},
        {"529 overloaded", ScriptedResponse::json(529, error_body("overloaded_error", "busy")), 2,
         Kind::ApiStatus, 529, "Overloaded: busy", 3},
        {"401 not retried", ScriptedResponse::json(401, error_body("authentication_error", "bad key")), 3,
         Kind::Authentication, 0, "bad key", 1},
        {"500 text body", ScriptedResponse::text(500, "<html>oops</html>"), 1, Kind::ApiStatus, 500,
         "<html>oops</html>", 2},
        {"400 never retried", ScriptedResponse::json(400, error_body("invalid_request_error", "overloaded")),
         3, Kind::ApiStatus, 400, "overloaded", 1},
        {"429 usage limit is fatal",
         ScriptedResponse::json(429, error_body("rate_limit_error", "Your usage limit was reached")), 3,
         Kind::ApiStatus, 429, "Your usage limit was reached", 1},
        {"429 with retry-after-ms",
         with_header(ScriptedResponse::json(429, error_body("rate_limit_error", "slow down")),
                     "retry-after-ms", "250"),
         1, Kind::ApiStatus, 429, "slow down", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.on("POST", "/v1/messages", c.answer);
        auto client = make_client(server);
        auto r = client.send_with_retry(nlohmann::json::object(), c.max_retries);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(server.request_count(), c.attempts);
    }
}

TEST(AnthropicClientTest, RetriesUntilSuccessWithSameRequest) {
    ScriptedHttpServer server;
    int calls = 0;
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        return ++calls < 3 ? ScriptedResponse::json(529, error_body("overloaded_error", "busy"))
                           : ScriptedResponse::json(200, kAnswer);
    });
    auto client = make_client(server);
    auto r = client.send_with_retry(nlohmann::json{{"x", 1}}, 5);
    ASSERT_TRUE(r) << r.error().display();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3U);
    EXPECT_EQ(reqs[2].body, reqs[0].body);
    EXPECT_EQ(reqs[2].header("x-api-key"), reqs[0].header("x-api-key"));
}

TEST(AnthropicClientTest, TransportFailureIsAConnectionErrorAndRetried) {
    std::string base;
    {
        ScriptedHttpServer closed;
        base = closed.base_url();
    }
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "k";
    config.api_base = base;
    config.retry.base_delay = std::chrono::milliseconds(5);
    auto client = AnthropicClient::create(config);
    ASSERT_TRUE(client);
    auto r = client->send_with_retry(nlohmann::json::object(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Api);
    EXPECT_EQ(r.error().message().rfind("connection error: ", 0), 0U) << r.error().message();
}

TEST(AnthropicClientTest, UnbuildableRequestIsNotRetried) {
    for (auto [base, key] :
         {std::pair<std::string, std::string>{"not a url", "k"},
          std::pair<std::string, std::string>{"http://127.0.0.1:1", "k\r\nx-injected: 1"}}) {
        ClientConfig config = ClientConfig::defaults();
        config.api_key = key;
        config.api_base = base;
        auto client = AnthropicClient::create(config);
        ASSERT_TRUE(client);
        auto r = client->send_with_retry(nlohmann::json::object(), 5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("connection error: builder error: ", 0), 0U)
            << r.error().message();
        EXPECT_EQ(r.error().message().find("x-injected"), std::string::npos);
        EXPECT_EQ(classify_engine_error(r.error()), RetryDecision::do_not_retry());
    }
}

TEST(AnthropicClientTest, ParseApiErrorKeepsServerDelay) {
    auto e = AnthropicClient::parse_api_error(429, error_body("rate_limit_error", "wait"),
                                              std::chrono::seconds(3));
    EXPECT_EQ(e, EngineError::api_status(429, "wait", std::chrono::milliseconds(3000)));
    EXPECT_EQ(AnthropicClient::parse_api_error(401, error_body("x", "no"), std::chrono::seconds(3)),
              EngineError::authentication("no"));
    EXPECT_EQ(AnthropicClient::parse_api_error(502, "", std::nullopt), EngineError::api_status(502, ""));
}

class FakeAccounts : public AnthropicAccountSource {
  public:
    std::optional<bool> current_account_entitled() override {
        ++lookups;
        return true;
    }
    std::vector<std::string> oauth_beta_flags(bool entitled) const override {
        std::vector<std::string> flags = {"oauth-2025-04-20"};
        if (entitled)
            flags.emplace_back("context-1m-2025-08-07");
        return flags;
    }
    int lookups = 0;
};

TEST(AnthropicClientTest, OAuthModeSendsBearerAndOAuthBetasLookingUpTheAccountOnce) {
    auto accounts = std::make_shared<FakeAccounts>();
    set_anthropic_account_source(accounts);
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages",
              ScriptedResponse::json(401, error_body("authentication_error", "expired")));
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "oauth-token";
    config.api_base = server.base_url();
    config.use_oauth = true;
    auto client = AnthropicClient::create(config);
    ASSERT_TRUE(client);
    auto r = client->send_with_retry(nlohmann::json::object(), 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::authentication("expired"));

    config.beta_features = "";
    auto bare = AnthropicClient::create(config);
    ASSERT_TRUE(bare);
    (void)bare->send_with_retry(nlohmann::json::object(), 0);
    set_anthropic_account_source(nullptr);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer oauth-token");
    EXPECT_FALSE(reqs[0].header("x-api-key"));
    EXPECT_EQ(reqs[0].header("anthropic-beta"),
              std::string("oauth-2025-04-20,context-1m-2025-08-07,") + kDefaultBetas);
    EXPECT_EQ(reqs[1].header("anthropic-beta"), "oauth-2025-04-20,context-1m-2025-08-07");
    EXPECT_EQ(accounts->lookups, 1);
}

TEST(AnthropicClientTest, MissingKeyHintFollowsModelPrefix) {
    struct Case {
        const char* model;
        const char* hint_start;
    };
    const Case cases[] = {
        {"o1", "Model 'o1' is an OpenAI model."},
        {"o3-mini", "Model 'o3-mini' is an OpenAI model."},
        {"gpt-4o", "Model 'gpt-4o' is an OpenAI model."},
        {"gemma-2-9b", "Model 'gemma-2-9b' is a Google model."},
        {"deepseek-chat", "Model 'deepseek-chat' is a DeepSeek model."},
        {"grok-2", "Model 'grok-2' is an xAI model."},
        {"codestral-latest", "Model 'codestral-latest' is a Mistral model."},
        {"command-r-plus", "Model 'command-r-plus' is a Cohere model."},
        {"llama-3.1-70b", "Model 'llama-3.1-70b' looks like a Llama model."},
        {"claude-sonnet-4", "Set ANTHROPIC_API_KEY, run `ostrel auth login`"},
        {"GPT-4o", "Set ANTHROPIC_API_KEY"},
    };
    for (const auto& c : cases) {
        auto e = missing_api_key_error(c.model);
        EXPECT_EQ(e.kind(), Kind::Authentication);
        EXPECT_EQ(
            e.display().rfind(
                std::string("Authentication error: No API key for the selected model. ") + c.hint_start, 0),
            0U)
            << e.display();
    }
}

anthropic::CreateMessageRequest sample_request(std::string model = "claude-sonnet-4") {
    return anthropic::CreateMessageRequestBuilder(std::move(model), 100).build();
}

TEST(AnthropicClientTest, CreateMessageSendsNonStreamingBodyAndParsesAnswer) {
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages", ScriptedResponse::json(200, kAnswer));
    auto client = make_client(server);
    auto request = sample_request();
    ASSERT_TRUE(request.stream);
    auto r = client.create_message(request);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, "msg_1");
    EXPECT_EQ(r->stop_reason, "end_turn");
    auto sent = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent["stream"], false);
    request.stream = false;
    EXPECT_EQ(sent, request.to_json());
}

TEST(AnthropicClientTest, CreateMessageFailures) {
    ScriptedHttpServer server;
    server.on("POST", "/v1/messages", ScriptedResponse::json(200, R"({"unexpected":true})"));
    auto client = make_client(server);
    auto r = client.create_message(sample_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Json);
    EXPECT_EQ(server.request_count(), 1U);  // a malformed answer is not sent again

    auto keyless = make_client(server, "");
    auto refused = keyless.create_message(sample_request("gpt-4o"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), missing_api_key_error("gpt-4o"));

    server.on("POST", "/v1/messages",
              ScriptedResponse::json(400, error_body("invalid_request_error", "bad")));
    auto rejected = client.create_message(sample_request());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), EngineError::api_status(400, "bad"));
    EXPECT_EQ(server.request_count(), 2U);
}

// Points the ChatGPT host at a local server for one test.
class ChatGptHost {
  public:
    explicit ChatGptHost(std::string base) : saved_(core::vendor_endpoints()) {
        auto endpoints = saved_;
        endpoints.chatgpt = std::move(base);
        core::set_vendor_endpoints(std::move(endpoints));
    }
    ~ChatGptHost() { core::set_vendor_endpoints(saved_); }

  private:
    core::VendorEndpoints saved_;
};

AnthropicClient codex_client(const ScriptedHttpServer& messages_api, std::string key = "") {
    ClientConfig config = ClientConfig::defaults();
    config.api_base = messages_api.base_url();
    config.api_key = std::move(key);
    config.use_codex = true;  // an empty key does not stop the Codex road
    auto client = AnthropicClient::create(std::move(config));
    EXPECT_TRUE(client);
    return std::move(*client);
}

TEST(AnthropicClientTest, CreateMessageTakesTheCodexRoadWithTheAdaptersBody) {
    ScriptedHttpServer server;  // serves both the Messages API and the ChatGPT host
    server.on("POST", "/v1/messages", ScriptedResponse::json(200, kAnswer));
    const std::string path(kCodexResponsesPath);
    auto client = codex_client(server);
    ChatGptHost host(server.base_url());

    struct Case {
        const char* name;
        ScriptedResponse answer;
        std::optional<Kind> error;
        std::string message;
    };
    std::vector<Case> cases = {
        {"ok, invalid UTF-8 replaced",
         ScriptedResponse::json(200, "{\"choices\":[{\"message\":{\"content\":\"a\xff\"}}]}"), std::nullopt,
         "a\xEF\xBF\xBD"},
        {"no choices", ScriptedResponse::json(200, "{}"), std::nullopt, ""},
        {"401 not retried", ScriptedResponse::json(401, error_body("authentication_error", "expired")),
         Kind::Authentication, "expired"},
        {"200 not JSON", ScriptedResponse::text(200, "event: x"), Kind::Json, ""},
    };
    auto request = sample_request();
    request.system = anthropic::SystemPrompt::text("be brief");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", path, c.answer);
        std::size_t before = server.request_count();
        auto r = client.create_message(request);
        EXPECT_EQ(server.request_count(), before + 1);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
            if (!c.message.empty()) {
                EXPECT_EQ(r.error().message(), c.message);
            }
        } else {
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_EQ(r->content.size(), 1U);
            EXPECT_EQ(r->content.at(0)["text"], c.message);
            EXPECT_EQ(r->model, "claude-sonnet-4");
            EXPECT_EQ(r->stop_reason, "end_turn");
        }
    }
    for (const auto& sent : server.requests()) {
        EXPECT_EQ(sent.path, path);
        EXPECT_EQ(sent.header("authorization"),
                  "Bearer");  // "Bearer " with the empty key, trimmed by the parser
        EXPECT_EQ(sent.header("content-type"), "application/json");
        EXPECT_FALSE(sent.header("x-api-key"));
        EXPECT_EQ(nlohmann::json::parse(sent.body), anthropic_to_openai_request(request));
    }

    std::string closed_base;
    {
        ScriptedHttpServer closed;
        closed_base = closed.base_url();
    }
    ChatGptHost unreachable_host(closed_base);
    auto unreachable = client.create_message(request);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), Kind::Other);
    EXPECT_EQ(unreachable.error().message().rfind("Codex request failed: ", 0), 0U);
}

TEST(AnthropicClientTest, CodexTokenWithALineBreakFailsBeforeSendingAndIsNeverShown) {
    ScriptedHttpServer server;
    ChatGptHost host(server.base_url());
    tolm::base::log::ScopedCapture logs;
    auto client = codex_client(server, "sk-x\n");
    auto r = client.create_message(sample_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Other);
    EXPECT_NE(r.error().display().find("invalid value for header Authorization"), std::string::npos)
        << r.error().display();
    EXPECT_EQ(r.error().display().find("sk-x"), std::string::npos);
    EXPECT_FALSE(logs.contains("sk-x"));
    EXPECT_EQ(server.request_count(), 0U);
}

TEST(AnthropicClientTest, UnwritableBodyFailsBeforeAnyAttempt) {
    ScriptedHttpServer server;
    auto client = make_client(server);
    auto r = client.send_with_retry(nlohmann::json{{"text", "\xff"}}, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Api);
    EXPECT_EQ(r.error().message().rfind("Failed to serialize request: ", 0), 0U);
    EXPECT_EQ(server.request_count(), 0U);
}

}  // namespace
}  // namespace ostrel::api
