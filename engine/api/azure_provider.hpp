// The provider for Azure OpenAI deployments ("azure"). It speaks Chat Completions like the OpenAI provider
// but addresses a resource host ("https://<resource>.<service domain>"), puts the request's model in the path
// as the deployment, sends the protocol version as the "api-version" query value and the key in "api-key".
// The resource name must be a DNS label; the deployment and version are percent-encoded, so no value from a
// setting can change which host or path a request (carrying the key) goes to.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

inline constexpr std::string_view kAzureDefaultApiVersion = "2024-08-01-preview";
inline constexpr std::string_view kAzureDefaultServiceDomain = "openai.azure.com";

// 1 to 63 letters, digits and "-", neither first nor last a "-".
bool is_dns_label(std::string_view name);

class AzureProvider final : public LlmProvider, public HttpProviderBuilders<AzureProvider> {
  public:
    // Reads REQUEST_TIMEOUT_SECS now: the client's limit per whole request stays fixed afterwards.
    AzureProvider(std::string resource_name, std::string api_key);
    // AZURE_API_KEY and AZURE_RESOURCE_NAME (both required, taken as read), AZURE_API_VERSION (optional).
    static std::optional<AzureProvider> from_env();

    AzureProvider with_api_version(std::string version) const;
    // The domain after the resource name; a setting, by default kAzureDefaultServiceDomain.
    AzureProvider with_service_domain(std::string domain) const;
    // Transport settings (a CA file, connect-to entries for tests); the time limit stays the one read at
    // build.
    using HttpProviderBuilders::with_client_options;

    const std::string& resource_name() const { return resource_name_; }
    const std::string& api_version() const { return api_version_; }

    // The Chat Completions address for a deployment, or the reason it cannot be built.
    Result<std::string, tolm::base::HttpError> chat_url(std::string_view deployment) const;
    Result<std::string, tolm::base::HttpError> models_url() const;
    nlohmann::json build_body(const ProviderRequest& request, bool stream) const;

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return "Azure OpenAI"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kOpenAi; }

  private:
    friend class HttpProviderBuilders<AzureProvider>;

    Result<std::string, tolm::base::HttpError> host() const;
    Result<tolm::base::HttpRequest, tolm::base::HttpError> chat_request(const ProviderRequest& request,
                                                                        bool stream) const;

    std::string resource_name_;
    std::string api_version_;
    std::string service_domain_;
};

}  // namespace ostrel::api
