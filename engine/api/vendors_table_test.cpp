#include "engine/api/vendors_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/temp_home.hpp"

namespace ostrel::api::vendors {
namespace {

using tolm::testing::ScopedEnv;

struct VendorsTest : ::testing::Test {
    tolm::testing::TempDir home;
    ScopedEnv ostrel_home{"OSTREL_HOME", home.path().c_str()};
    void write_settings(const std::string& text) { std::ofstream(home.path() / "settings.json") << text; }
};

TEST_F(VendorsTest, IdTableAndAliases) {
    struct Case {
        const char* asked;
        const char* id;
    };
    for (const auto& c : std::vector<Case>{{"deepseek", "deepseek"},
                                           {"llama-server", "llama-cpp"},
                                           {"llamacpp", "llama-cpp"},
                                           {"alibaba", "qwen"},
                                           {"moonshot", "moonshotai"},
                                           {"vultr-ai", "vultr"},
                                           {"togetherai", "together-ai"}}) {
        auto p = provider_for_id(c.asked);
        ASSERT_TRUE(p) << c.asked;
        EXPECT_EQ(p->id().id, c.id) << c.asked;
    }
    for (const char* missing : {"DeepSeek", "custom-openai", "", "openai"})
        EXPECT_FALSE(provider_for_id(missing)) << missing;
    EXPECT_EQ(custom_openai().id().id, "custom-openai");
    EXPECT_EQ(provider_for_id("alibaba")->quirks().default_temperature, 0.55);
    auto ds = deepseek();
    EXPECT_EQ(ds.base_url(), "https://" + api_host("deepseek") + "/v1");
    EXPECT_TRUE(ds.quirks().always_dsml && ds.quirks().reasoning_on_tool_turns && ds.quirks().stream_usage);
    EXPECT_EQ(openrouter().extra_headers().at(1), (std::pair<std::string, std::string>{"X-Title", "Ostrel"}));
    EXPECT_TRUE(moonshot().quirks().usage_in_choice);
    EXPECT_FALSE(ds.quirks().usage_in_choice);
}

TEST_F(VendorsTest, KeysFromEnvironment) {
    {
        ScopedEnv key("DEEPSEEK_API_KEY", "");
        EXPECT_FALSE(deepseek().api_key());
    }
    {
        ScopedEnv key("DEEPSEEK_API_KEY", " sk-1 ");
        EXPECT_EQ(deepseek().api_key(), " sk-1 ");
    }
    ScopedEnv shared("OPENCODE_API_KEY", "oc");
    EXPECT_EQ(opencode_go().api_key(), "oc");
    EXPECT_EQ(opencode_zen().api_key(), "oc");
}

TEST_F(VendorsTest, LocalServerAddresses) {
    {
        ScopedEnv host("OLLAMA_HOST", "http://localhost:11434/v1/");
        auto p = ollama();
        EXPECT_EQ(p.base_url(), "http://localhost:11434/v1");
        EXPECT_EQ(p.quirks().ollama_native_base, "http://localhost:11434");
        EXPECT_TRUE(p.quirks().local_server);
    }
    {
        ScopedEnv host("OLLAMA_HOST", "   ");
        EXPECT_EQ(ollama().base_url(), "http://localhost:11434/v1");
        write_settings(R"({"providers":{"ollama":{"api_base":"  http://127.0.0.1:9000/  "},)"
                       R"("custom-openai":{"api_base":" http://h:1 "}}})");
        EXPECT_EQ(ollama().quirks().ollama_native_base, "http://127.0.0.1:9000");
        EXPECT_EQ(custom_openai().base_url(), " http://h:1 ");
        write_settings(R"({"providers":{"custom-openai":{"api_base":"  "}}})");
        EXPECT_EQ(custom_openai().base_url(), "http://localhost:11434/v1");
    }
    {
        ScopedEnv host("LM_STUDIO_HOST", "http://127.0.0.1:1234/v1");
        EXPECT_EQ(lm_studio().base_url(), "http://127.0.0.1:1234/v1");
        EXPECT_EQ(lm_studio().quirks().lm_studio_native_base, "http://127.0.0.1:1234");
    }
    {
        ScopedEnv host("LLAMA_CPP_HOST", "http://127.0.0.1:8080/");
        EXPECT_EQ(llama_cpp().base_url(), "http://127.0.0.1:8080/v1");
    }
    ScopedEnv host("LLAMA_CPP_HOST", "http://127.0.0.1:8080/v1");
    EXPECT_EQ(llama_cpp().base_url(), "http://127.0.0.1:8080/v1/v1");
}

}  // namespace
}  // namespace ostrel::api::vendors
