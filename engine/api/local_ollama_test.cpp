#include "engine/api/local_ollama.hpp"

#include <gtest/gtest.h>

#include "testing/http_server.hpp"

namespace ostrel::api {
namespace {

using json = nlohmann::json;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

TEST(OllamaDisplayName, Examples) {
    struct Case {
        const char* name;
        const char* shown;
    };
    for (const auto& c : std::vector<Case>{{"qwen2.5-coder:7b-instruct-q4_K_M", "Qwen2.5 Coder (7B, Q4_K_M)"},
                                           {"llama3.2", "Llama3.2"},
                                           {"deepseek-r1:1.5b", "Deepseek R1 (1.5B)"},
                                           {"mistral:instruct", "Mistral (instruct)"},
                                           {"llama3:8b-instruct-fp16", "Llama3 (8B)"},
                                           {"my__model:latest", "My Model"}})
        EXPECT_EQ(ollama_display_name(c.name), c.shown) << c.name;
}

TEST(ExtractNumCtx, Sources) {
    EXPECT_EQ(
        extract_num_ctx(json::parse(R"({"model_info":{"a.context_length":5,"qwen2.context_length":7}})")),
        7u);
    EXPECT_EQ(extract_num_ctx(json::parse(R"({"model_info":{"z.context_length":-1,"b.context_length":9}})")),
              9u);
    EXPECT_EQ(extract_num_ctx(json::parse(R"({"parameters":"stop x\r\n  num_ctx   +8192 \nnum_ctx 1"})")),
              8192u);
    EXPECT_EQ(extract_num_ctx(json::parse(R"({"parameters":"num_ctx big"})")), std::nullopt);
}

TEST(OllamaDiscovery, ListsSortsAndFallsBack) {
    ScriptedHttpServer server;
    server.on("GET", "/api/tags",
              ScriptedResponse::json(200, R"({"models":[{"name":"llama3:8b"},{"name":3},{"name":"big:70b"},)"
                                          R"({"name":"qwen2.5-coder:7b"},{"name":"broken"}]})"));
    server.on("POST", "/api/show", [](const tolm::testing::RecordedRequest& r) {
        auto name = json::parse(r.body)["name"].get<std::string>();
        if (name == "broken")
            return ScriptedResponse::text(500, "no");
        std::uint64_t params = name == "big:70b" ? 70 : 8;
        return ScriptedResponse::json(
            200, json{{"model_info", {{"general.parameter_count", params}, {"llama.context_length", 131072}}}}
                     .dump());
    });
    ProviderQuirks q;
    q.local_server = true;
    q.ollama_native_base = server.base_url() + "/";
    auto provider = OpenAiCompatProvider("ollama", "Ollama", server.url("/v1")).with_quirks(q);
    auto models = provider.discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(models) << models.error().display();
    std::vector<std::string> ids;
    for (const auto& m : *models)
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"qwen2.5-coder:7b", "big:70b", "llama3:8b", "broken"}));
    EXPECT_EQ(models->at(0).name, "Qwen2.5 Coder (7B)");
    EXPECT_EQ(models->at(0).context_window, 131072u);
    EXPECT_EQ(models->at(0).max_output_tokens, 4096u);
    EXPECT_EQ(models->at(3).context_window, 4096u);
    EXPECT_EQ(models->at(3).max_output_tokens, 2048u);
    for (const auto& r : server.requests())
        EXPECT_FALSE(r.header("Authorization"));

    server.on("GET", "/api/tags", ScriptedResponse::text(200, "<html>"));
    auto bad = provider.discover_models(tolm::base::CancellationToken::none());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display().rfind("[ollama] Error 200: Failed to parse /api/tags JSON: ", 0), 0u);
}

TEST(LmStudioDiscovery, LoadedInstancesAndFallback) {
    ScriptedHttpServer server;
    server.on("GET", "/api/v1/models", ScriptedResponse::json(200, R"({"models":[
        {"type":"embedding","key":"e","loaded_instances":[{"id":"e1","config":{}}]},
        {"type":"llm","key":"qwen/qwen3","display_name":"Qwen3","max_context_length":99999999999,
         "loaded_instances":[{"id":"q1","config":{"context_length":8192}},{"id":"q2","config":{"context_length":null}}]},
        {"type":"llm","key":"k","display_name":null,"loaded_instances":[{"id":"q1","config":{}},{"id":"k1","config":{}}]},
        {"type":"llm","key":"unloaded"}]})"));
    ProviderQuirks q;
    q.local_server = true;
    q.lm_studio_native_base = server.base_url();
    auto provider = OpenAiCompatProvider("lm-studio", "LM Studio", server.url("/v1")).with_quirks(q);
    auto models = provider.discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(models) << models.error().display();
    std::vector<ModelInfo> expected{
        {"q1", ProviderId{"lm-studio"}, "Qwen3", 8192, 4096, std::nullopt, std::nullopt},
        {"q2", ProviderId{"lm-studio"}, "Qwen3", UINT32_MAX, 16384, std::nullopt, std::nullopt},
        {"k1", ProviderId{"lm-studio"}, "k", 128000, 16384, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(*models, expected);

    // A native answer of the wrong shape falls back to "/models" without a report.
    server.on("GET", "/api/v1/models", ScriptedResponse::json(200, R"({"models":[{"type":"llm"}]})"));
    server.on("GET", "/v1/models", ScriptedResponse::json(200, R"({"data":[{"id":"from-openai-route"}]})"));
    auto fallback = provider.discover_models(tolm::base::CancellationToken::none());
    ASSERT_TRUE(fallback);
    ASSERT_EQ(fallback->size(), 1u);
    EXPECT_EQ(fallback->at(0).id, "from-openai-route");
}

}  // namespace
}  // namespace ostrel::api
