// Model listings of OpenAI-compatible servers: the "/models" route that every such server offers.
#pragma once

#include <string_view>

#include "engine/api/compat_provider.hpp"

namespace ostrel::api {

// GET {base_url}/models with the provider's headers; one record per entry with a string id.
Result<std::vector<ModelInfo>, ProviderError> discover_models_openai_route(
    const OpenAiCompatProvider& provider, const CancellationToken& cancel);
// The context window of a "/models" entry, known from its id.
std::uint32_t openai_route_context_window(std::string_view model_id);

}  // namespace ostrel::api
