// The provider for MiniMax ("minimax"), which serves the Anthropic Messages format on an endpoint of its own.
// It builds the same Messages requests as the Anthropic provider with MiniMax's model rules for thinking and
// effort, sends each request once with its own HTTP client and key headers, and reads the event stream
// itself, each event's JSON straight to a provider event.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/http_provider.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

class MinimaxProvider final : public LlmProvider, public HttpProviderBuilders<MinimaxProvider> {
  public:
    // The base is MINIMAX_BASE_URL when set (used as given), else the configured MiniMax endpoint. Never
    // aborts: a key a header cannot carry makes every call fail with AuthenticationFailed.
    explicit MinimaxProvider(std::string api_key);

    // The registry's base for MiniMax; trailing "/" are removed.
    MinimaxProvider with_base_url(std::string url) const;
    MinimaxProvider with_service_tier(std::string tier) const;
    // Transport settings (a CA file for a loopback TLS server).
    using HttpProviderBuilders::with_client_options;

    // One event's JSON as a provider event; nothing for other types or missing fields.
    static std::optional<StreamEvent> map_anthropic_event(const nlohmann::json& event);
    static StopReason map_stop_reason(std::string_view reason);
    // The streaming request body; fails only when the request cannot be written.
    Result<nlohmann::json, ProviderError> build_body(const ProviderRequest& request) const;

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return "MiniMax"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    // The empty list, without asking.
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    // Healthy, without asking.
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kMinimax; }

  private:
    friend class HttpProviderBuilders<MinimaxProvider>;

    std::optional<std::string> service_tier_;
};

}  // namespace ostrel::api
