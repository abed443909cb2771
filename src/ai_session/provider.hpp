// The model access of one assistant session, built from the active AI service's credentials: a registry
// holding exactly one provider (the Anthropic provider, DeepSeek over the OpenAI-compatible protocol with its
// thinking mode switched off, or the OpenAI Chat Completions provider at the service's address), the engine
// configuration entry for it, and the Anthropic Messages client the loop uses on the Anthropic route.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/provider.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/config.hpp"
#include "src/ai_services/chat_request.hpp"
#include "src/ai_services/records.hpp"

namespace tolm::ai_session::provider {

inline constexpr std::string_view kDeepSeekProviderId = "tolm-deepseek";

struct SessionModel {
    std::shared_ptr<ostrel::api::AnthropicClient> client;
    std::string default_provider_id;  // "anthropic", "tolm-deepseek" or "openai"
    ai_services::ChatProvider chat = ai_services::ChatProvider::OpenAi;  // which of them carries the chat
    std::shared_ptr<ostrel::api::ProviderRegistry> registry;
    ostrel::core::ProviderMap provider_configs;
};

// Fails only when the client's HTTP client cannot be built (its display text).
base::Result<SessionModel, std::string> build(
    const ai_services::LlmCredentials& credentials,
    const ai_services::Endpoints& endpoints = ai_services::Endpoints::official());

// The request with the provider options' "thinking" set to {"type": "disabled"} (options that are not an
// object become one).
ostrel::api::ProviderRequest with_thinking_disabled(ostrel::api::ProviderRequest request);

}  // namespace tolm::ai_session::provider
