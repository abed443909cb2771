// The engine's connection to the Anthropic Messages API: client settings, the retrying request sender and the
// one-shot (non-streaming) message call. A client never changes after it is built; copies share one HTTP
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/api/provider.hpp"
#include "engine/api/retry.hpp"
#include "engine/core/config.hpp"
#include "engine/core/error.hpp"

namespace ostrel::api {

// The vendor's public endpoint (scheme and host, no trailing "/"); defaults() takes the configured one.
inline constexpr std::string_view kDefaultAnthropicApiBase = "https://api.anthropic.com";

struct ClientConfig {
    std::string api_key;  // or the OAuth access token (use_oauth) or the ChatGPT access token (use_codex)
    std::string api_base{kDefaultAnthropicApiBase};
    std::string api_version = "2023-06-01";
    std::string beta_features =
        "interleaved-thinking-2025-05-14,token-efficient-tools-2025-02-19,files-api-2025-04-14,effort-2025-"
        "11-24";
    RetryConfig retry;
    Duration request_timeout = std::chrono::seconds(kDefaultRequestTimeoutSecs);
    bool use_oauth = false;
    bool use_codex = false;

    // The defaults, with the configured Anthropic endpoint and the request time-out read from
    // REQUEST_TIMEOUT_SECS now.
    static ClientConfig defaults();
};

// What the OAuth mode needs of the subscription sign-in: whether the signed-in account is entitled (nullopt
// when there is no account record) and the beta flags such requests carry.
class AnthropicAccountSource {
  public:
    virtual ~AnthropicAccountSource() = default;
    // Called at most once per process; the answer is kept.
    virtual std::optional<bool> current_account_entitled() = 0;
    virtual std::vector<std::string> oauth_beta_flags(bool entitled) const = 0;
};

// Installs the source OAuth-mode requests consult. Without one, OAuth requests carry only beta_features.
void set_anthropic_account_source(std::shared_ptr<AnthropicAccountSource> source);
// The installed source, or null.
std::shared_ptr<AnthropicAccountSource> anthropic_account_source();

// The Codex responses endpoint's path under the ChatGPT service's host (core::vendor_endpoints().chatgpt).
inline constexpr std::string_view kCodexResponsesPath = "/backend-api/codex/responses";

// The Codex road of create_message against `url`: one attempt, a fresh HTTP client, no retry; the body and
// the answer go through the Codex adapter's translations.
Result<anthropic::CreateMessageResponse, EngineError> create_message_codex(
    const ClientConfig& config, const anthropic::CreateMessageRequest& request, std::string_view url,
    const CancellationToken& cancel = CancellationToken::none());

// The HTTP client of one AnthropicClient: the whole request (until the body, a stream included, has arrived)
// is bounded by `timeout`.
tolm::base::Result<tolm::base::HttpClient, tolm::base::HttpError> build_anthropic_client(Duration timeout);

class AnthropicClient {
  public:
    // Errors: Http with the HTTP client's build error.
    static Result<AnthropicClient, EngineError> create(ClientConfig config);
    // With other transport settings (a CA file for a loopback TLS server); the time limit stays the
    // configuration's request_timeout.
    static Result<AnthropicClient, EngineError> create(ClientConfig config,
                                                       tolm::base::HttpClientOptions transport);
    // Errors: Other "No API key found" when the configuration yields no key.
    static Result<AnthropicClient, EngineError> from_config(const core::Config& config);

    const ClientConfig& config() const { return config_; }
    // A copy over the same HTTP client whose requests retry at most `max_retries` times: a caller that
    // retries a failed request itself (the conversation loop) sends each attempt once, so that the two never
    // multiply.
    AnthropicClient with_max_retries(std::uint32_t max_retries) const {
        AnthropicClient copy(*this);
        copy.config_.retry.max_retries = max_retries;
        return copy;
    }
    // The shared HTTP client (copies of this client hand back the same one).
    const std::shared_ptr<const tolm::base::HttpClient>& http() const { return http_; }

    // POSTs `body` to {api_base}/v1/messages, retrying failed attempts up to `max_retries` more times with
    // config().retry's delays. Returns the response of a 2xx answer with its body still unread.
    Result<tolm::base::HttpStream, EngineError> send_with_retry(
        const nlohmann::json& body, std::uint32_t max_retries,
        const CancellationToken& cancel = CancellationToken::none()) const;

    // The engine error for a failed answer.
    static EngineError parse_api_error(std::uint16_t status, std::string_view body,
                                       std::optional<Duration> server_delay);

    // One whole answer, without an event stream. A client set up for a Codex sign-in (use_codex) takes the
    // Codex road to the ChatGPT host's responses endpoint; every other goes to the Messages API.
    Result<anthropic::CreateMessageResponse, EngineError> create_message(
        anthropic::CreateMessageRequest request,
        const CancellationToken& cancel = CancellationToken::none()) const;

  private:
    AnthropicClient(ClientConfig config, std::shared_ptr<const tolm::base::HttpClient> http)
        : config_(std::move(config)), http_(std::move(http)) {}

    ClientConfig config_;
    std::shared_ptr<const tolm::base::HttpClient> http_;
};

// The refusal of a call made without a key: Authentication with a hint chosen from the model id.
EngineError missing_api_key_error(std::string_view model);

}  // namespace ostrel::api
