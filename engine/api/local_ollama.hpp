// Ollama's own listing: "/api/tags" for the names, "/api/show" per model for its context length and size.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/compat_provider.hpp"

namespace ostrel::api {

Result<std::vector<ModelInfo>, ProviderError> discover_models_ollama_native(
    const OpenAiCompatProvider& provider, const CancellationToken& cancel);
// "qwen2.5-coder:7b-instruct-q4_K_M" -> "Qwen2.5 Coder (7B, Q4_K_M)".
std::string ollama_display_name(std::string_view name);
// The context length an "/api/show" answer gives, from model_info or the "num_ctx" parameter.
std::optional<std::uint32_t> extract_num_ctx(const nlohmann::json& show);

}  // namespace ostrel::api

namespace ostrel::api {

// LM Studio's own listing ("/api/v1/models"): loaded "llm" instances only. Fails on any transport, status
// or shape problem; the caller then falls back to "/models".
std::optional<std::vector<ModelInfo>> discover_models_lm_studio_native(const OpenAiCompatProvider& provider,
                                                                       const CancellationToken& cancel);
// The loaded instances of an "/api/v1/models" answer; nothing when the answer does not have its shape.
std::optional<std::vector<ModelInfo>> parse_lm_studio_native_models(const nlohmann::json& answer,
                                                                    const ProviderId& provider);

}  // namespace ostrel::api
