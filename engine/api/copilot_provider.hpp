// The GitHub Copilot provider ("github-copilot"): a GitHub token sent as it is, Chat Completions for most
// models and the Responses API for gpt-5 and later (answered whole and replayed as a stream), with one
// fallback to Chat Completions when the Responses API refuses a request. The model list falls back to a
// built-in list. Built once, then shared read-only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

// Served by the Responses API: "gpt-" and a major version of 5 or more, but not "gpt-5-mini" (ASCII case
// and surrounding white space ignored).
bool use_responses_api(std::string_view model);
// A failed Responses request that Chat Completions should get once more: model not found, invalid request,
// or another error with a 4xx status, unless the text is a tool-schema rejection.
bool is_responses_api_fallback_candidate(const ProviderError& error);
// An image block, or a tool result holding one at any depth.
bool block_has_image(const ContentBlock& block);
// The 11 models listed when the account's list cannot be had.
std::vector<ModelInfo> hardcoded_models(const ProviderId& provider);
// Provider options onto a Chat Completions body: reasoningEffort -> reasoning_effort, textVerbosity ->
// verbosity, include and reasoningSummary dropped, everything else copied.
void apply_chat_provider_options(nlohmann::json& body, const nlohmann::json& options);

class CopilotProvider final : public LlmProvider, public HttpProviderBuilders<CopilotProvider> {
  public:
    // Always gives a provider; reads REQUEST_TIMEOUT_SECS now for its client's limit.
    explicit CopilotProvider(std::string token);

    // The Copilot API origin (no trailing "/"); tests point it at a loopback server.
    using HttpProviderBuilders::with_base_url;
    using HttpProviderBuilders::with_client_options;

    // Adds Authorization, User-Agent, Openai-Intent, x-initiator and, when a message carries an image,
    // Copilot-Vision-Request.
    void copilot_request_headers(tolm::base::HttpRequest& http, const ProviderRequest& request) const;

    nlohmann::json chat_body(const ProviderRequest& request, bool stream) const;
    nlohmann::json responses_body(const ProviderRequest& request) const;
    Result<ProviderResponse, ProviderError> send_responses_non_streaming(
        const ProviderRequest& request, const CancellationToken& cancel) const;
    Result<ProviderResponse, ProviderError> parse_responses_response(const nlohmann::json& answer) const;
    static EventStreamPtr stream_synthetic_response(ProviderResponse response);
    // What the Chat Completions event stream does with each line of the body (also the decoder's benchmark).
    static SseLineHandler chat_stream_handler(ProviderId provider);

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return "GitHub Copilot"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kOpenAi; }

  private:
    friend class HttpProviderBuilders<CopilotProvider>;

    // POST /chat/completions with the Copilot headers; a send failure is "HTTP request failed: ...".
    Result<tolm::base::HttpStream, ProviderError> open_chat(const ProviderRequest& request, bool stream,
                                                            const CancellationToken& cancel) const;
    // GET /models with the token and the user agent.
    tolm::base::HttpRequest models_request() const;
    Result<ProviderResponse, ProviderError> chat_message(const ProviderRequest& request,
                                                         const CancellationToken& cancel) const;
    Result<EventStreamPtr, ProviderError> chat_stream(const ProviderRequest& request,
                                                      const CancellationToken& cancel) const;
};

}  // namespace ostrel::api
