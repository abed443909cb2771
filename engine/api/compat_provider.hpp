// The one provider for every vendor that speaks OpenAI Chat Completions: cloud vendors, a custom endpoint
// and local servers. Vendors differ only in data: id, name, base URL, key, extra headers and the quirks
// below. Built once, adjusted by the with_* builders (each returns a changed copy), then shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/openai_mapping.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

struct ProviderQuirks {
    std::optional<std::uint16_t> tool_id_length;
    std::optional<double> default_temperature;
    std::optional<std::string> reasoning_field;
    std::optional<std::string> ollama_native_base;
    std::optional<std::string> lm_studio_native_base;
    bool alphanumeric_tool_ids = false;
    bool stream_usage = false;
    bool assistant_between_tool_and_user = false;
    bool reasoning_on_tool_turns = false;
    bool local_server = false;
    bool always_dsml = false;
    // The stream's usage comes inside the first choice of the last chunk (beside its finish reason).
    bool usage_in_choice = false;
};

// Removes every trailing "/", then every trailing "/v1", then trailing "/" again.
std::string native_root_of(std::string_view url);
// `url` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view url);

class OpenAiCompatProvider final : public LlmProvider, public HttpProviderBuilders<OpenAiCompatProvider> {
  public:
    // Reads REQUEST_TIMEOUT_SECS now: the client's limit per whole request stays fixed afterwards.
    OpenAiCompatProvider(std::string id, std::string name, std::string base_url);

    // Also moves a local server's native root along with the base.
    OpenAiCompatProvider with_base_url(std::string url) const;
    using HttpProviderBuilders::with_api_key;
    using HttpProviderBuilders::with_client_options;
    using HttpProviderBuilders::with_header;
    // By default default_stall_limit().
    using HttpProviderBuilders::with_stall_limit;
    OpenAiCompatProvider with_quirks(ProviderQuirks quirks) const;

    const ProviderQuirks& quirks() const { return quirks_; }

    bool dsml_enabled(const ProviderRequest& request) const;
    std::string scrub_tool_id(std::string_view id) const;
    std::vector<nlohmann::json> build_messages(const ProviderRequest& request) const;
    // The same messages handed to `sink` one at a time (for dump_chat_body).
    void write_messages(const ProviderRequest& request, const OpenAiMessageSink& sink) const;
    // Without `with_messages`, the body has no "messages".
    nlohmann::json build_body(const ProviderRequest& request, bool stream, bool with_messages = true) const;

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return name_; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override;

  private:
    friend class HttpProviderBuilders<OpenAiCompatProvider>;

    // The request's body is written one message at a time (dump_chat_body).
    tolm::base::HttpRequest chat_request(const ProviderRequest& chat, bool stream) const;
    tolm::base::HttpHeaders auth_headers() const;

    std::string name_;
    ProviderQuirks quirks_;
};

// Shared by the Chat Completions providers: the event stream over an open response, fed line by line to a
// decoder (a stall limit bounds every wait for a chunk).
struct ChatStreamSettings {
    ProviderId provider;
    std::optional<std::string> reasoning_field;
    bool dsml = false;
    std::chrono::seconds stall_limit{600};
    // See OpenAiChatDecoder: markup by server-named model, and the debug text of an unreadable payload.
    bool markup_by_model = true;
    std::string parse_failure_text = "Failed to parse SSE chunk";
    bool usage_in_choice = false;
};
EventStreamPtr make_chat_event_stream(tolm::base::HttpStream response, ChatStreamSettings settings);

// Reads a whole (non-streamed) Chat Completions answer: an error status becomes the vendor's error, a body
// that is not JSON a parse failure carrying the body.
Result<ProviderResponse, ProviderError> read_chat_completion(tolm::base::HttpStream& response,
                                                             const ProviderId& id);

}  // namespace ostrel::api
