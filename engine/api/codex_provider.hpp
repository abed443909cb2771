// The OpenAI Codex provider ("codex"): Responses API requests on the ChatGPT backend for a user signed in
// with a ChatGPT subscription. It holds the stored sign-in tokens (read and written only through the
// engine's credential store), refreshes them once however many requests wait, takes over tokens that
// another engine stored, and replaces a rejected token once. Also here: the request body, the stream
// decoder, the usage-window headers, and the process-wide list of the subscription's models.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "engine/api/provider.hpp"
#include "engine/core/oauth_config.hpp"

namespace ostrel::api {

// ---- tokens ----

struct TokenState {
    std::string access_token;
    bool needs_refresh = false;
    std::optional<std::string> refresh_token;
};

// Whether a refused refresh means the sign-in is gone (401, or an OAuth code such as "invalid_grant"),
// as opposed to a failure worth trying again later.
bool is_permanent_refresh_failure(std::uint16_t status, std::string_view body);

// ---- request body ----

// "ApplyPatch" for the custom tool "apply_patch"; every other name unchanged.
std::string custom_tool_name(std::string_view name);
// Whether the model takes the free-form custom tools (gpt-5*, gpt-6*, or "codex" in its last path part).
bool codex_takes_custom_tools(std::string_view model);
// The grammar of the patch text the "apply_patch" custom tool accepts.
extern const std::string_view kApplyPatchGrammar;

// ---- answers ----

// The two usage-window headers; none when neither holds a finite number.
std::optional<CodexRateLimits> parse_codex_rate_limits(const tolm::base::HttpHeaders& headers);
// The message of an error payload ("/error/message", "/response/error/message", "/message"), else the
// payload as compact JSON.
std::string extract_stream_error_message(const nlohmann::json& payload);
// A Codex Responses answer as a ProviderResponse (rate_limits left absent).
Result<ProviderResponse, ProviderError> parse_codex_response(const nlohmann::json& answer,
                                                             const ProviderId& provider);

// The stream over a 2xx Codex answer: `first_event` (the usage windows) before any byte is read, then the
// events of the body; ends after "response.completed" or "response.incomplete" (whose reason is the stop
// reason), the first error, or the body's end.
EventStreamPtr codex_sse_events(tolm::base::HttpStream body, ProviderId provider,
                                std::optional<StreamEvent> first_event);

// The decoder of one Codex stream, fed whole lines (without their line feed). Exposed for the stream's
// benchmark and tests; the provider drives it through codex_sse_events.
class CodexStreamDecoder {
  public:
    explicit CodexStreamDecoder(ProviderId provider);
    ~CodexStreamDecoder();
    CodexStreamDecoder(CodexStreamDecoder&&) noexcept;
    CodexStreamDecoder& operator=(CodexStreamDecoder&&) noexcept;

    void on_line(std::string_view line, std::vector<StreamItem>& out);
    // The body ended: an error unless the stream had finished.
    void on_end(std::vector<StreamItem>& out);
    // After "response.completed", "response.incomplete" or an error: nothing more is read.
    bool finished() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- the subscription's model list ----

struct CodexReasoningLevel {
    std::string effort;
    bool operator==(const CodexReasoningLevel&) const = default;
};

struct CodexCatalogModel {
    std::string slug;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> priority;
    bool supported_in_api = false;
    std::optional<std::string> visibility;
    bool use_responses_lite = false;
    std::vector<CodexReasoningLevel> supported_reasoning_levels;

    // Offered through the API: supported_in_api, visibility "list", not the lite variant.
    bool is_listed() const;
    bool operator==(const CodexCatalogModel&) const = default;
};

// The readable, listed entries of a "models" array, in order.
std::vector<CodexCatalogModel> parse_codex_catalog(const nlohmann::json& models);
// Replaces the process-wide list.
void set_live_catalog(std::vector<CodexCatalogModel> models);
// The live entry whose slug is the model id's last path part; none without a list.
std::optional<CodexCatalogModel> codex_catalog_lookup(std::string_view model);
// Forgets the live list and the one-time fetch, as at process start (tests only).
void reset_codex_catalog_for_tests();

// The models listed when the live list cannot be had.
std::vector<ModelInfo> codex_builtin_models(const ProviderId& provider);

// ---- the provider ----

class CodexProvider final : public LlmProvider {
  public:
    // Always gives a provider; a missing account id is read from the access token. Reads
    // REQUEST_TIMEOUT_SECS now for its client's limit.
    explicit CodexProvider(core::CodexTokens tokens);
    // The stored sign-in of the active Codex account; none when nobody is signed in.
    static std::optional<CodexProvider> from_stored();

    // Test seams: the responses URL (the model list is asked beside it), the token endpoint, and transport
    // settings such as a CA file. Copies share the token record.
    CodexProvider with_endpoints(std::string responses_url, std::string token_url) const;
    CodexProvider with_client_options(tolm::base::HttpClientOptions options) const;

    const std::string& responses_url() const { return responses_url_; }

    TokenState token_state() const;
    // The token to send now, refreshed first when it is about to expire.
    Result<std::string, ProviderError> access_token(const CancellationToken& cancel) const;
    // A replacement for a token the server refused with 401.
    Result<std::string, ProviderError> refresh_after_auth_failure(const std::string& rejected,
                                                                  const CancellationToken& cancel) const;
    std::optional<std::string> account_id() const;

    // Authorization, User-Agent, ChatGPT-Account-Id (when known) and session-id (the body's
    // "prompt_cache_key" text). A value that cannot go into a header fails the request.
    static std::optional<ProviderError> codex_headers(tolm::base::HttpRequest& http, const std::string& token,
                                                      const std::optional<std::string>& account,
                                                      const nlohmann::json& body);
    // The Responses body of a request (without "stream").
    static nlohmann::json build_responses_body(const ProviderRequest& request);

    // The live model list fetched now (and made the process-wide list).
    Result<std::vector<CodexCatalogModel>, ProviderError> fetch_catalog(
        const CancellationToken& cancel) const;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "OpenAI Codex"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kBasic; }

  private:
    struct TokenRecord;

    Result<std::string, ProviderError> refresh_token(const std::string& refresh,
                                                     const CancellationToken& cancel) const;
    std::optional<std::string> adopt_stored(const std::string& reference) const;
    void ensure_catalog(const std::string& token, const std::optional<std::string>& account,
                        const CancellationToken& cancel) const;
    Result<std::vector<CodexCatalogModel>, ProviderError> fetch_catalog_raw(
        const std::string& token, const std::optional<std::string>& account,
        const CancellationToken& cancel) const;
    // POSTs the body with `token`, replacing a token refused with 401 once; the last answer, any status.
    Result<tolm::base::HttpStream, ProviderError> send_responses(const nlohmann::json& body, bool stream,
                                                                 std::string token,
                                                                 const CancellationToken& cancel) const;

    ProviderId id_{"codex"};
    tolm::base::HttpClient client_;
    std::string responses_url_;
    std::string token_url_;
    std::shared_ptr<TokenRecord> tokens_;
};

}  // namespace ostrel::api
