// The provider for Cohere's v2 chat API ("cohere"). Messages and tools go out in the Chat Completions shape
// (the OpenAI conversions), the sampling keys under Cohere's names; answers, finish reasons, usage, errors
// and the stream's event types are Cohere's own. The API host is built in; tests reach a loopback server
// through the seam constructor.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/http_provider.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

inline constexpr std::string_view kCohereApiBase = "https://api.cohere.com";

class CohereProvider final : public LlmProvider, public HttpProviderBuilders<CohereProvider> {
  public:
    // Reads REQUEST_TIMEOUT_SECS now. Never aborts: a key a header cannot carry fails every call with
    // AuthenticationFailed.
    explicit CohereProvider(std::string api_key);
    // Tests only: another host (scheme, host and port) and the CA file that vouches for it.
    CohereProvider(std::string api_key, std::string base_url, std::string ca_file);
    // COHERE_API_KEY when set, valid text and not empty.
    static std::optional<CohereProvider> from_env();

    static ProviderError map_http_error(const ProviderId& provider, std::uint16_t status,
                                        std::string_view body);
    static StopReason map_finish_reason(std::string_view reason);
    static UsageInfo parse_cohere_usage(const nlohmann::json* usage);
    nlohmann::json build_body(const ProviderRequest& request, bool stream) const;
    // What a streamed answer's lines become: the handler create_message_stream reads the body with.
    static SseLineHandler stream_handler(ProviderId provider, std::string model);

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return "Cohere"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    // The empty list, without asking.
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    // Asks the models endpoint; every failure is an unavailable status.
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kBasic; }

  private:
    friend class HttpProviderBuilders<CohereProvider>;

    tolm::base::HttpRequest chat_request(const nlohmann::json& body) const;
};

}  // namespace ostrel::api
