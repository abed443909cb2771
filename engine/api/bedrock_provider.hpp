// The provider for Amazon Bedrock ("amazon-bedrock") over its Converse (whole answer) and ConverseStream
// (event-stream frames) calls. It is configured from the environment only: a region, and either a bearer
// token or an access key pair (with an optional session token) for AWS Signature Version 4. The region is
// part of the endpoint host names, so anything but letters, digits and "-" fails the calls before sending.
// Model ids may gain the region's inference-profile prefix ("us.", "eu.") and are percent-encoded into
// the path. Tests reach a loopback server through the seam constructor.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

struct BedrockCredentials {
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    std::optional<std::string> bearer_token;  // when set, the key fields are not used
};

class BedrockProvider final : public LlmProvider {
  public:
    // AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1"; AWS_BEARER_TOKEN_BEDROCK, else both
    // AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN when set). None without either.
    // Reads REQUEST_TIMEOUT_SECS now. Never aborts.
    static std::optional<BedrockProvider> from_env();
    // Tests only: the runtime and control-plane calls go to `base_url` (scheme, host and port), trusted
    // through `ca_file`.
    BedrockProvider(BedrockCredentials credentials, std::string region, std::string base_url,
                    std::string ca_file);

    const std::string& region() const { return region_; }
    bool bearer_mode() const { return credentials_.bearer_token.has_value(); }

    // The model id with the region's inference-profile prefix where one applies.
    std::string model_id_with_prefix(std::string_view model) const;
    // The ConverseStream URL for an already prefixed model id.
    std::string endpoint_url(std::string_view model) const;
    // The authentication headers for one request: the bearer token, or a SigV4 signature over the method,
    // the URL as sent, the body and the time (Authorization, x-amz-date, x-amz-content-sha256 and, with a
    // session token, x-amz-security-token). The request must carry "Content-Type: application/json".
    tolm::base::HttpHeaders sign_request(std::string_view method, std::string_view url, std::string_view body,
                                         std::chrono::system_clock::time_point now) const;

    static nlohmann::json build_converse_body(const ProviderRequest& request);
    static Result<ProviderResponse, ProviderError> parse_converse_response(const nlohmann::json& answer,
                                                                           const ProviderId& provider);

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Amazon Bedrock"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    // The empty list, without asking.
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    // Lists the foundation models; never an error.
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kBedrock; }

  private:
    BedrockProvider(BedrockCredentials credentials, std::string region);

    // Why no request may be sent (a region that cannot be a host name, a credential a header cannot
    // carry); none when requests may go.
    std::optional<ProviderError> refusal() const;
    std::string runtime_base() const;
    std::string control_base() const;
    tolm::base::HttpRequest signed_request(std::string method, std::string url, std::string body) const;

    ProviderId id_{"amazon-bedrock"};
    std::string region_;
    BedrockCredentials credentials_;
    tolm::base::HttpClient client_;
    std::optional<std::string> base_url_;  // tests only
};

}  // namespace ostrel::api
