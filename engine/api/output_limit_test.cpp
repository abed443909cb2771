// The output limit of a request: the catalogue's limits as the loop's routes spell the models, the vendors'
// own refusal texts read for the number they name, and the learned table.
#include "engine/api/output_limit.hpp"

#include <gtest/gtest.h>

#include "engine/api/model_registry.hpp"

namespace ostrel::api {
namespace {

TEST(OutputLimit, TheCatalogueKnowsTheSmallModelsAsTheRoutesNameThem) {
    const ModelRegistry registry = ModelRegistry::create();
    struct Case {
        const char* provider;
        const char* model;
        std::optional<std::uint32_t> limit;
    };
    for (const Case& c : {
             Case{"openai", "gpt-4o-mini", 16384},
             Case{"openai", "gpt-4o", 16384},
             Case{"anthropic", "claude-3-5-haiku-latest", 8192},
             Case{"anthropic", "claude-3-5-haiku-20241022", 8192},
             // DeepSeek behind the application's own provider id, and behind a generic OpenAI-type service.
             Case{"tolm-deepseek", "deepseek-chat", 8192},
             Case{"openai", "deepseek-chat", 8192},
             Case{"deepseek", "deepseek-reasoner", 65536},
             Case{"anthropic", "claude-sonnet-4-5", 64000},
             Case{"openai", "qwen-plus-unlisted", std::nullopt},
             Case{"tolm-deepseek", "deepseek-flash", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
        EXPECT_EQ(catalogue_output_limit(registry, c.provider, c.model), c.limit);
    }
}

TEST(OutputLimit, ReadsTheNumberEachVendorsRefusalNames) {
    struct Case {
        const char* text;
        std::uint32_t sent;
        std::optional<std::uint32_t> limit;
    };
    for (const Case& c : {
             // OpenAI (also for max_completion_tokens).
             Case{"max_tokens is too large: 32000. This model supports at most 16384 completion tokens, "
                  "whereas "
                  "you provided 32000.",
                  32000, 16384},
             Case{"max_completion_tokens is too large: 32000. This model supports at most 8000 completion "
                  "tokens, whereas you provided 32000.",
                  32000, 8000},
             // DeepSeek.
             Case{"Invalid max_tokens value, the valid range of max_tokens is [1, 8192]", 32000, 8192},
             // Anthropic.
             Case{"max_tokens: 32000 > 8192, which is the maximum allowed number of output tokens for "
                  "claude-3-5-haiku-20241022",
                  32000, 8192},
             // Compatible servers.
             Case{"`max_tokens` must be less than or equal to `8192`, the maximum value for `max_tokens` is "
                  "less than the `context_window` for this model",
                  32000, 8192},
             // Not a refusal of the output limit: the context, a rate, or a number that would not help.
             Case{"This model's maximum context length is 128000 tokens. However, your messages resulted in "
                  "130000 tokens.",
                  32000, std::nullopt},
             Case{"Rate limit reached: at most 3 requests per minute", 32000, std::nullopt},
             Case{"max_tokens is too large: 9000. This model supports at most 16384 completion tokens", 9000,
                  std::nullopt},
             Case{"the valid range of max_tokens is [1, 0]", 32000, std::nullopt},
             Case{"max_tokens must be at most 99999999999", 32000, std::nullopt},
             Case{"", 32000, std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(output_limit_in_refusal(c.text, c.sent), c.limit);
    }
}

TEST(OutputLimit, WhatAServiceSaidLowersTheRequestForThatModelOnly) {
    EXPECT_EQ(request_output_limit(32000, std::nullopt, "learned-model-a"), 32000u);
    EXPECT_EQ(request_output_limit(32000, 16384, "learned-model-a"), 16384u);
    EXPECT_EQ(request_output_limit(4000, 16384, "learned-model-a"), 4000u);

    remember_output_limit("learned-model-a", 12000);
    EXPECT_EQ(request_output_limit(32000, std::nullopt, "learned-model-a"), 12000u);
    EXPECT_EQ(request_output_limit(32000, 8192, "learned-model-a"), 8192u);
    // A larger number said later does not raise it; a smaller one lowers it.
    remember_output_limit("learned-model-a", 20000);
    EXPECT_EQ(learned_output_limit("learned-model-a"), 12000u);
    remember_output_limit("learned-model-a", 6000);
    EXPECT_EQ(learned_output_limit("learned-model-a"), 6000u);
    EXPECT_EQ(learned_output_limit("learned-model-b"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::api
