/*
 * Checks which provider object ends up serving an id when keys come from the environment, the
 * configuration, the credential store or a bare key. The RegistryTest fixture installs its own
 * lambdas as the process-wide factories, so Anthropic, OpenAI, Google and free-mode requests yield
 * FakeProvider objects, while ids such as groq, deepseek and mistral yield real
 * OpenAiCompatProvider objects. Tests set up stored_, a Config or environment variables first and
 * then ask the registry, reading back what the lambdas recorded in the fixture. The last test runs
 * outside the fixture, on the factories the process already holds, and sends one request to a
 * scripted local server.
 */
#include "engine/api/registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/api/compat_provider.hpp"
#include "engine/api/provider_test_support.hpp"
#include "engine/core/resolve.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::api {
namespace {

using test::FakeProvider;

// The object is shared as const, so a test that wants the key back must cast to const
// FakeProvider.
SharedProvider fake(std::string id, std::string key = {}) {
    return std::make_shared<const FakeProvider>(std::move(id), std::move(key));
}

// SetUp saves and clears these names, and TearDown restores them. A key left over from the
// developer's shell would register an extra provider and break checks such as the exact id list in
// FromEnvironment, so a variable that can switch on a provider belongs here too.
constexpr const char* kKeyVariables[] = {"OPENAI_API_KEY",
                                         "GOOGLE_API_KEY",
                                         "GOOGLE_GENERATIVE_AI_API_KEY",
                                         "GITHUB_TOKEN",
                                         "DEEPSEEK_API_KEY",
                                         "GROQ_API_KEY",
                                         "XAI_API_KEY",
                                         "OPENROUTER_API_KEY",
                                         "TOGETHER_API_KEY",
                                         "PERPLEXITY_API_KEY",
                                         "CEREBRAS_API_KEY",
                                         "DEEPINFRA_API_KEY",
                                         "VENICE_API_KEY",
                                         "DASHSCOPE_API_KEY",
                                         "MISTRAL_API_KEY",
                                         "SAMBANOVA_API_KEY",
                                         "HF_TOKEN",
                                         "MINIMAX_API_KEY",
                                         "NVIDIA_API_KEY",
                                         "SILICONFLOW_API_KEY",
                                         "MOONSHOT_API_KEY",
                                         "ZHIPU_API_KEY",
                                         "ZAI_API_KEY",
                                         "NEBIUS_API_KEY",
                                         "NOVITA_API_KEY",
                                         "OVHCLOUD_API_KEY",
                                         "SCALEWAY_API_KEY",
                                         "VULTR_API_KEY",
                                         "BASETEN_API_KEY",
                                         "FRIENDLI_TOKEN",
                                         "UPSTAGE_API_KEY",
                                         "STEPFUN_API_KEY",
                                         "FIREWORKS_API_KEY",
                                         "OPENCODE_API_KEY",
                                         "AZURE_RESOURCE_NAME",
                                         "AZURE_API_KEY",
                                         "OSTREL_HOME",
                                         "OPENAI_BASE_URL",
                                         "OLLAMA_HOST",
                                         "LM_STUDIO_HOST",
                                         "LLAMA_CPP_HOST"};

// Gives each test an environment without provider keys, an empty credential store and recording
// factories. Environment, factories and request time-out belong to the whole process, so whatever
// a test changes there must be undone in TearDown.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Values are copied into strings before anything is unset, because the pointer from getenv
        // need not stay valid once the environment changes.
        for (const char* name : kKeyVariables)
            if (const char* v = getenv(name))
                saved_.emplace_back(name, v);
        for (const char* name : kKeyVariables)
            unsetenv(name);
        // Factories not assigned below stay empty, which the registry treats as an absent
        // provider.
        ProviderFactories f;
        // This lambda and several below capture the fixture, so they must not stay installed after
        // it is destroyed.
        f.anthropic = [this](const ClientConfig& c) {
            // The registry hands on the client's own settings record: a client builds from it as given.
            auto client = AnthropicClient::create(c);
            // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used
            // in a lambda that returns a provider. Hence the separate check before the client is
            // dereferenced.
            EXPECT_TRUE(client);
            if (client)
                anthropic_settings_ = client->config();
            return fake("anthropic", c.api_key);
        };
        f.openai = [](std::string key, std::optional<std::string>) { return fake("openai", key); };
        f.google = [](std::string key) { return fake("google", key); };
        f.free = [this](std::vector<FreeEntry> entries) {
            // Cleared on every call, so free_rows_ describes the latest router only and a test can
            // build several in a row.
            free_rows_.clear();
            for (const auto& e : entries)
                free_rows_.push_back(std::string(e.upstream.id));
            return fake("free");
        };
        f.auth_provider_ids = [this] {
            std::vector<std::string> ids;
            for (const auto& [id, _] : stored_)
                ids.push_back(id);
            return ids;
        };
        // An id stored with an empty key comes back as an engaged optional holding "", not as
        // nullopt. The tests use this to check that the registry itself rejects empty keys.
        f.auth_api_key_for = [this](std::string_view id) -> std::optional<std::string> {
            auto it = stored_.find(std::string(id));
            return it == stored_.end() ? std::nullopt : std::optional(it->second);
        };
        previous_ = set_provider_factories(std::move(f));
    }
    void TearDown() override {
        // The earlier factories go back first, which drops the lambdas that point into this
        // fixture.
        set_provider_factories(std::move(previous_));
        // saved_ holds only variables that were set before the test. One that the test added, such
        // as GROQ_API_KEY, would survive the restore loop if it were not removed here.
        for (const char* name : kKeyVariables)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
        // from_config writes this process-wide value; without the reset, the 42 seconds from one
        // test would carry over into the next.
        REQUEST_TIMEOUT_SECS.store(kDefaultRequestTimeoutSecs);
    }

    tolm::testing::TempHome home_;
    std::vector<std::pair<std::string, std::string>> saved_;
    ProviderFactories previous_;
    // The fake credential store, id to key. The lambdas read it at call time, so a test may
    // replace it between two calls.
    std::map<std::string, std::string> stored_;
    // Upstream ids given to the free factory, in the order received.
    std::vector<std::string> free_rows_;
    // Settings read back from a real AnthropicClient; empty until the anthropic factory has run.
    std::optional<ClientConfig> anthropic_settings_;
};

TEST_F(RegistryTest, AliasesAndDefault) {
    ProviderRegistry r;
    r.register_provider(fake("lm-studio"));
    r.register_provider(fake("llama-cpp"));
    EXPECT_TRUE(r.get("lmstudio"));
    // Aliases match exactly, case included.
    EXPECT_FALSE(r.get("LMStudio"));
    // The alias is resolved before it is stored, so default_id() reports the canonical id.
    r.set_default("llama-server");
    EXPECT_EQ(r.default_id(), "llama-cpp");
    try {
        r.set_default("nope");
        FAIL() << "no throw";
    } catch (const UnregisteredProvider& e) {
        EXPECT_STREQ(e.what(), "set_default: provider 'nope' is not registered");
    }
}

TEST_F(RegistryTest, FromEnvironment) {
    auto bare = ProviderRegistry::from_environment(ClientConfig::defaults());
    // The ids come out sorted because the registry keeps them in a std::map. The three besides
    // anthropic are registered without any key.
    EXPECT_EQ(bare.ids(), (std::vector<std::string>{"anthropic", "llama-cpp", "lm-studio", "ollama"}));
    EXPECT_EQ(bare.default_id(), "anthropic");

    setenv("OPENAI_API_KEY", "", 1);  // set, even empty: registered
    setenv("GROQ_API_KEY", "", 1);    // empty: not registered
    setenv("DEEPSEEK_API_KEY", "sk-d", 1);
    auto r = ProviderRegistry::from_environment(ClientConfig::defaults());
    EXPECT_TRUE(r.get("openai"));
    EXPECT_FALSE(r.get("groq"));
    EXPECT_TRUE(r.get("deepseek"));
}

TEST_F(RegistryTest, FromConfigSelectsConfiguredProvider) {
    core::Config config{};
    config.provider = "groq";
    config.provider_configs["groq"].api_key = "gsk-1";
    config.request_timeout_secs = 42;
    auto r = ProviderRegistry::from_config(config, ClientConfig::defaults());
    ASSERT_TRUE(r.get("groq"));
    EXPECT_EQ(r.default_id(), "groq");
    EXPECT_EQ(REQUEST_TIMEOUT_SECS.load(), 42u);
    auto groq = std::dynamic_pointer_cast<const OpenAiCompatProvider>(r.get("groq"));
    ASSERT_TRUE(groq);
    EXPECT_EQ(groq->api_key(), std::optional<std::string>("gsk-1"));

    // An unknown provider name does not throw; the default stays anthropic.
    core::Config unknown{};
    unknown.provider = "no-such-vendor";
    EXPECT_EQ(ProviderRegistry::from_config(unknown, ClientConfig::defaults()).default_id(), "anthropic");

    core::Config disabled{};
    disabled.provider = "groq";
    disabled.provider_configs["groq"].api_key = "gsk-1";
    // The switch wins over a usable key.
    disabled.provider_configs["groq"].enabled = false;
    EXPECT_FALSE(provider_from_config(disabled, "groq"));
}

TEST_F(RegistryTest, ConfiguredBaseUrls) {
    core::Config config{};
    config.provider_configs["mistral"].api_base = "http://127.0.0.1:9/v1";
    config.provider_configs["mistral"].api_key = "m";
    // No key is given for groq, yet a provider is still built, and its base gains "/v1".
    config.provider_configs["groq"].api_base = "http://127.0.0.1:9";
    auto mistral =
        std::dynamic_pointer_cast<const OpenAiCompatProvider>(provider_from_config(config, "mistral"));
    ASSERT_TRUE(mistral);
    // The configured base is not used for mistral, whereas groq below does take its own.
    EXPECT_EQ(mistral->base_url().find("127.0.0.1"), std::string::npos);
    auto groq = std::dynamic_pointer_cast<const OpenAiCompatProvider>(provider_from_config(config, "groq"));
    ASSERT_TRUE(groq);
    EXPECT_EQ(groq->base_url(), "http://127.0.0.1:9/v1");

    struct Case {
        const char* id;
        const char* base;
        std::optional<std::string> want;
    };
    // For openai, trailing slashes and "/v1" endings are removed repeatedly, so "/v1/v1" leaves
    // the bare origin. For groq the result ends in exactly one "/v1": "/api" becomes "/api/v1",
    // "/v1//" becomes "/v1", and "/" shrinks to nothing before "/v1" is added. For anthropic the
    // text is kept as written, final slash included.
    const Case cases[] = {
        {"openai", "http://127.0.0.1:1/v1/", "http://127.0.0.1:1"},
        {"openai", "http://127.0.0.1:1/v1/v1", "http://127.0.0.1:1"},
        {"groq", "http://h:1/api", "http://h:1/api/v1"},
        {"groq", "http://h:1/v1//", "http://h:1/v1"},
        {"groq", "/", "/v1"},
        {"anthropic", "http://h:1/x/", "http://h:1/x/"},
    };
    for (const auto& c : cases) {
        core::Config cfg{};
        cfg.provider_configs[c.id].api_base = c.base;
        EXPECT_EQ(resolve_provider_api_base(cfg, c.id), c.want) << c.id << " " << c.base;
    }
}

TEST_F(RegistryTest, KeysAndStoredCredentials) {
    EXPECT_TRUE(is_known_provider_id("amazon-bedrock"));
    EXPECT_TRUE(is_known_provider_id("lmstudio"));
    EXPECT_FALSE(is_known_provider_id("bedrock"));

    auto anthropic = std::dynamic_pointer_cast<const FakeProvider>(provider_from_key("anthropic", "sk-a"));
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->key(), "sk-a");
    // Only the anthropic factory fills this, so the check also proves that the bare key went
    // through it.
    ASSERT_TRUE(anthropic_settings_);
    EXPECT_EQ(anthropic_settings_->api_key, "sk-a");
    EXPECT_EQ(anthropic_settings_->api_base, core::vendor_endpoints().anthropic);
    EXPECT_EQ(anthropic_settings_->request_timeout, std::chrono::seconds(REQUEST_TIMEOUT_SECS.load()));
    EXPECT_FALSE(anthropic_settings_->use_oauth || anthropic_settings_->use_codex);
    EXPECT_FALSE(provider_from_key("azure", "k"));
    auto deepseek = std::dynamic_pointer_cast<const OpenAiCompatProvider>(provider_from_key("deepseek", ""));
    ASSERT_TRUE(deepseek);
    // An empty bare key still yields a provider, but one that reports no key rather than an empty
    // one.
    EXPECT_FALSE(deepseek->api_key());

    // An empty key in the store counts as no credential, unlike the empty bare key above: groq is
    // left out of the registry and gets no runtime provider either.
    stored_ = {{"xai", "xk"}, {"groq", ""}};
    auto r = ProviderRegistry::from_environment_with_auth_store(ClientConfig::defaults());
    EXPECT_TRUE(r.get("xai"));
    EXPECT_FALSE(r.get("groq"));
    EXPECT_TRUE(runtime_provider_for("xai"));
    EXPECT_FALSE(runtime_provider_for("groq"));
}

TEST_F(RegistryTest, FreeProviderRows) {
    stored_ = {{"opencode-go", "oc"}};
    ASSERT_TRUE(build_free_provider());
    // A credential stored under opencode-go enables the row whose upstream id is opencode-zen.
    EXPECT_EQ(free_rows_, std::vector<std::string>{"opencode-zen"});

    // Blank and empty keys enable no row, and without rows there is no router at all.
    stored_ = {{"groq", "  "}, {"cerebras", ""}};
    EXPECT_FALSE(build_free_provider());

    // The store lists google before groq, but the expected rows are the other way round, which
    // shows that the order does not come from the store.
    stored_ = {{"google", "g"}, {"groq", "k"}};
    ASSERT_TRUE(build_free_provider());
    EXPECT_EQ(free_rows_, (std::vector<std::string>{"groq", "google"}));
}

// The factories the process starts with: each configured vendor gets its own provider, and MiniMax is sent to
// the configured base without its trailing "/".
TEST(BuiltInFactories, ConfiguredVendorsGetTheirOwnProviders) {
    tolm::testing::TempHome home;  // no stored Codex sign-in
    tolm::testing::ScopedEnv minimax_base("MINIMAX_BASE_URL", nullptr);
    tolm::testing::ScriptedHttpServer server;
    server.on("POST", "/v1/messages",
              tolm::testing::ScriptedResponse::json(401, R"({"error":{"message":"no"}})"));
    core::Config config{};
    // Each key contains its id, so the header check at the end can tell that the minimax key was
    // the one sent.
    for (const char* id : {"google", "cohere", "github-copilot", "minimax"})
        config.provider_configs[id].api_key = std::string("k-") + id;
    // With the slash left in place, the request target would come out as "//v1/messages".
    config.provider_configs["minimax"].api_base = server.base_url() + "/";

    const std::pair<const char*, std::string_view> cases[] = {{"google", "Google"},
                                                              {"cohere", "Cohere"},
                                                              {"github-copilot", "GitHub Copilot"},
                                                              {"minimax", "MiniMax"}};
    for (const auto& [id, name] : cases) {
        auto provider = provider_from_config(config, id);
        ASSERT_TRUE(provider) << id;
        EXPECT_EQ(provider->name(), name) << id;
    }
    EXPECT_EQ(ProviderRegistry::with_anthropic(ClientConfig::defaults()).get("anthropic")->name(),
              "Anthropic");
    EXPECT_FALSE(provider_from_config(config, "codex"));

    auto refused =
        provider_from_config(config, "minimax")
            ->create_message(test::user_request("MiniMax-M3", 8), tolm::base::CancellationToken::none());
    // The scripted 401 must surface as AuthenticationFailed after a single request, so it is not
    // retried.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ProviderError::AuthenticationFailed>()) << refused.error().display();
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(server.requests()[0].target, "/v1/messages");
    EXPECT_EQ(server.requests()[0].header("x-api-key"), "k-minimax");
}

}  // namespace
}  // namespace ostrel::api
