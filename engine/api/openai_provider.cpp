/*
 * Sends Chat Completions requests to OpenAI and reads the answers, either whole or as an event
 * stream. Both request paths refuse certain models first, then use chat_request, which builds the
 * body without messages and writes the conversation into its text as it goes. A streamed answer
 * passes through the shared decoder and then OpenAiStream, which filters events and checks how the
 * stream ended. Body building and stream wrapping are free functions that take the provider id, so
 * they can be used without an OpenAiProvider.
 */
#include "engine/api/openai_provider.hpp"

#include "base/json.hpp"
#include "engine/api/compat_provider.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/openai_mapping.hpp"
#include "engine/api/options.hpp"
#include "engine/api/retry.hpp"
#include "engine/api/vendor_json.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;

// The block the shared decoder opens for reasoning text, which OpenAI's and Azure's streams do not carry.
bool is_reasoning_event(const StreamEvent& event) {
    if (event.is<StreamEvent::ReasoningDelta>())
        return true;
    if (const auto* start = event.get_if<StreamEvent::ContentBlockStart>())
        return start->index == kThinkingBlockIndex;
    if (const auto* stop = event.get_if<StreamEvent::ContentBlockStop>())
        return stop->index == kThinkingBlockIndex;
    return false;
}

// Narrows the shared Chat Completions stream to what OpenAI's own stream yields: no reasoning block, and an
// error instead of a silent end when the body stops before a finish reason or "[DONE]".
class OpenAiStream final : public EventStream {
  public:
    OpenAiStream(EventStreamPtr inner, ProviderId provider)
        : inner_(std::move(inner)), provider_(std::move(provider)) {}

    // Returns the inner items in order, less the reasoning ones. At the end of the inner stream it
    // gives either nothing or one error, and after that nullopt on each further call.
    std::optional<StreamItem> next() override {
        if (ended_)
            return std::nullopt;
        auto item = inner_->next();
        // has_value is tested before the double dereference because an item may hold an error
        // instead of an event. Errors leave the loop and reach the caller.
        while (item && item->has_value() && is_reasoning_event(**item))
            item = inner_->next();
        if (item) {
            // Recomputed for each item handed out, so it describes only the latest one. A text
            // delta followed by the end of the stream gives the error below; a MessageStop
            // followed by the end gives a plain nullopt.
            complete_ = !item->has_value() || (*item)->is<StreamEvent::MessageStop>();
            return item;
        }
        // Set before the inner stream is released, so that a later call returns at the top and
        // doesn't touch the null pointer.
        ended_ = true;
        inner_.reset();
        if (complete_)
            return std::nullopt;
        return StreamItem(tolm::base::err(
            ProviderError::stream_error(provider_, "stream ended before a finish_reason or [DONE]")));
    }

  private:
    EventStreamPtr inner_;
    ProviderId provider_;
    bool complete_ = false;  // the last item was the stop or an error: nothing to add at the end
    bool ended_ = false;
};

}  // namespace

EventStreamPtr make_openai_event_stream(tolm::base::HttpStream response, ProviderId provider,
                                        std::chrono::seconds stall_limit, std::string_view vendor) {
    // The settings take their own copy of the provider id, which leaves the parameter free to be
    // moved into the wrapper in the return statement.
    ChatStreamSettings settings{provider, std::nullopt, false, stall_limit};
    settings.markup_by_model = false;
    // Compatible servers reached through this provider (Moonshot's) put the usage inside the first choice of
    // the last chunk; OpenAI's own stream never carries it there, so reading it costs OpenAI's nothing.
    settings.usage_in_choice = true;
    settings.parse_failure_text = "Failed to parse " + std::string(vendor) + " SSE chunk";
    return std::make_unique<OpenAiStream>(make_chat_event_stream(std::move(response), std::move(settings)),
                                          std::move(provider));
}

// Optional members are written only when the request has them, so an unset temperature or an empty
// tool list is absent from the body. With `with_messages` false the conversation is left out, for
// a caller such as chat_request that writes it separately.
json build_openai_chat_body(const ProviderRequest& request, std::string_view provider_id, bool stream,
                            bool with_messages) {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    if (with_messages)
        body["messages"] = to_openai_messages(request.messages, request.system_prompt);
    body["stream"] = stream;
    // Asks for token usage at the end of the stream. The API takes stream_options only together
    // with streaming, so a plain request leaves it out.
    if (stream)
        body["stream_options"] = json{{"include_usage", true}};
    auto tools = to_openai_tools(provider_id, request.tools);
    if (!tools.empty())
        body["tools"] = std::move(tools);
    if (request.temperature)
        body["temperature"] = finite_or_null(*request.temperature);
    if (request.top_p)
        body["top_p"] = finite_or_null(*request.top_p);
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    // Runs last, so the caller's options meet a body that already holds the members set above.
    merge_openai_compatible_options(body, request.provider_options);
    return body;
}

// Matches on prefixes, so "o3-mini" is refused along with "o3", while "o1" passes. The result is
// the message to report, and nullopt means the model may be used.
std::optional<std::string> openai_refused_model_message(std::string_view model) {
    if (!model.starts_with("o3") && !model.starts_with("o4") && !model.starts_with("gpt-5"))
        return std::nullopt;
    return "Model '" + std::string(model) +
           "' requires the OpenAI Responses API which is not yet fully implemented. Use " +
           std::string(kOpenAiGuardAlternatives[0]) + " or " + std::string(kOpenAiGuardAlternatives[1]) +
           " for now, or set OPENAI_BASE_URL to a compatible endpoint.";
}

// An "o" followed by a digit, as in "o1-mini". "gpt-4o" doesn't match because the test looks only
// at the first two characters; the length check keeps shorter names from being read past their
// end.
bool openai_reasoning_model(std::string_view model) {
    return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

OpenAiProvider::OpenAiProvider(std::string api_key)
    : HttpProviderBuilders(
          HttpProviderSettings({"openai"}, core::vendor_endpoints().openai, std::move(api_key))) {}

json OpenAiProvider::build_body(const ProviderRequest& request, bool stream, bool with_messages) const {
    json body = build_openai_chat_body(request, http_.id.id, stream, with_messages);
    // Set before the options merge so a caller may still ask for storage explicitly.
    if (!body.contains("store"))
        body["store"] = false;
    // These models take max_completion_tokens in place of max_tokens. A limit of 500 is moved to
    // the new key, unless the body already has that key, in which case its value stands and
    // max_tokens is just removed.
    if (openai_reasoning_model(request.model)) {
        if (auto it = body.find("max_tokens"); it != body.end()) {
            if (!body.contains("max_completion_tokens"))
                body["max_completion_tokens"] = *it;
            body.erase("max_tokens");
        }
    }
    return body;
}

tolm::base::HttpRequest OpenAiProvider::chat_request(const ProviderRequest& chat, bool stream) const {
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = http_.base_url + "/v1/chat/completions";
    request.headers.emplace_back("Authorization", "Bearer " + http_.key_or_empty());
    request.headers.emplace_back("Content-Type", "application/json");
    if (stream)
        request.headers.emplace_back("Accept", "text/event-stream");
    // The body is built without messages, and the callback then feeds them in one at a time. It
    // runs before dump_chat_body returns, so capturing `chat` by reference is enough. If the
    // merged options put "messages" in the body, that array is sent and the callback isn't used.
    request.body = dump_chat_body(build_body(chat, stream, false), [&](const OpenAiMessageSink& sink) {
        for_each_openai_message(chat.messages, chat.system_prompt, sink);
    });
    return request;
}

Result<ProviderResponse, ProviderError> OpenAiProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    // Checked before any request is opened, so a refused model costs no network call and is
    // reported as an invalid request.
    if (auto refused = openai_refused_model_message(request.model))
        return tolm::base::err(ProviderError::invalid_request(http_.id, std::move(*refused)));
    auto opened = http_.client.open_stream(chat_request(request, false), cancel);
    if (!opened)
        return tolm::base::err(
            ProviderError::other(http_.id, "HTTP request failed: " + opened.error().message()));
    // The response is handed over with its status unchecked here, unlike in the streaming path
    // below.
    return read_chat_completion(*opened, http_.id);
}

Result<EventStreamPtr, ProviderError> OpenAiProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (auto refused = openai_refused_model_message(request.model))
        return tolm::base::err(ProviderError::invalid_request(http_.id, std::move(*refused)));
    auto opened = http_.client.open_stream(chat_request(request, true), cancel);
    if (!opened)
        return tolm::base::err(
            ProviderError::other(http_.id, "HTTP request failed: " + opened.error().message()));
    // A refused request answers with an error body rather than a stream of events, so it becomes
    // an error here, before the response is moved into the decoder.
    if (opened->status() < 200 || opened->status() > 299)
        return tolm::base::err(stream_open_error(*opened, http_.id));
    return make_openai_event_stream(std::move(*opened), http_.id, http_.stall_limit_or_default(), "OpenAI");
}

// Succeeds with an empty list and sends no request, so callers can't read an empty result as a
// sign that the service is down.
Result<std::vector<ModelInfo>, ProviderError> OpenAiProvider::discover_models(
    const CancellationToken&) const {
    return std::vector<ModelInfo>{};
}

// Queries the models endpoint with the same bearer key as the chat requests, so the check needs no
// completion to be generated.
Result<ProviderStatus, ProviderError> OpenAiProvider::health_check(const CancellationToken& cancel) const {
    return models_endpoint_status(http_.client, http_.base_url + "/v1/models",
                                  {{"Authorization", "Bearer " + http_.key_or_empty()}}, cancel);
}

}  // namespace ostrel::api
