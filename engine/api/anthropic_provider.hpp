// The provider for the Anthropic Messages API ("anthropic") over the engine's AnthropicClient: requests are
// built as Messages requests with cache markers, every call streams through the client in one attempt (as
// every provider's call is one: its caller retries, with one budget), and the client's events are mapped to
// the provider layer's. Also the pieces the
// MiniMax provider shares: the Messages request made from a provider request, and the fold of a stream of
// Messages events into one response.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_stream.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

// Messages (cleaned for Anthropic endpoints), the system prompt, the tools (their schemas rewritten for
// `dialect` when given), the sampling settings and the stop texts of `request`; no thinking, effort or cache
// markers.
anthropic::CreateMessageRequest messages_request_from(const ProviderRequest& request,
                                                      std::optional<std::string_view> dialect);

// Reads a stream of Messages events into one response: the start's id, model and usage, the last stop
// reason, the delta usage as running totals, and the blocks. Stops at MessageStop; an Error event fails
// with StreamError "[type] message", an error item with that error.
Result<ProviderResponse, ProviderError> fold_messages_stream(EventStream& stream, const ProviderId& provider);

class AnthropicProvider final : public LlmProvider {
  public:
    // Builds the client; never aborts. A key a header cannot carry makes every call fail with
    // AuthenticationFailed, a client that cannot be built with Other carrying the build error.
    static AnthropicProvider from_config(ClientConfig config);
    // Over a client shared with other users; `client` must not be null.
    explicit AnthropicProvider(std::shared_ptr<const AnthropicClient> client);

    // Nothing for a ping.
    static std::optional<StreamEvent> map_stream_event(anthropic::AnthropicStreamEvent event);
    // The Messages request a call sends (before the client marks it streaming).
    anthropic::CreateMessageRequest build_request(const ProviderRequest& request) const;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Anthropic"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    // Never fails: any failure gives the empty list.
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    // Healthy without asking anything.
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kAnthropic; }

  private:
    explicit AnthropicProvider(ProviderError broken) : broken_(std::move(broken)) {}

    ProviderId id_{"anthropic"};
    std::shared_ptr<const AnthropicClient> client_;
    std::optional<ProviderError> broken_;  // why the client could not be built
};

}  // namespace ostrel::api
