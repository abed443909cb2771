// The provider for OpenAI's own Chat Completions API ("openai"), and the pieces it shares with the Azure
// provider: the request body both send and the error made from a refused streaming answer. Built once,
// adjusted by the with_* builders (each returns a changed copy), then shared read-only.
#pragma once
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

// The Chat Completions body of OpenAI and Azure: model, max_tokens, messages, stream (with usage options when
// streaming), tools in the dialect of `provider_id`, sampling settings and stop texts when given, then the
// caller's provider options merged over it. top_k and thinking are never sent. Without `with_messages`, the
// body has no "messages" (for dump_chat_body to write them).
nlohmann::json build_openai_chat_body(const ProviderRequest& request, std::string_view provider_id,
                                      bool stream, bool with_messages = true);

// The message the model guard gives for models that need the Responses API ("o3...", "o4...", "gpt-5...");
// nullopt for every other model. It names the models to use instead.
std::optional<std::string> openai_refused_model_message(std::string_view model);
inline constexpr std::array<std::string_view, 2> kOpenAiGuardAlternatives = {"gpt-4o", "gpt-4o-mini"};

// OpenAI's reasoning models ("o" and a digit, such as "o1" and "o1-mini") refuse "max_tokens": their bodies
// carry the limit as "max_completion_tokens".
bool openai_reasoning_model(std::string_view model);

// The Chat Completions event stream of OpenAI and Azure over an open 2xx response: the shared decoder without
// reasoning (a reasoning field in a chunk yields nothing) or in-text tool-call handling (whatever the model),
// with a usage found inside the first choice when the chunk has none of its own,
// and a body that ends before any finish reason or "[DONE]" ends with the StreamError "stream ended before a
// finish_reason or [DONE]" instead of ending silently. `vendor` names the stream in the debug line of an
// unreadable payload ("Failed to parse {vendor} SSE chunk").
EventStreamPtr make_openai_event_stream(tolm::base::HttpStream response, ProviderId provider,
                                        std::chrono::seconds stall_limit, std::string_view vendor);

class OpenAiProvider final : public LlmProvider, public HttpProviderBuilders<OpenAiProvider> {
  public:
    // Reads REQUEST_TIMEOUT_SECS now: the client's limit per whole request stays fixed afterwards. The base
    // URL is the configured OpenAI origin (no path, no trailing "/"). An empty key is still sent.
    explicit OpenAiProvider(std::string api_key);

    // The origin exactly as given; "/v1/..." paths are appended to it unchanged.
    using HttpProviderBuilders::with_base_url;
    using HttpProviderBuilders::with_client_options;
    // By default default_stall_limit().
    using HttpProviderBuilders::with_stall_limit;

    nlohmann::json build_body(const ProviderRequest& request, bool stream, bool with_messages = true) const;

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return "OpenAI"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kOpenAi; }

  private:
    friend class HttpProviderBuilders<OpenAiProvider>;

    // The request's body is written one message at a time (dump_chat_body).
    tolm::base::HttpRequest chat_request(const ProviderRequest& request, bool stream) const;
};

}  // namespace ostrel::api
