// The one interface through which the engine reaches any model vendor, and the vendor-neutral records that
// cross it: the request, the stream events, the finished response, health, offered models, capabilities and
// the provider error with its display texts. Every vendor protocol is translated into these records; the
// event model follows the Anthropic Messages stream.
//
// Providers are written as synchronous code on the engine's task runtime: every operation blocks its caller
// and takes a CancellationToken. A stream returned by create_message_stream keeps the token it was opened
// with; dropping the stream abandons the request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "engine/core/cost.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"

namespace ostrel::api {

using core::ContentBlock;
using core::EngineError;
using core::Message;
using core::ProviderId;
using core::ToolDefinition;
using core::UsageInfo;
using tolm::base::CancellationToken;
using tolm::base::Result;

// Whole seconds plus nanoseconds, as vendors' retry delays are given.
using Duration = std::chrono::nanoseconds;

// ---- process-wide request time-out ----

// The limit of one whole request, in seconds. Starts at 600; ProviderRegistry::from_config sets it and every
// provider reads it when it builds its HTTP client.
extern std::atomic<std::uint64_t> REQUEST_TIMEOUT_SECS;
inline constexpr std::uint64_t kDefaultRequestTimeoutSecs = 600;
// The longest limit kept (a century): every clock and duration in use holds it with room to spare.
inline constexpr std::uint64_t kMaxRequestTimeoutSecs = 100ULL * 365 * 24 * 60 * 60;

// REQUEST_TIMEOUT_SECS as a duration; a larger value saturates at kMaxRequestTimeoutSecs instead of
// wrapping into a short or negative limit.
std::chrono::seconds request_timeout_limit();

// ---- request ----

// One block of a structured system prompt. `cache_control` is the vendor's cache marker, copied as given.
struct SystemBlock {
    std::string type = "text";
    std::string text;
    std::optional<nlohmann::json> cache_control;
    bool operator==(const SystemBlock&) const = default;
};
using SystemPrompt = std::variant<std::string, std::vector<SystemBlock>>;

// The system prompt's texts joined with "\n\n" (a plain prompt is returned as is).
std::string system_prompt_text(const SystemPrompt& prompt);
// The block texts joined with "\n", one between every two blocks, empty ones too (a plain prompt as is).
std::string system_prompt_lines(const SystemPrompt& prompt);

struct ThinkingConfig {
    std::string type = "enabled";  // "enabled" or "adaptive"
    std::uint32_t budget_tokens = 0;
    std::optional<std::string> display;
    bool operator==(const ThinkingConfig&) const = default;
};

// Copyable as a whole: the free-mode router replays one request on several upstreams.
struct ProviderRequest {
    std::string model;
    std::vector<Message> messages;
    std::optional<SystemPrompt> system_prompt;
    std::vector<ToolDefinition> tools;
    std::uint32_t max_tokens = 0;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::uint32_t> top_k;
    std::vector<std::string> stop_sequences;
    std::optional<ThinkingConfig> thinking;
    nlohmann::json provider_options;  // null when the caller gave none
};

// ---- stop reason ----

struct StopReason {
    enum class Kind : std::uint8_t { EndTurn, StopSequence, MaxTokens, ToolUse, ContentFiltered, Other };
    Kind kind = Kind::EndTurn;
    std::string other;  // the vendor's text, for Kind::Other only

    static StopReason end_turn() { return {Kind::EndTurn, {}}; }
    static StopReason stop_sequence() { return {Kind::StopSequence, {}}; }
    static StopReason max_tokens() { return {Kind::MaxTokens, {}}; }
    static StopReason tool_use() { return {Kind::ToolUse, {}}; }
    static StopReason content_filtered() { return {Kind::ContentFiltered, {}}; }
    static StopReason make_other(std::string text) { return {Kind::Other, std::move(text)}; }

    // From an Anthropic stream value: "end_turn", "stop_sequence", "max_tokens", "tool_use"; anything else
    // (the empty text included) is Other carrying it.
    static StopReason from_anthropic(std::string_view value);
    // The value the conversation loop forwards: "end_turn", "stop_sequence", "max_tokens", "tool_use",
    // "content_filtered", or the carried text.
    std::string_view forwarded() const;

    bool operator==(const StopReason&) const = default;
};

// ---- stream events ----

struct StreamEvent {
    struct MessageStart {
        std::string id;
        std::string model;
        UsageInfo usage;
        bool operator==(const MessageStart&) const = default;
    };
    struct ContentBlockStart {
        std::size_t index = 0;
        ContentBlock content_block;
        bool operator==(const ContentBlockStart&) const = default;
    };
    struct TextDelta {
        std::size_t index = 0;
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    struct ThinkingDelta {
        std::size_t index = 0;
        std::string thinking;
        bool operator==(const ThinkingDelta&) const = default;
    };
    struct InputJsonDelta {
        std::size_t index = 0;
        std::string partial_json;
        bool operator==(const InputJsonDelta&) const = default;
    };
    struct SignatureDelta {
        std::size_t index = 0;
        std::string signature;
        bool operator==(const SignatureDelta&) const = default;
    };
    struct ContentBlockStop {
        std::size_t index = 0;
        bool operator==(const ContentBlockStop&) const = default;
    };
    struct MessageDelta {
        std::optional<StopReason> stop_reason;
        std::optional<UsageInfo> usage;
        bool operator==(const MessageDelta&) const = default;
    };
    struct MessageStop {
        bool operator==(const MessageStop&) const = default;
    };
    struct Error {
        std::string error_type;
        std::string message;
        bool operator==(const Error&) const = default;
    };
    // Reasoning text sent in a separate field by Chat Completions servers; consumers treat it exactly like
    // ThinkingDelta.
    struct ReasoningDelta {
        std::size_t index = 0;
        std::string text;
        bool operator==(const ReasoningDelta&) const = default;
    };
    // The subscription's usage windows, in percent, as the Codex answer headers report them; at least one
    // of the two is present.
    struct RateLimits {
        std::optional<float> primary_used_percent;
        std::optional<float> secondary_used_percent;
        bool operator==(const RateLimits&) const = default;
    };

    // The index of a variant is the event's index in the protocol (0 = MessageStart ... 11 = RateLimits).
    using Variant = std::variant<MessageStart, ContentBlockStart, TextDelta, ThinkingDelta, InputJsonDelta,
                                 SignatureDelta, ContentBlockStop, MessageDelta, MessageStop, Error,
                                 ReasoningDelta, RateLimits>;
    Variant value;

    StreamEvent() = default;
    template <class V>
    requires(std::is_constructible_v<Variant, V&&> && !std::is_same_v<std::decay_t<V>, StreamEvent>)
        StreamEvent(V&& v)
        : value(std::forward<V>(v)) {}

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const StreamEvent&) const = default;
};

// ---- responses, health, models ----

using CodexRateLimits = StreamEvent::RateLimits;

struct ProviderResponse {
    std::string id;
    std::vector<ContentBlock> content;
    std::string model;
    StopReason stop_reason;
    UsageInfo usage;
    // Only the Codex provider reports usage windows; absent for every other provider.
    std::optional<CodexRateLimits> rate_limits = std::nullopt;
};

struct ProviderStatus {
    enum class Kind : std::uint8_t { Healthy, Degraded, Unavailable };
    Kind kind = Kind::Healthy;
    std::string reason;  // empty for Healthy

    static ProviderStatus healthy() { return {Kind::Healthy, {}}; }
    static ProviderStatus degraded(std::string r) { return {Kind::Degraded, std::move(r)}; }
    static ProviderStatus unavailable(std::string r) { return {Kind::Unavailable, std::move(r)}; }
    bool operator==(const ProviderStatus&) const = default;
};

struct ModelInfo {
    std::string id;
    ProviderId provider_id;
    std::string name;
    std::uint32_t context_window = 0;
    std::uint32_t max_output_tokens = 0;
    std::optional<std::string> release_date;
    std::optional<std::string> status;
    bool operator==(const ModelInfo&) const = default;
};

// Reads an object (keys in any order, unknown keys skipped, a repeated key refused) or an array of the seven
// values in field order. Errors use the reader texts ("missing field `context_window`", ...).
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ModelInfo& out);
Result<ModelInfo, tolm::base::JsonError> read_model_info(std::string_view text);

// ---- capabilities ----

// Nine flags then a family tag. Only supports_tools, supports_thinking, supports_images and supports_pdf are
// read by the engine; the rest is reported as each provider's row says.
struct ProviderCapabilities {
    bool reserved_a = false;
    bool supports_tools = false;
    bool supports_thinking = false;
    bool supports_images = false;
    bool supports_pdf = false;
    bool reserved_b = false;
    bool reserved_c = false;
    bool reserved_d = false;
    bool reserved_e = false;
    std::uint8_t family = 0;  // 0 Anthropic group, 1 OpenAI group, 2 Google
    bool operator==(const ProviderCapabilities&) const = default;
};

// The rows each provider reports.
namespace capability_rows {
inline constexpr ProviderCapabilities kAnthropic{true, true, true, true, true, false, false, true, true, 0};
inline constexpr ProviderCapabilities kBedrock{true, true, true, true, true, false, false, true, false, 0};
inline constexpr ProviderCapabilities kMinimax{true, true, true, true, false, false, false, true, true, 0};
inline constexpr ProviderCapabilities kGoogle{true, true, true, true, true, false, true, false, true, 2};
// OpenAI, Azure OpenAI and GitHub Copilot.
inline constexpr ProviderCapabilities kOpenAi{true, true, false, true, false, false, false, false, true, 1};
// Free, Cohere and OpenAI Codex.
inline constexpr ProviderCapabilities kBasic{true, true, false, false, false, false, false, false, false, 1};
// The OpenAI-compatible provider: thinking only when its quirks name a reasoning field.
constexpr ProviderCapabilities openai_compatible(bool has_reasoning_field) {
    return {true, true, has_reasoning_field, true, false, false, false, false, true, 1};
}
}  // namespace capability_rows

// ---- errors ----

struct ProviderError {
    struct ContextOverflow {
        std::string message;
        std::optional<std::uint64_t> max_tokens;
        bool operator==(const ContextOverflow&) const = default;
    };
    struct RateLimited {
        std::optional<Duration> retry_after;
        bool operator==(const RateLimited&) const = default;
    };
    struct AuthenticationFailed {
        std::string message;
        bool operator==(const AuthenticationFailed&) const = default;
    };
    struct QuotaExceeded {
        std::string message;
        bool operator==(const QuotaExceeded&) const = default;
    };
    struct ModelNotFound {
        std::string model;
        std::vector<std::string> suggestions;
        bool operator==(const ModelNotFound&) const = default;
    };
    struct ServerError {
        std::optional<std::uint16_t> status;
        std::string message;
        bool retryable = false;
        std::optional<Duration> retry_after;
        bool operator==(const ServerError&) const = default;
    };
    struct InvalidRequest {
        std::string message;
        bool operator==(const InvalidRequest&) const = default;
    };
    struct ContentFiltered {
        std::string message;
        bool operator==(const ContentFiltered&) const = default;
    };
    struct StreamError {
        std::string message;
        std::optional<std::string> raw = std::nullopt;  // the stream data that failed, when kept
        bool operator==(const StreamError&) const = default;
    };
    struct Other {
        std::optional<std::uint16_t> status;
        std::string message;
        std::optional<std::string> body;  // the raw response body; absent when there was no response
        bool operator==(const Other&) const = default;
    };

    using Variant =
        std::variant<ContextOverflow, RateLimited, AuthenticationFailed, QuotaExceeded, ModelNotFound,
                     ServerError, InvalidRequest, ContentFiltered, StreamError, Other>;

    ProviderId provider;
    Variant value;

    // Short builders for the common cases.
    static ProviderError stream_error(ProviderId p, std::string m) {
        return {std::move(p), StreamError{std::move(m)}};
    }
    static ProviderError other(ProviderId p, std::string m) {
        return {std::move(p), Other{std::nullopt, std::move(m), std::nullopt}};
    }
    static ProviderError invalid_request(ProviderId p, std::string m) {
        return {std::move(p), InvalidRequest{std::move(m)}};
    }

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    // "[openai] Rate limited; retry after 2.5s", "[groq] Server error 502: ...".
    std::string display() const;
    // The engine's error for this failure (consumes nothing; the caller may move out of it).
    EngineError to_engine_error() const;

    bool operator==(const ProviderError&) const = default;
};

// ---- the provider interface ----

// The items of a stream: an event, or a failure that may come after events were delivered (the consumer
// decides whether to stop).
using StreamItem = Result<StreamEvent, ProviderError>;

// A pulled stream of items, owned by the caller. next() blocks until the next item and returns nullopt once
// the stream has ended (and on every call after that). Use from one thread at a time.
class EventStream {
  public:
    virtual ~EventStream() = default;
    virtual std::optional<StreamItem> next() = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

// A stream over items known in advance (fakes, replays, errors found before any byte was sent).
EventStreamPtr make_event_stream(std::vector<StreamItem> items);
// A stream whose items come from a function; the function returns nullopt at the end and is not called
// again after that.
EventStreamPtr make_event_stream(std::function<std::optional<StreamItem>()> next);

// Implementations are shared between tasks and threads: every operation must be safe to call concurrently
// and keeps its per-request state local to the call.
class LlmProvider {
  public:
    virtual ~LlmProvider() = default;

    virtual const ProviderId& id() const = 0;
    virtual std::string_view name() const = 0;
    virtual Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                                   const CancellationToken& cancel) const = 0;
    // Fails when the stream cannot be opened (the request was refused before any event).
    virtual Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const = 0;
    virtual Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const = 0;
    virtual Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const = 0;
    virtual ProviderCapabilities capabilities() const = 0;
};
using SharedProvider = std::shared_ptr<const LlmProvider>;

}  // namespace ostrel::api
