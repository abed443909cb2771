// The provider for Google's Gemini generateContent API ("google"). Engine messages become Gemini contents
// (tool results as function responses in user turns), tool schemas are cut down to what Gemini accepts, and
// the tool calls Gemini returns without ids get ids made from their names (each functionCall part, which
// arrives whole, is a call of its own); thought parts are thinking, not answer text. The key travels only in
// the "x-goog-api-key" header, never in a URL; the model id is one percent-encoded path segment. Calls have
// no total time-out: a stream gives up only when no chunk arrives within the stall limit. The API host is
// built in; tests reach a loopback server through the seam constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/api/http_provider.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

inline constexpr std::string_view kGoogleApiBase = "https://generativelanguage.googleapis.com";

class GoogleProvider final : public LlmProvider, public HttpProviderBuilders<GoogleProvider> {
  public:
    // Never aborts: a key a header cannot carry fails every call with AuthenticationFailed.
    explicit GoogleProvider(std::string api_key);
    // Tests only: another host (scheme, host and port) and the CA file that vouches for it.
    GoogleProvider(std::string api_key, std::string base_url, std::string ca_file);

    // How long a stream waits for one chunk (the default stall limit otherwise).
    using HttpProviderBuilders::with_stall_limit;

    // The body both generation calls send.
    static nlohmann::json build_request_body(const ProviderRequest& request);
    // A tool's input schema in the subset Gemini accepts.
    static nlohmann::json sanitize_schema(nlohmann::json schema);
    // "call_" and the name with every character but ASCII letters, digits, "-" and "_" as "_" ("tool" when
    // empty); the second and later calls of one name in an answer get "_2", "_3"...
    static std::string tool_use_id_for_name(std::string_view name, std::uint64_t occurrence);
    // The inverse for a tool result whose call is no longer in the conversation.
    static std::string tool_name_from_id(std::string_view id);
    // An answer id: "gemini-" and 32 hex digits mixed from the clock.
    static std::string message_id(std::chrono::system_clock::time_point now);
    // "finishReason" to a stop reason: STOP, MAX_TOKENS, SAFETY/RECITATION, TOOL_CODE/FUNCTION_CALL, else
    // Other carrying the text.
    static StopReason map_finish_reason(std::string_view reason);

    const ProviderId& id() const override { return http_.id; }
    std::string_view name() const override { return "Google"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    // The empty list, without asking.
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    // Asks the model list; a refused key is returned as the error, other failures as unavailable.
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kGoogle; }

  private:
    friend class HttpProviderBuilders<GoogleProvider>;

    tolm::base::HttpRequest generate_request(const ProviderRequest& request, bool stream) const;
    // Sends a generation request once the key has passed; the response as soon as its head is in.
    Result<tolm::base::HttpStream, ProviderError> send_generate(const ProviderRequest& request, bool stream,
                                                                const CancellationToken& cancel) const;
};

}  // namespace ostrel::api
