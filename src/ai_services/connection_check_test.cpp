#include "src/ai_services/connection_check.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/utf8.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/output_limit.hpp"
#include "src/ai_services/chat_request.hpp"
#include "src/ai_services/records_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/model_server.hpp"
#include "testing/ports.hpp"

namespace tolm::ai_services {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

constexpr const char* kChatOk = R"({"id":"x","choices":[{"message":{"role":"assistant","content":"p"}}]})";

ProviderInput openai_input(const std::string& base, std::optional<std::string> key = "sk-test-key-123456") {
    ProviderInput in;
    in.name = "T";
    in.protocol = "openai";
    in.model = "m1";
    in.base_url = base;
    in.api_key = std::move(key);
    return in;
}

class ConnectionTest : public ::testing::Test {
  protected:
    TestResult run(const ProviderInput& in) {
        auto r = test_connection(services, in);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().code);
        return r.ok() ? *r : TestResult{};
    }
    ScriptedHttpServer server;
    test::DataDir dir;
    // DeepSeek's official endpoint on a host name of its own, so that only the built-in record is DeepSeek.
    Endpoints endpoints{"http://localhost:" + std::to_string(server.port()), server.base_url(),
                        server.base_url()};
    AiServices services = dir.services(endpoints);
};

TEST_F(ConnectionTest, OpenAiStyleSendsOneBearerRequestAndTimesTheHead) {
    auto slow = ScriptedResponse::json(200, kChatOk);
    slow.delay = 300ms;
    server.on("POST", "/v1/chat/completions", slow);
    auto result = run(openai_input(server.base_url()));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.to_json(), (nlohmann::json{{"ok", true},
                                                {"latency_ms", result.latency_ms},
                                                {"error", nullptr},
                                                {"failure", nullptr},
                                                {"status", 200},
                                                {"supported_models", nlohmann::json::array()}}));
    EXPECT_GE(result.latency_ms, 300u);
    EXPECT_LT(result.latency_ms, 9000u);
    ASSERT_EQ(server.request_count(), 1u);
    auto req = server.requests()[0];
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-key-123456");
    EXPECT_EQ(req.header("anthropic-version"), std::nullopt);
    // A model the catalogue does not know is asked for the chat's default output limit, streamed as the chat
    // asks.
    EXPECT_EQ(
        req.body,
        R"({"max_tokens":32000,"messages":[{"content":"ping","role":"user"}],"model":"m1","stream":true,)"
        R"("stream_options":{"include_usage":true}})");
    EXPECT_EQ(req.header("Accept"), "text/event-stream");
    EXPECT_EQ(result.to_json().dump().find("sk-test"), std::string::npos);
}

TEST_F(ConnectionTest, TheVersionPathIsAddedOnlyWhenTheBaseLacksIt) {
    server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatOk));
    server.on("POST", "/gw/v1/chat/completions", ScriptedResponse::json(200, kChatOk));
    EXPECT_TRUE(run(openai_input(server.url("/v1/"))).ok);
    EXPECT_TRUE(run(openai_input(server.url("/v1///") + "  ")).ok);
    EXPECT_TRUE(run(openai_input(server.url("/gw/v1"))).ok);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[2].path, "/gw/v1/chat/completions");
}

TEST_F(ConnectionTest, AnthropicStyleUsesItsKeyHeaderAndVersionAndATypeOfMessageIsEnough) {
    server.on("POST", "/v1/messages", ScriptedResponse::json(200, R"({"type":"message","content":"hi"})"));
    auto in = openai_input(server.base_url());
    in.protocol = "anthropic";
    auto result = run(in);
    EXPECT_TRUE(result.ok);
    auto req = server.requests().at(0);
    EXPECT_EQ(req.header("x-api-key"), "sk-test-key-123456");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("anthropic-beta"), ostrel::api::ClientConfig{}.beta_features);
    EXPECT_EQ(req.header("Authorization"), std::nullopt);
}

// The test posts where the chat posts and asks for what the chat asks for, against services that refuse
// what the vendors refuse: each small model is answered, and a base ending in "/v1" of either type reaches
// the vendor's one path.
TEST_F(ConnectionTest, EachVendorsSmallModelPassesAsTheChatWouldSendIt) {
    struct Case {
        testing::Vendor vendor;
        const char* protocol;
        const char* model;
        std::uint32_t limit;
        const char* base_path;
    };
    for (const Case& c : {
             Case{testing::Vendor::openai, "openai", "gpt-4o-mini", 16384, ""},
             Case{testing::Vendor::deepseek, "openai", "deepseek-chat", 8192, "/v1"},
             Case{testing::Vendor::anthropic, "anthropic", "claude-3-5-haiku-latest", 8192, ""},
             Case{testing::Vendor::anthropic, "anthropic", "claude-3-5-haiku-20241022", 8192, "/v1/"},
         }) {
        SCOPED_TRACE(c.model);
        testing::ModelServer vendor(testing::VendorRules{c.vendor, {{c.model, c.limit}}, {}});
        auto in = openai_input(vendor.http.url(c.base_path));
        in.protocol = c.protocol;
        in.model = c.model;
        auto result = run(in);
        EXPECT_TRUE(result.ok) << result.error.value_or("");
        ASSERT_EQ(vendor.http.request_count(), 1u);
        EXPECT_EQ(vendor.request(0)["max_tokens"], c.limit);
        EXPECT_EQ(vendor.http.requests()[0].path,
                  chat_endpoint(c.protocol, in.base_url.value()).url.substr(vendor.http.base_url().size()));
    }
}

// The reasoning settings go as the chat sends them at its effort, against services that refuse what the
// vendors refuse: Anthropic's thinking only to a model that takes it, a model the catalogue does not list
// tried with it once and then without (and the chat not asked to send it again), OpenAI's reasoning effort
// (low within 8192 output tokens, which leave medium's reasoning too little room), DeepSeek's thinking
// switched off.
TEST_F(ConnectionTest, TheChatsReasoningSettingsAreSentAndAThinkingRefusalIsAnsweredOnce) {
    const nlohmann::json none;
    const nlohmann::json enabled{{"budget_tokens", 5000}, {"type", "enabled"}};
    struct Case {
        testing::Vendor vendor;
        const char* protocol;
        const char* model;
        bool takes_thinking;
        std::vector<nlohmann::json> thinking;  // what each request carried
        nlohmann::json other;                  // another reasoning field and its value
    };
    const Case cases[] = {
        {testing::Vendor::anthropic, "anthropic", "claude-3-5-haiku-20241022", false, {none}, nullptr},
        {testing::Vendor::anthropic, "anthropic", "claude-3-haiku-20240307", false, {none}, nullptr},
        {testing::Vendor::anthropic, "anthropic", "claude-3-7-sonnet-20250219", true, {enabled}, nullptr},
        {testing::Vendor::anthropic,
         "anthropic",
         "claude-opus-4-6",
         true,
         {{{"display", "summarized"}, {"type", "adaptive"}}},
         {{"output_config", {{"effort", "medium"}}}}},
        {testing::Vendor::anthropic, "anthropic", "test-gateway-haiku", false, {enabled, none}, nullptr},
        {testing::Vendor::openai, "openai", "o1", true, {none}, {{"reasoning_effort", "low"}}},
        {testing::Vendor::deepseek, "openai", "deepseek-chat", true, {{{"type", "disabled"}}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        testing::VendorRules rules{c.vendor, {{c.model, 8192}}, {}};
        if (!c.takes_thinking)
            rules.without_thinking.insert(c.model);
        testing::ModelServer vendor(rules);
        // Within the limit, so that only the reasoning settings can be refused.
        ostrel::api::remember_output_limit(c.model, 8192);
        auto in = openai_input(vendor.http.base_url());
        in.protocol = c.protocol;
        in.model = c.model;
        auto result = run(in);
        EXPECT_TRUE(result.ok) << result.error.value_or("");
        ASSERT_EQ(vendor.http.request_count(), c.thinking.size());
        for (std::size_t i = 0; i < c.thinking.size(); ++i)
            EXPECT_EQ(vendor.request(i).value("thinking", none), c.thinking[i]) << i;
        if (c.other.is_object())
            for (const auto& [key, value] : c.other.items())
                EXPECT_EQ(vendor.request(0).value(key, none), value) << key;
        // What the chat sends next is what the test's last request carried.
        EXPECT_EQ(chat_reasoning_fields(
                      chat_provider("", c.protocol, c.model, in.base_url.value(), endpoints), c.model)
                      .value("thinking", none),
                  c.thinking.back());
    }
}

// The chat's OpenAI provider does not send for the models that need the Responses API, so the test sends
// nothing either and names the models to use; another API type, or DeepSeek's provider, takes them.
TEST_F(ConnectionTest, AModelTheChatsProviderRefusesIsRefusedWithNothingSent) {
    struct Case {
        const char* protocol;
        const char* model;
        bool refused;
    };
    server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatOk));
    server.on("POST", "/v1/messages", ScriptedResponse::json(200, R"({"type":"message","content":[]})"));
    std::size_t sent = 0;
    for (const Case& c :
         {Case{"openai", "o3-mini", true}, Case{"openai", "o4-mini", true}, Case{"openai", "gpt-5", true},
          Case{"openai", "o1", false}, Case{"openai", "gpt-4o", false}, Case{"anthropic", "gpt-5", false}}) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.model);
        auto in = openai_input(server.base_url());
        in.protocol = c.protocol;
        in.model = c.model;
        const auto json = run(in).to_json();
        if (c.refused) {
            EXPECT_EQ(json["ok"], false);
            EXPECT_EQ(json["failure"], "model_unsupported");
            EXPECT_EQ(json["supported_models"], nlohmann::json::array({"gpt-4o", "gpt-4o-mini"}));
            EXPECT_EQ(json["status"], nullptr);
        } else {
            EXPECT_EQ(json["ok"], true) << json.dump();
            EXPECT_EQ(json["supported_models"], nlohmann::json::array());
            ++sent;
        }
        EXPECT_EQ(server.request_count(), sent);
    }
}

TEST_F(ConnectionTest, ALimitTheServiceNamesIsTriedOnceAndKeptForTheChat) {
    testing::ModelServer vendor(
        testing::VendorRules{testing::Vendor::openai, {{"test-unlisted-model", 5000}}, {}});
    auto in = openai_input(vendor.http.base_url());
    in.model = "test-unlisted-model";
    auto result = run(in);
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    ASSERT_EQ(vendor.http.request_count(), 2u);
    EXPECT_EQ(vendor.request(0)["max_tokens"], 32000);
    EXPECT_EQ(vendor.request(1)["max_tokens"], 5000);
    EXPECT_EQ(chat_output_limit("openai", "test-unlisted-model"), 5000u);
    // A refusal that names no limit is the test's answer, as before.
    in.model = "test-not-served";
    result = run(in);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(vendor.http.request_count(), 3u);
    EXPECT_EQ(result.error.value_or("").find("端点不存在（404）"), 0u) << result.error.value_or("");
}

// A model that thinks but writes at most 4096 tokens, thinking included: the service names its limit and
// refuses a budget not below max_tokens. The test sends the budget below the limit it learned, as the chat
// then does, and passes.
TEST_F(ConnectionTest, AThinkingBudgetGoesBelowTheLimitTheServiceNames) {
    testing::ModelServer vendor(
        testing::VendorRules{testing::Vendor::anthropic, {{"test-small-thinker", 4096}}, {}});
    auto in = openai_input(vendor.http.base_url());
    in.protocol = "anthropic";
    in.model = "test-small-thinker";
    auto result = run(in);
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    ASSERT_EQ(vendor.http.request_count(), 2u);
    const auto enabled = [](std::uint32_t budget) {
        return nlohmann::json{{"budget_tokens", budget}, {"type", "enabled"}};
    };
    EXPECT_EQ(vendor.request(0)["max_tokens"], 32000);
    EXPECT_EQ(vendor.request(0)["thinking"], enabled(5000));
    EXPECT_EQ(vendor.request(1)["max_tokens"], 4096);
    EXPECT_EQ(vendor.request(1)["thinking"], enabled(2048));
    EXPECT_EQ(chat_reasoning_fields(ChatProvider::Anthropic, in.model)["thinking"], enabled(2048));
}

// Services that serve a model only streamed refuse a request that asks for a whole reply, as the chat never
// sends one: the test asks as the chat asks and passes once the stream opens, reading no further (the stream
// is held open after its first event). A stream that opens with an error, or not in the protocol's form,
// fails with the service's words (one that says the service is overloaded is asked again, as below).
TEST_F(ConnectionTest, AServiceThatServesOnlyStreamedPassesAsItsChatDoes) {
    const auto streamed_only = [](std::string refusal, std::string opening) {
        return
            [refusal = std::move(refusal), opening = std::move(opening)](const testing::RecordedRequest& r) {
                if (!nlohmann::json::parse(r.body, nullptr, false).value("stream", false))
                    return ScriptedResponse::json(400, refusal);
                auto stream = ScriptedResponse::sse(opening, {7}, 0ms);
                stream.stall_after = true;
                return stream;
            };
    };
    const std::string openai_refusal =
        R"({"error":{"message":"This model only support stream mode, please enable the stream parameter.",)"
        R"("type":"invalid_request_error"}})";
    const std::string anthropic_refusal =
        R"({"type":"error","error":{"type":"invalid_request_error","message":"stream must be true while )"
        R"(thinking is enabled"}})";
    struct Case {
        const char* protocol;
        std::string refusal;
        std::string opening;
        std::optional<std::string> failure;
        std::string error;
    };
    const Case cases[] = {
        {"openai", openai_refusal,
         ": keep-alive\n\ndata: "
         "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n",
         std::nullopt, ""},
        {"anthropic", anthropic_refusal,
         "event: message_start\ndata: "
         "{\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"content\":[]}}\n\n",
         std::nullopt, ""},
        {"openai", openai_refusal, "data: {\"error\":{\"message\":\"model not served\"}}\n\n", "http_error",
         "请求失败（HTTP 200）：model not served"},
        {"anthropic", anthropic_refusal,
         "event: error\ndata: "
         "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"Bad\"}}\n\n",
         "http_error", "请求失败（HTTP 200）：Bad"},
        {"openai", openai_refusal, "data: [DONE]\n\n", "bad_format",
         "响应不是预期的协议格式，检查 API 类型与 Base URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opening);
        server.on("POST", "*", streamed_only(c.refusal, c.opening));
        auto in = openai_input(server.base_url());
        in.protocol = c.protocol;
        const auto before = server.request_count();
        const auto result = run(in);
        EXPECT_EQ(server.request_count(), before + 1);
        const auto json = result.to_json();
        EXPECT_EQ(json["ok"], !c.failure) << json.dump();
        EXPECT_EQ(json["failure"], c.failure ? nlohmann::json(*c.failure) : nlohmann::json()) << json.dump();
        EXPECT_EQ(result.error.value_or(""), c.error);
        EXPECT_LT(result.latency_ms, 9000u);
    }
}

TEST_F(ConnectionTest, RepliesOfTheWrongShapeAreNotOk) {
    const std::string wrong = "响应不是预期的协议格式，检查 API 类型与 Base URL";
    server.on("POST", "/v1/chat/completions",
              ScriptedResponse::json(200, R"({"type":"message","content":[]})"));
    EXPECT_EQ(run(openai_input(server.base_url())).error, wrong);
    server.on("POST", "/v1/chat/completions", ScriptedResponse::text(200, "<html>hello</html>"));
    EXPECT_EQ(run(openai_input(server.base_url())).error, wrong);
    // A body over the 1 MiB cap is not read and counts as no JSON at all.
    server.on("POST", "/v1/chat/completions", ScriptedResponse::generated(2 * 1024 * 1024));
    auto big = run(openai_input(server.base_url()));
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.error, wrong);
    auto big_error = ScriptedResponse::generated(2 * 1024 * 1024);
    big_error.status = 500;
    server.on("POST", "/v1/chat/completions", big_error);
    EXPECT_EQ(run(openai_input(server.base_url())).error, "请求失败（HTTP 500）");
}

TEST_F(ConnectionTest, AnErrorStatusShowsTheServiceMessageWithTheEchoedKeyMasked) {
    server.on("POST", "/v1/chat/completions",
              ScriptedResponse::json(
                  401, R"({"error":{"message":"Incorrect API key provided: sk-test-key-123456."}})"));
    auto result = run(openai_input(server.base_url()));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "鉴权失败，检查 API Key（HTTP 401）：Incorrect API key provided: sk-***.");
}

TEST_F(ConnectionTest, ATimeOutAndARefusedLocalPortAreResultsNotErrors) {
    server.on("POST", "/v1/chat/completions", [](const testing::RecordedRequest&) {
        auto r = ScriptedResponse::json(200, kChatOk);
        r.delay = 11s;
        return r;
    });
    auto slow = run(openai_input(server.base_url()));
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.error, "请求超时（10 秒）");
    EXPECT_EQ(slow.to_json()["failure"], "timeout");
    EXPECT_GE(slow.latency_ms, 9000u);

    auto closed = run(openai_input("http://127.0.0.1:" + std::to_string(testing::free_port())));
    EXPECT_FALSE(closed.ok);
    ASSERT_TRUE(closed.error);
    EXPECT_EQ(closed.error->rfind("无法连接本机端点：", 0), 0u) << *closed.error;
}

// The window words a failure by its kind, so every failed result names one (with the status of a reply).
TEST_F(ConnectionTest, EveryFailureNamesItsKindAndTheStatusOfTheReply) {
    const struct {
        ScriptedResponse reply;
        const char* failure;
        int status;
    } cases[] = {
        {ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key"}})"), "key_refused", 401},
        {ScriptedResponse::json(403, "{}"), "key_refused", 403},
        {ScriptedResponse::json(404, "{}"), "endpoint_missing", 404},
        {[] {
             auto r = ScriptedResponse::json(429, "{}");
             r.headers = {{"Retry-After", "0"}};  // the chat's retries, at once
             return r;
         }(),
         "rate_limited", 429},
        {ScriptedResponse::json(502, "{}"), "http_error", 502},
        {ScriptedResponse::json(200, R"({"type":"message"})"), "bad_format", 200},
    };
    for (const auto& c : cases) {
        server.on("POST", "/v1/chat/completions", c.reply);
        const auto json = run(openai_input(server.base_url())).to_json();
        EXPECT_EQ(json["ok"], false) << c.failure;
        EXPECT_EQ(json["failure"], c.failure);
        EXPECT_EQ(json["status"], c.status) << c.failure;
    }
    const auto closed =
        run(openai_input("http://127.0.0.1:" + std::to_string(testing::free_port()))).to_json();
    EXPECT_EQ(closed["failure"], "local_unreachable");
    EXPECT_EQ(closed["status"], nullptr);
}

// A service that refuses for now, rate-limited or overloaded, with the delay it asks for: the Test asks it
// again as the chat's loop does (after the delay, within the loop's retries) and passes once it answers; a
// service that never stops refusing is said to be busy or limiting requests once the retries ran out.
TEST_F(ConnectionTest, ABusyServiceIsAskedAgainAsTheChatAsksItAndSaidBusyWhenItStaysSo) {
    const std::string overloaded_event =
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
        "\"message\":\"Overloaded\"}}\n\n";
    struct Case {
        const char* protocol;
        ScriptedResponse refusal;
        const char* failure;
    };
    const auto refusal = [](int status, const char* body) {
        auto r = ScriptedResponse::json(status, body);
        r.headers = {{"Retry-After", "1"}};
        return r;
    };
    const Case cases[] = {
        {"openai", refusal(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"),
         "rate_limited"},
        {"openai", refusal(529, R"({"error":{"message":"The server is overloaded"}})"), "busy"},
        {"anthropic",
         refusal(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})"),
         "rate_limited"},
        {"anthropic",
         refusal(529, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"), "busy"},
        // Overloaded inside a stream that opened with 200, as both protocols may also say it; the chat then
        // waits its own back-off.
        {"anthropic", testing::stream(overloaded_event), "busy"},
        {"openai", testing::stream("data: {\"error\":{\"message\":\"model overloaded\"}}\n\n"), "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.refusal.status));
        const bool anthropic = std::string(c.protocol) == "anthropic";
        const std::string path = anthropic ? "/v1/messages" : "/v1/chat/completions";
        const ScriptedResponse ok =
            testing::stream(anthropic ? testing::anthropic_body(testing::Reply({"pong"}))
                                      : testing::openai_body(testing::Reply({"pong"})));
        auto in = openai_input(server.base_url());
        in.protocol = c.protocol;

        // Two refusals, then the answer: passed, after waiting what the service asked before each request.
        std::mutex mu;
        std::vector<std::chrono::steady_clock::time_point> arrived;
        server.on("POST", path, [&](const testing::RecordedRequest&) {
            std::lock_guard lock(mu);
            arrived.push_back(std::chrono::steady_clock::now());
            return arrived.size() <= 2 ? c.refusal : ok;
        });
        const auto passed = run(in);
        EXPECT_TRUE(passed.ok) << passed.error.value_or("");
        ASSERT_EQ(arrived.size(), 3u);
        // The service's one second, or the back-off's first wait (a second, shortened by up to a quarter).
        const auto least = c.refusal.status == 200 ? 740ms : 990ms;
        for (std::size_t i = 1; i < arrived.size(); ++i)
            EXPECT_GE(arrived[i] - arrived[i - 1], least) << i;
        if (c.refusal.status == 200)
            continue;  // without a delay of the service's, the back-off's five waits take half a minute

        // Refused every time, at once: the first request and the loop's five retries, then why.
        auto always = c.refusal;
        always.headers = {{"Retry-After", "0"}};
        server.on("POST", path, always);
        const std::size_t before = server.request_count();
        const auto busy = run(in).to_json();
        EXPECT_EQ(server.request_count() - before, 1u + chat_retry().max_retries);
        EXPECT_EQ(busy["ok"], false);
        EXPECT_EQ(busy["failure"], c.failure);
        EXPECT_EQ(busy["status"], c.refusal.status);
    }
}

TEST_F(ConnectionTest, ASavedRecordIsTestedByItsIdAloneWithItsStoredKey) {
    services.ensure_migrated();
    ASSERT_TRUE(dir.secrets().set("provider:deepseek", "sk-stored-deepseek").ok());
    server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatOk));
    ProviderInput by_id;
    by_id.provider_id = "deepseek";
    auto result = run(by_id);
    EXPECT_TRUE(result.ok);
    auto req = server.requests().at(0);
    // The built-in record's blank base became the (loopback) official DeepSeek endpoint.
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-stored-deepseek");
    EXPECT_NE(req.body.find(R"("model":"deepseek-flash")"), std::string::npos);
}

TEST_F(ConnectionTest, WithoutAKeyOnlyALocalEndpointIsTriedAndItGetsNoKeyHeader) {
    auto remote = openai_input("https://api.example.com", "  ");
    auto refused = test_connection(services, remote);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "key_required");

    server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatOk));
    auto local = openai_input("http://localhost:" + std::to_string(server.port()), "");
    EXPECT_TRUE(run(local).ok);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);

    // A ".localhost" name is local, and its request goes to this machine whatever resolvers say.
    auto named = openai_input("http://api.localhost:" + std::to_string(server.port()), std::nullopt);
    EXPECT_TRUE(run(named).ok);

    ProviderInput blank;
    blank.protocol = "openai";
    blank.base_url = "http://localhost:1";
    EXPECT_EQ(test_connection(services, blank).error().code, "name_required");
}

TEST(HttpErrorText, LabelsStatusesAndCutsAndMasksTheDetail) {
    EXPECT_EQ(describe_http_error(500, ""), "请求失败（HTTP 500）");
    EXPECT_EQ(describe_http_error(403, "  no  "), "鉴权失败，检查 API Key（HTTP 403）：no");
    EXPECT_EQ(describe_http_error(404, ""),
              "端点不存在（404），检查 Base URL 是否包含正确的路径（HTTP 404）");
    EXPECT_EQ(describe_http_error(429, "slow down"), "请求被限流（429）（HTTP 429）：slow down");
    std::string long_text(150, 'a');
    long_text += std::string(150, 'b');
    auto described = describe_http_error(400, long_text);
    EXPECT_EQ(described, "请求失败（HTTP 400）：" + std::string(150, 'a') + std::string(50, 'b'));
    std::string chinese;
    for (int i = 0; i < 300; ++i)
        chinese += "错";
    EXPECT_EQ(base::utf8::count(describe_http_error(400, chinese)),
              base::utf8::count("请求失败（HTTP 400）：") + 200);
}

TEST(KeyMasking, OnlyKeyLikeRunsAndTheKeySentAreMasked) {
    EXPECT_EQ(redact_secrets("sk-abcde stays"), "sk-abcde stays");
    EXPECT_EQ(redact_secrets("key sk-abcdefghijklmnopqrst end"), "key sk-*** end");
    EXPECT_EQ(redact_secrets("a sk-12345678 b sk-x_y-z c"), "a sk-*** b sk-x_y-z c");
    EXPECT_EQ(redact_secrets("SK-ABCDEFGHIJKLMNOP"), "SK-ABCDEFGHIJKLMNOP");
    EXPECT_EQ(scrub_key_literal("bad key abc123 and abc123abc123", " abc123 "),
              "bad key sk-*** and sk-***sk-***");
    EXPECT_EQ(scrub_key_literal("unchanged", "   "), "unchanged");
}

}  // namespace
}  // namespace tolm::ai_services
