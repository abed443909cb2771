/*
 * Turns a provider request into a Messages request, sends it through the client and maps what
 * comes back to provider events, one response or a ProviderError. The whole-message call is the
 * streaming call plus a fold, so both share one request builder and one error mapping. A refusal
 * before the stream opens comes back as a failed Result, while a failure the client reports
 * mid-stream travels as an Error event. A provider with broken_ set may hold no client, so calls
 * test broken_ before they touch client_.
 */
#include "engine/api/anthropic_provider.hpp"

#include "engine/api/accumulator.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/options.hpp"
#include "engine/schema_dialect/dialect.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace wire = anthropic;

// Keeps the prompt's form: a string stays a string, a block list stays a list. std::get throws for
// any other alternative, so a new form needs its own branch.
wire::SystemPrompt to_wire(const SystemPrompt& prompt) {
    if (const auto* text = std::get_if<std::string>(&prompt))
        return wire::SystemPrompt::text(*text);
    std::vector<wire::SystemBlock> blocks;
    for (const auto& block : std::get<std::vector<SystemBlock>>(prompt)) {
        wire::SystemBlock out{block.type, block.text, std::nullopt};
        // Just the presence of a marker carries over; whatever it holds, the wire block gets the
        // ephemeral kind.
        if (block.cache_control)
            out.cache_control = wire::CacheControl::ephemeral();
        blocks.push_back(std::move(out));
    }
    return wire::SystemPrompt::blocks(std::move(blocks));
}

// The client's event stream, read on the caller's thread and mapped event by event; pings are skipped.
class ClientEventStream final : public EventStream {
  public:
    explicit ClientEventStream(wire::PulledStream events) : events_(std::move(events)) {}

    // Loops past unmapped events because an empty optional means end of stream to the reader:
    // returning one for a ping would cut the turn short.
    std::optional<StreamItem> next() override {
        while (auto event = events_.next()) {
            if (auto mapped = AnthropicProvider::map_stream_event(std::move(*event)))
                return StreamItem(std::move(*mapped));
        }
        return std::nullopt;
    }

  private:
    wire::PulledStream events_;
};

ProviderError to_provider_error(const EngineError& error, const ProviderId& id) {
    switch (error.kind()) {
        case EngineError::Kind::ApiStatus: {
            std::uint16_t status = error.status();
            const std::string& message = error.message();
            // Status 429 alone does not mean rate limited. "slow down" gives RateLimited with the
            // server's delay, but "insufficient_quota: top up" is a fatal message and falls
            // through to ServerError with retryable false.
            if (status == 429 && !is_fatal_message(message))
                return ProviderError{id, ProviderError::RateLimited{error.retry_after()}};
            // Retryable needs both a qualifying status and a non-fatal message: 503 "busy" gives
            // true, 501 "no" gives false.
            return ProviderError{
                id, ProviderError::ServerError{status, message,
                                               is_retryable_status(status) && !is_fatal_message(message),
                                               error.retry_after()}};
        }
        case EngineError::Kind::Authentication:
            return ProviderError{id, ProviderError::AuthenticationFailed{error.message()}};
        case EngineError::Kind::ContextWindowExceeded:
            return ProviderError{id, ProviderError::ContextOverflow{"context window exceeded", std::nullopt}};
        default:
            return ProviderError::other(id, error.display());
    }
}

}  // namespace

wire::CreateMessageRequest messages_request_from(const ProviderRequest& request,
                                                 std::optional<std::string_view> dialect) {
    auto builder = wire::CreateMessageRequestBuilder(request.model, request.max_tokens)
                       .messages(normalize_anthropic_messages(request.messages));
    if (request.system_prompt)
        builder = std::move(builder).system(to_wire(*request.system_prompt));
    // With no tools the builder is left alone, and the body then carries no tools field.
    if (!request.tools.empty()) {
        builder = dialect ? std::move(builder).tools(
                                schema_dialect::schema_dialect_map::filter_tools(*dialect, request.tools))
                          : std::move(builder).tools(request.tools);
    }
    auto built = std::move(builder).build();
    if (request.temperature)
        built.temperature = static_cast<float>(*request.temperature);
    if (request.top_p)
        built.top_p = static_cast<float>(*request.top_p);
    built.top_k = request.top_k;
    if (!request.stop_sequences.empty())
        built.stop_sequences = request.stop_sequences;
    return built;
}

Result<ProviderResponse, ProviderError> fold_messages_stream(EventStream& stream,
                                                             const ProviderId& provider) {
    // These values stand if the stream supplies no others, so a turn whose deltas name no stop
    // reason ends as end_turn.
    ProviderResponse response{"unknown", {}, "", StopReason::end_turn(), {}};
    StreamBlockAccumulator blocks;
    while (auto item = stream.next()) {
        if (!*item)
            return tolm::base::err(std::move(item->error()));
        const StreamEvent& event = **item;
        // Must run before the branches, which handle message-level data alone; block starts,
        // deltas and stops match none of them and would be lost without this call.
        blocks.on_event(event);
        if (const auto* start = event.get_if<StreamEvent::MessageStart>()) {
            response.id = start->id;
            response.model = start->model;
            response.usage = start->usage;
        } else if (const auto* delta = event.get_if<StreamEvent::MessageDelta>()) {
            if (delta->stop_reason)
                response.stop_reason = *delta->stop_reason;
            // Delta counts replace earlier ones: a start of 10 input and 1 output, then a delta of
            // 25 output, ends at 10 and 25, not 26.
            if (delta->usage)
                wire::fold_delta_usage(response.usage, *delta->usage);
        } else if (event.is<StreamEvent::MessageStop>()) {
            break;
        } else if (const auto* error = event.get_if<StreamEvent::Error>()) {
            // Blocks gathered so far are dropped. The client also reports a stream that ends
            // before message_stop this way, so a cut-off turn fails instead of passing for a short
            // answer.
            return tolm::base::err(
                ProviderError::stream_error(provider, "[" + error->error_type + "] " + error->message));
        }
    }
    response.content = std::move(blocks).finish_with_invalid_tools().blocks;
    return response;
}

AnthropicProvider AnthropicProvider::from_config(ClientConfig config) {
    ProviderId id{"anthropic"};
    // The key is checked while `config` still owns it, since the create call below moves the
    // config away. A refused key leaves client_ null.
    if (auto refused = unusable_key_error(id, config.api_key))
        return AnthropicProvider(std::move(*refused));
    auto client = AnthropicClient::create(std::move(config));
    if (!client)
        return AnthropicProvider(ProviderError::other(id, client.error().display()));
    return AnthropicProvider(std::make_shared<const AnthropicClient>(std::move(*client)));
}

AnthropicProvider::AnthropicProvider(std::shared_ptr<const AnthropicClient> client)
    : client_(std::move(client)) {
    // A client handed in directly has not passed from_config's check, so its key is tested here.
    // client_ stays set even when broken_ is.
    if (auto refused = unusable_key_error(id_, client_->config().api_key))
        broken_ = std::move(*refused);
}

// Takes the event by value so that ids, text and JSON fragments can be moved out of it.
std::optional<StreamEvent> AnthropicProvider::map_stream_event(wire::AnthropicStreamEvent event) {
    return std::visit(
        [](auto&& e) -> std::optional<StreamEvent> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, wire::MessageStart>) {
                return StreamEvent::MessageStart{std::move(e.id), std::move(e.model), e.usage};
            } else if constexpr (std::is_same_v<E, wire::ContentBlockStart>) {
                return StreamEvent::ContentBlockStart{static_cast<std::size_t>(e.index),
                                                      std::move(e.content_block)};
            } else if constexpr (std::is_same_v<E, wire::ContentBlockDelta>) {
                auto index = static_cast<std::size_t>(e.index);
                // The last branch takes any delta kind not named above and reads its `signature`,
                // so a new kind without that member fails to compile.
                return std::visit(
                    [index](auto&& d) -> std::optional<StreamEvent> {
                        using D = std::decay_t<decltype(d)>;
                        if constexpr (std::is_same_v<D, wire::TextDelta>)
                            return StreamEvent::TextDelta{index, std::move(d.text)};
                        else if constexpr (std::is_same_v<D, wire::InputJsonDelta>)
                            return StreamEvent::InputJsonDelta{index, std::move(d.partial_json)};
                        else if constexpr (std::is_same_v<D, wire::ThinkingDelta>)
                            return StreamEvent::ThinkingDelta{index, std::move(d.thinking)};
                        else
                            return StreamEvent::SignatureDelta{index, std::move(d.signature)};
                    },
                    std::move(e.delta));
            } else if constexpr (std::is_same_v<E, wire::ContentBlockStop>) {
                return StreamEvent::ContentBlockStop{static_cast<std::size_t>(e.index)};
            } else if constexpr (std::is_same_v<E, wire::MessageDelta>) {
                // An absent stop reason stays nullopt, and the fold keeps the earlier one. An
                // empty string is present, so it is mapped and does replace it.
                std::optional<StopReason> stop;
                if (e.stop_reason)
                    stop = StopReason::from_anthropic(*e.stop_reason);
                return StreamEvent::MessageDelta{std::move(stop), e.usage};
            } else if constexpr (std::is_same_v<E, wire::MessageStop>) {
                return StreamEvent::MessageStop{};
            } else if constexpr (std::is_same_v<E, wire::StreamError>) {
                return StreamEvent::Error{std::move(e.error_type), std::move(e.message)};
            } else {
                // Any event kind without a branch above also lands here and is dropped with no
                // compile error.
                return std::nullopt;  // ping
            }
        },
        std::move(event));
}

wire::CreateMessageRequest AnthropicProvider::build_request(const ProviderRequest& request) const {
    auto built = messages_request_from(request, id_.id);
    if (request.thinking) {
        const auto& t = *request.thinking;
        built.thinking = wire::ThinkingConfig{t.type, t.budget_tokens, t.display};
    }
    // Options that are not an object, or an effort that is not a string, are ignored rather than
    // refused.
    if (request.provider_options.is_object()) {
        if (auto effort = request.provider_options.find("effort");
            effort != request.provider_options.end() && effort->is_string())
            built.output_config = wire::OutputConfig{effort->get<std::string>()};
    }
    // Runs last, once the system prompt, tools and messages are all in place.
    built.apply_cache_breakpoints();
    return built;
}

Result<EventStreamPtr, ProviderError> AnthropicProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (broken_)
        return tolm::base::err(*broken_);
    // The zero overrides whatever retry count the shared client was configured with.
    auto events = wire::open_pulled_stream(client_->with_max_retries(0), build_request(request), cancel);
    if (!events)
        return tolm::base::err(to_provider_error(events.error(), id_));
    return EventStreamPtr(std::make_unique<ClientEventStream>(std::move(*events)));
}

Result<ProviderResponse, ProviderError> AnthropicProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    // Needs no broken_ test of its own: the stored error arrives through the failed stream.
    auto stream = create_message_stream(std::move(request), cancel);
    if (!stream)
        return tolm::base::err(std::move(stream.error()));
    return fold_messages_stream(**stream, id_);
}

Result<std::vector<ModelInfo>, ProviderError> AnthropicProvider::discover_models(
    const CancellationToken& cancel) const {
    std::vector<ModelInfo> models;
    if (broken_)
        return models;
    const ClientConfig& config = client_->config();
    tolm::base::HttpRequest request;
    request.url = config.api_base + "/v1/models";
    request.headers = {{"anthropic-version", config.api_version}, {"content-type", "application/json"}};
    if (config.use_oauth) {
        // Flags "a" and "b" join to "a,b"; the comma is left out while the string is still empty.
        std::string flags;
        if (auto source = anthropic_account_source()) {
            for (const auto& flag : source->oauth_beta_flags(false))
                flags += (flags.empty() ? "" : ",") + flag;
        }
        request.headers.emplace_back("anthropic-beta", flags);
        request.headers.emplace_back("Authorization", "Bearer " + config.api_key);
    } else {
        request.headers.emplace_back("x-api-key", config.api_key);
    }
    auto response = client_->http()->send(request, cancel);
    // A failed send has no status to read, so the null test has to come first.
    if (!response || response->status < 200 || response->status > 299)
        return models;
    auto listed = wire::read_models_response(response->body);
    if (!listed)
        return models;
    for (auto& entry : listed->data) {
        // Must be read before the next statement moves entry.id away, because an entry without a
        // display name is listed under its id. The two numbers below are the same for every entry
        // and do not come from the listing.
        std::string name = entry.display_name.value_or(entry.id);
        models.push_back(ModelInfo{std::move(entry.id), id_, std::move(name), 200000, 64000, {}, {}});
    }
    return models;
}

Result<ProviderStatus, ProviderError> AnthropicProvider::health_check(const CancellationToken&) const {
    return ProviderStatus::healthy();
}

}  // namespace ostrel::api
