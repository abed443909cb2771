/*
 * Turns one AI service's credentials into the provider, client and configuration a session talks
 * to its model with. The protocol "anthropic" is handled first and returns early, with one
 * configuration shared by the Messages client and the provider. Other protocols have their address
 * cleaned, and chat_provider then decides between DeepSeek and OpenAI. DeepSeek's provider is
 * wrapped, so a message request passes through with_thinking_disabled before it reaches the inner
 * provider. On each route the default provider and its configuration entry go by the same id.
 */
#include "src/ai_session/provider.hpp"

#include "base/utf8.hpp"
#include "engine/api/compat_provider.hpp"
#include "engine/api/openai_provider.hpp"
#include "engine/api/vendors_table.hpp"
#include "src/ai_services/chat_request.hpp"

namespace tolm::ai_session::provider {

namespace {

using ostrel::api::ProviderRequest;

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

// Switches the model's thinking mode off in every request it passes on.
class DeepSeekNoThinking final : public ostrel::api::LlmProvider {
  public:
    explicit DeepSeekNoThinking(ostrel::api::SharedProvider inner) : inner_(std::move(inner)) {}
    // The wrapper answers with its own id, under which the session looks it up, but passes on the
    // inner provider's display name.
    const ostrel::api::ProviderId& id() const override { return id_; }
    std::string_view name() const override { return inner_->name(); }
    base::Result<ostrel::api::ProviderResponse, ostrel::api::ProviderError> create_message(
        ProviderRequest request, const base::CancellationToken& cancel) const override {
        // Only this call and the streaming one change the request; the other calls go to the inner
        // provider as they are.
        return inner_->create_message(with_thinking_disabled(std::move(request)), cancel);
    }
    base::Result<ostrel::api::EventStreamPtr, ostrel::api::ProviderError> create_message_stream(
        ProviderRequest request, const base::CancellationToken& cancel) const override {
        return inner_->create_message_stream(with_thinking_disabled(std::move(request)), cancel);
    }
    base::Result<std::vector<ostrel::api::ModelInfo>, ostrel::api::ProviderError> discover_models(
        const base::CancellationToken& cancel) const override {
        return inner_->discover_models(cancel);
    }
    base::Result<ostrel::api::ProviderStatus, ostrel::api::ProviderError> health_check(
        const base::CancellationToken& cancel) const override {
        return inner_->health_check(cancel);
    }
    ostrel::api::ProviderCapabilities capabilities() const override { return inner_->capabilities(); }

  private:
    ostrel::api::ProviderId id_{std::string(kDeepSeekProviderId)};
    // Must not be null: every method except id() goes straight through it.
    ostrel::api::SharedProvider inner_;
};

// Replaces the client's error with its display text, the error type that build returns, and puts a
// finished client under shared ownership.
base::Result<std::shared_ptr<ostrel::api::AnthropicClient>, std::string> make_client(
    ostrel::api::ClientConfig config) {
    auto client = ostrel::api::AnthropicClient::create(std::move(config));
    if (!client)
        return base::err(client.error().display());
    return std::make_shared<ostrel::api::AnthropicClient>(std::move(*client));
}

// Starts from the library's defaults and sets the key, the address and a request timeout of two
// minutes. Both routes get their Messages client configuration here.
ostrel::api::ClientConfig client_config(const std::string& key, std::string base) {
    auto config = ostrel::api::ClientConfig::defaults();
    config.api_key = key;
    config.api_base = std::move(base);
    config.request_timeout = std::chrono::seconds(120);
    return config;
}

}  // namespace

ProviderRequest with_thinking_disabled(ProviderRequest request) {
    // Indexing by key throws on a JSON array, string or number, so options that are not an object
    // are replaced first, and their old value is dropped.
    if (!request.provider_options.is_object())
        request.provider_options = nlohmann::json::object();
    // The doubled braces make an object with one pair. The assignment replaces an earlier
    // "thinking" value as a whole and leaves the other options alone.
    request.provider_options["thinking"] = {{"type", "disabled"}};
    return request;
}

base::Result<SessionModel, std::string> build(const ai_services::LlmCredentials& credentials,
                                              const ai_services::Endpoints& endpoints) {
    SessionModel model;
    model.registry = std::make_shared<ostrel::api::ProviderRegistry>();
    ostrel::core::ProviderConfig entry;
    entry.api_key = credentials.api_key;

    // The match is exact: "Anthropic" with a capital letter takes the route below.
    if (credentials.protocol == "anthropic") {
        // The client appends "/v1/messages" itself: a base that already ends in "/v1" loses it.
        auto base = ai_services::chat_endpoint(credentials.protocol, credentials.base_url, endpoints).root;
        // Used twice, for the client and for the provider, so both have the same key, address and
        // timeout.
        const auto config = client_config(credentials.api_key, base);
        auto client = make_client(config);
        if (!client)
            return base::err(client.error());
        model.client = std::move(*client);
        // The factory may be unset. The registry then stays empty, while the client and the
        // configuration entry are filled in all the same.
        if (const auto factory = ostrel::api::provider_factories().anthropic) {
            model.registry->register_provider(factory(config));
            model.registry->set_default("anthropic");
        }
        entry.api_base = base;
        model.default_provider_id = "anthropic";
        model.chat = ai_services::ChatProvider::Anthropic;
        model.provider_configs.emplace("anthropic", std::move(entry));
        return model;
    }

    auto base = without_trailing_slashes(base::utf8::trim(credentials.base_url));
    // An empty address stays empty here, because what replaces it depends on the route: DeepSeek
    // gets its own endpoint below, and the OpenAI provider is handed the empty base.
    if (!base.empty())
        base = ai_services::chat_endpoint(credentials.protocol, base, endpoints).root;
    model.chat = ai_services::chat_provider(credentials.provider_id, credentials.protocol, credentials.model,
                                            base, endpoints);
    const bool deepseek = model.chat == ai_services::ChatProvider::DeepSeek;
    if (deepseek && base.empty())
        base = endpoints.deepseek;
    // The Messages client is not this service's: it gets no key, so nothing it might send carries the
    // service's key to the Anthropic endpoint.
    auto client = make_client(client_config("", endpoints.anthropic));
    if (!client)
        return base::err(client.error());
    model.client = std::move(*client);
    if (deepseek) {
        auto url = without_trailing_slashes(base);
        if (!url.ends_with("/v1"))
            url += "/v1";
        auto inner = std::make_shared<ostrel::api::OpenAiCompatProvider>(
            ostrel::api::vendors::deepseek().with_api_key(credentials.api_key).with_base_url(url));
        // The wrapper is registered and not the inner provider, otherwise requests made through
        // the registry would keep the thinking mode.
        model.registry->register_provider(std::make_shared<DeepSeekNoThinking>(std::move(inner)));
        model.default_provider_id = std::string(kDeepSeekProviderId);
    } else {
        model.registry->register_provider(std::make_shared<ostrel::api::OpenAiProvider>(
            ostrel::api::OpenAiProvider(credentials.api_key).with_base_url(base)));
        // Set on this branch only: the DeepSeek entry carries the key but leaves its address
        // unset.
        entry.api_base = base;
        model.default_provider_id = "openai";
    }
    model.registry->set_default(model.default_provider_id);
    model.provider_configs.emplace(model.default_provider_id, std::move(entry));
    return model;
}

}  // namespace tolm::ai_session::provider
