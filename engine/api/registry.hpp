// The providers the engine may use, keyed by id, with one default; and the functions that decide which
// provider object serves an id: from the environment, the credential store, the engine configuration or a
// bare key. Providers that live in other parts of the engine (Anthropic, Gemini, Cohere, MiniMax, Bedrock,
// Copilot, Codex, Azure, the OpenAI provider and the free-mode router) are reached through
// ProviderFactories, which the application installs once; an absent factory means that provider is absent.
// The Anthropic provider is built from the Anthropic client's own settings record (ClientConfig).
// Construction never fails: a provider that cannot be configured is simply not there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/free_router.hpp"
#include "engine/api/provider.hpp"
#include "engine/core/config.hpp"

namespace ostrel::api {

struct ProviderFactories {
    std::function<SharedProvider(const ClientConfig&)> anthropic;
    // The OpenAI provider with a key (possibly empty) and, when given, a replaced origin.
    std::function<SharedProvider(std::string key, std::optional<std::string> base)> openai;
    std::function<SharedProvider(std::string key)> google;
    std::function<SharedProvider(std::string key)> cohere;
    std::function<SharedProvider()> cohere_from_env;
    std::function<SharedProvider(std::string key, std::optional<std::string> base,
                                 std::optional<std::string> service_tier)>
        minimax;
    std::function<SharedProvider()> bedrock_from_env;
    std::function<SharedProvider(std::string token)> copilot;
    std::function<SharedProvider()> codex_from_stored;
    std::function<SharedProvider()> azure_from_env;
    std::function<SharedProvider(std::string resource_name, std::string key)> azure;
    // The free-mode router over the upstreams that have a key, in table order.
    std::function<SharedProvider(std::vector<FreeEntry> entries)> free;
    // The engine's credential store: the ids it holds credentials for, and the key for one id (the store's
    // own rules, its environment fallback included). An unreadable store behaves as an empty one.
    std::function<std::vector<std::string>()> auth_provider_ids;
    std::function<std::optional<std::string>(std::string_view id)> auth_api_key_for;
};

// The factories this library fills itself: Anthropic, MiniMax, Cohere, Google, Bedrock (from the
// environment), the OpenAI provider, Azure OpenAI (from a resource and key, or from the environment) and the
// free-mode router. The process-wide factories start as these.
ProviderFactories builtin_provider_factories();

// Replaces the process-wide factories; returns the previous ones.
ProviderFactories set_provider_factories(ProviderFactories factories);
ProviderFactories provider_factories();

// set_default with an id that is not registered: a programming error.
class UnregisteredProvider : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class ProviderRegistry {
  public:
    ProviderRegistry() = default;  // empty, default "anthropic"

    // Under the provider's own id, replacing one registered before.
    void register_provider(SharedProvider provider);
    // Exact id, then the alias's canonical id ("lmstudio", "llamacpp", "llama-server").
    SharedProvider get(std::string_view id) const;
    // Throws UnregisteredProvider ("set_default: provider '{id}' is not registered").
    void set_default(std::string id);
    const std::string& default_id() const { return default_id_; }
    SharedProvider default_provider() const { return get(default_id_); }
    std::vector<std::string> ids() const;

    static ProviderRegistry with_anthropic(const ClientConfig& config);
    ProviderRegistry with_openai_if_key_set() &&;
    ProviderRegistry with_google_if_key_set() &&;
    ProviderRegistry with_azure_if_configured() &&;
    ProviderRegistry with_bedrock_if_configured() &&;
    ProviderRegistry with_copilot_if_configured() &&;
    ProviderRegistry with_codex_if_configured() &&;
    ProviderRegistry with_cohere_if_key_set() &&;
    ProviderRegistry with_available_providers() &&;

    static ProviderRegistry from_environment(const ClientConfig& config);
    static ProviderRegistry from_environment_with_auth_store(const ClientConfig& config);
    // Also sets REQUEST_TIMEOUT_SECS from the selected provider's time-out.
    static ProviderRegistry from_config(const core::Config& config, const ClientConfig& client);

  private:
    std::map<std::string, SharedProvider, std::less<>> providers_;
    std::string default_id_ = "anthropic";
};

SharedProvider provider_from_config(const core::Config& config, std::string_view id);
SharedProvider provider_from_key(std::string_view id, std::string key);
SharedProvider build_free_provider();
SharedProvider runtime_provider_for(std::string_view id);
bool is_known_provider_id(std::string_view id);
std::optional<std::string> resolve_provider_api_base(const core::Config& config, std::string_view id);

}  // namespace ostrel::api
