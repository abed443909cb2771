/*
 * Carries out the vendor-neutral work behind the provider interface: flattening system prompts,
 * translating stop reasons, reading model records, wording failures and wrapping event sources as
 * streams. Apart from the process-wide time-out, which is atomic, the functions work only on what
 * they are given. Failures have two ways out: display() words every kind, and to_engine_error()
 * maps some kinds to engine errors of their own and wraps the display text for the rest. Both
 * stream classes are reached only through make_event_stream.
 */
#include "engine/api/provider.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_record.hpp"

namespace ostrel::api {

std::atomic<std::uint64_t> REQUEST_TIMEOUT_SECS{kDefaultRequestTimeoutSecs};

std::chrono::seconds request_timeout_limit() {
    // Clamped before the cast, because a huge unsigned value would turn negative in the signed
    // count. The cap of 3153600000 seconds also still fits a 64-bit count of nanoseconds. Nothing
    // is raised: 0 gives a zero duration.
    const std::uint64_t secs = std::min(REQUEST_TIMEOUT_SECS.load(), kMaxRequestTimeoutSecs);
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::string system_prompt_text(const SystemPrompt& prompt) {
    if (const auto* text = std::get_if<std::string>(&prompt))
        return *text;
    std::string out;
    for (const auto& block : std::get<std::vector<SystemBlock>>(prompt)) {
        // The test is on the text so far, not on the block index, so empty blocks at the front add
        // no separator while later ones do: "", "a", "", "b" gives "a", four newlines, "b".
        if (!out.empty())
            out += "\n\n";
        out += block.text;
    }
    return out;
}

std::string system_prompt_lines(const SystemPrompt& prompt) {
    if (const auto* plain = std::get_if<std::string>(&prompt))
        return *plain;
    const auto& blocks = std::get<std::vector<SystemBlock>>(prompt);
    std::string text;
    // Here the index decides, so an empty first block still yields a leading newline: "", "a"
    // gives a newline and then "a".
    for (std::size_t i = 0; i < blocks.size(); ++i)
        text += (i > 0 ? "\n" : "") + blocks[i].text;
    return text;
}

StopReason StopReason::from_anthropic(std::string_view value) {
    if (value == "end_turn")
        return end_turn();
    if (value == "stop_sequence")
        return stop_sequence();
    if (value == "max_tokens")
        return max_tokens();
    if (value == "tool_use")
        return tool_use();
    // Matching is exact and case-sensitive. The text is kept, so forwarded() gives back the very
    // value that was read; even "content_filtered" arrives here as Other, not as ContentFiltered.
    return make_other(std::string(value));
}

std::string_view StopReason::forwarded() const {
    switch (kind) {
        case Kind::EndTurn:
            return "end_turn";
        case Kind::StopSequence:
            return "stop_sequence";
        case Kind::MaxTokens:
            return "max_tokens";
        case Kind::ToolUse:
            return "tool_use";
        case Kind::ContentFiltered:
            return "content_filtered";
        case Kind::Other:
            break;
    }
    // This view points into the object and is valid only while the StopReason lives unchanged; the
    // other cases return literals.
    return other;
}

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ModelInfo& out) {
    // The fields are listed in the struct's order, the order in which the array form gives its
    // values.
    return tolm::base::JsonRecord("ModelInfo")
        .required("id", out.id)
        .required("provider_id", out.provider_id.id)
        .required("name", out.name)
        .required("context_window", out.context_window)
        .required("max_output_tokens", out.max_output_tokens)
        .optional("release_date", out.release_date)
        .optional("status", out.status)
        .read(node);
}

Result<ModelInfo, tolm::base::JsonError> read_model_info(std::string_view text) {
    return tolm::base::json_from_text<ModelInfo>(text);
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += sep;
        out += items[i];
    }
    return out;
}

double seconds_of(Duration d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    // The cast truncates toward zero, leaving the remainder in nanoseconds: 2.5 s splits into 2
    // and 500000000, which add up to 2.5 again.
    const auto nanos = (d - whole).count();
    return static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
}

}  // namespace

std::string ProviderError::display() const {
    const std::string& id = provider.id;
    // The branch is chosen at compile time for each alternative, and optional details are appended
    // only when present. A retry delay of 2.5 s for "openai" reads "[openai] Rate limited; retry
    // after 2.5s".
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ContextOverflow>) {
                std::string text = fmt::format("[{}] Context overflow: {}", id, e.message);
                if (e.max_tokens)
                    text += fmt::format(" (max {} tokens)", *e.max_tokens);
                return text;
            } else if constexpr (std::is_same_v<T, RateLimited>) {
                std::string text = fmt::format("[{}] Rate limited", id);
                if (e.retry_after)
                    text += fmt::format("; retry after {:.1f}s", seconds_of(*e.retry_after));
                return text;
            } else if constexpr (std::is_same_v<T, AuthenticationFailed>) {
                return fmt::format("[{}] Authentication failed: {}", id, e.message);
            } else if constexpr (std::is_same_v<T, QuotaExceeded>) {
                return fmt::format("[{}] Quota exceeded: {}", id, e.message);
            } else if constexpr (std::is_same_v<T, ModelNotFound>) {
                std::string text = fmt::format("[{}] Model not found: {}", id, e.model);
                if (!e.suggestions.empty())
                    text += fmt::format(" (suggestions: {})", join(e.suggestions, ", "));
                return text;
            } else if constexpr (std::is_same_v<T, ServerError>) {
                if (e.status)
                    return fmt::format("[{}] Server error {}: {}", id, *e.status, e.message);
                return fmt::format("[{}] Server error: {}", id, e.message);
            } else if constexpr (std::is_same_v<T, InvalidRequest>) {
                return fmt::format("[{}] Invalid request: {}", id, e.message);
            } else if constexpr (std::is_same_v<T, ContentFiltered>) {
                return fmt::format("[{}] Content filtered: {}", id, e.message);
            } else if constexpr (std::is_same_v<T, StreamError>) {
                return fmt::format("[{}] Stream error: {}", id, e.message);
            } else {
                // A new alternative in the variant fails to compile here until it gets a branch of
                // its own.
                static_assert(std::is_same_v<T, Other>);
                if (e.status)
                    return fmt::format("[{}] Error {}: {}", id, *e.status, e.message);
                return fmt::format("[{}] Error: {}", id, e.message);
            }
        },
        value);
}

EngineError ProviderError::to_engine_error() const {
    if (is<ContextOverflow>())
        return EngineError::context_window_exceeded();
    // The engine error carries no delay, so a caller that needs retry_after must read it from the
    // ProviderError first.
    if (is<RateLimited>())
        return EngineError::rate_limit_exceeded();
    if (const auto* auth = get_if<AuthenticationFailed>())
        return EngineError::authentication(auth->message);
    // Only a server error with a status keeps its number and delay; one without falls through to
    // the display text. The retryable flag is not consulted.
    if (const auto* server = get_if<ServerError>(); server && server->status) {
        std::optional<std::chrono::milliseconds> retry;
        if (server->retry_after)
            retry = std::chrono::duration_cast<std::chrono::milliseconds>(*server->retry_after);
        return EngineError::api_status(*server->status, server->message, retry);
    }
    // Quota, unknown model, invalid request, filtered content, stream and other errors end here,
    // with the provider's id kept in the text.
    return EngineError::api(display());
}

namespace {

class VectorStream final : public EventStream {
  public:
    explicit VectorStream(std::vector<StreamItem> items) : items_(std::move(items)) {}
    std::optional<StreamItem> next() override {
        if (pos_ >= items_.size())
            return std::nullopt;
        // Each item is moved out, so it is delivered once and the stream cannot be rewound. The
        // position stays at the end afterwards, which keeps later calls returning nullopt.
        return std::move(items_[pos_++]);
    }

  private:
    std::vector<StreamItem> items_;
    std::size_t pos_ = 0;
};

class FunctionStream final : public EventStream {
  public:
    explicit FunctionStream(std::function<std::optional<StreamItem>()> fn) : fn_(std::move(fn)) {}
    std::optional<StreamItem> next() override {
        // An empty std::function throws when called, so a stream made from one simply ends at
        // once.
        if (done_ || !fn_)
            return std::nullopt;
        auto item = fn_();
        // Only nullopt ends the stream. An item holding a failure is passed on like an event, and
        // the next call asks the function again.
        if (!item) {
            done_ = true;
            fn_ = nullptr;  // releases whatever the function holds (a connection) at the end
        }
        return item;
    }

  private:
    std::function<std::optional<StreamItem>()> fn_;
    bool done_ = false;
};

}  // namespace

EventStreamPtr make_event_stream(std::vector<StreamItem> items) {
    return std::make_unique<VectorStream>(std::move(items));
}

// The stream owns the function and its captures, so dropping the stream early releases them too.
EventStreamPtr make_event_stream(std::function<std::optional<StreamItem>()> next) {
    return std::make_unique<FunctionStream>(std::move(next));
}

}  // namespace ostrel::api
