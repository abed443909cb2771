/*
 * Talks to servers that offer the Chat Completions API, with the differences between servers held
 * in quirks_. Whole and streamed calls share chat_request, which writes the body with the messages
 * passed one at a time through write_messages. A whole answer is then read by
 * read_chat_completion, while a streamed one is handed to a ChatEventStream that turns bytes into
 * lines and lines into events as the caller pulls. The with_ methods return changed copies and
 * leave the provider they are called on as it was.
 */
#include "engine/api/compat_provider.hpp"

#include <algorithm>
#include <deque>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/local_discovery.hpp"
#include "engine/api/local_ollama.hpp"
#include "engine/api/markup_dsml.hpp"
#include "engine/api/openai_chat_decoder.hpp"
#include "engine/api/openai_mapping.hpp"
#include "engine/api/options.hpp"
#include "engine/api/retry.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/core/unicode.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace http = tolm::base;
namespace utf8 = tolm::base::utf8;

// Drops the base's trailing slashes and appends path as it is, so path has to bring its own
// leading slash: "h/v1//" and "/models" give "h/v1/models".
std::string url_join(std::string_view base, std::string_view path) {
    return std::string(trim_trailing_slashes(base)) + std::string(path);
}

// A pull stream with three stages: events already decoded, lines not yet decoded, then the
// network. next() reads more bytes only when the first two are used up. After an error item the
// stream is over and next() returns nullopt.
class ChatEventStream final : public EventStream {
  public:
    // The body reads settings_, not settings, because the parameter has already been moved from.
    // settings_ is kept afterwards for the provider id and the stall limit that next() needs.
    ChatEventStream(tolm::base::HttpStream response, ChatStreamSettings settings)
        : response_(std::move(response)), settings_(std::move(settings)) {
        decoder_.reasoning_field = settings_.reasoning_field;
        if (settings_.dsml)
            decoder_.dsml.emplace();
        decoder_.markup_by_model = settings_.markup_by_model;
        decoder_.parse_failure_text = settings_.parse_failure_text;
        decoder_.usage_in_choice = settings_.usage_in_choice;
    }

    std::optional<StreamItem> next() override {
        while (true) {
            // Queued events go out before ended_ is looked at; otherwise the events produced by
            // the last line or by finish() would be lost.
            if (!events_.empty()) {
                StreamItem item(std::move(events_.front()));
                events_.pop_front();
                return item;
            }
            if (ended_)
                return std::nullopt;
            // One line can produce no event, one or several, so the loop goes round again instead
            // of returning here. Once the decoder reports done, the lines left in lines_ are not
            // decoded.
            if (line_ < lines_.size()) {
                std::vector<StreamEvent> produced;
                bool done = decoder_.feed_line(lines_[line_++], produced);
                for (auto& e : produced)
                    events_.push_back(std::move(e));
                if (done)
                    ended_ = true;
                continue;
            }
            // The views must be gone before bytes_ takes new data, since a push may invalidate
            // what they point to.
            lines_.clear();
            line_ = 0;
            auto read = wait_for_chunk();
            // ended_ is set before the error is returned, so the caller gets one error item and
            // then nullopt instead of another read on a broken connection.
            if (!read) {
                ended_ = true;
                return StreamItem(tolm::base::err(ProviderError::stream_error(
                    settings_.provider, "Stream read error: " + read.error().message())));
            }
            switch (read->kind) {
                // The limit covers the silence since this read began, not the whole answer. With a
                // limit of 90 the text says "no data received for 90s".
                case tolm::base::StreamRead::Kind::deadline:
                    ended_ = true;
                    return StreamItem(tolm::base::err(ProviderError::stream_error(
                        settings_.provider, "Stream stalled: no data received for " +
                                                std::to_string(settings_.stall_limit.count()) +
                                                "s; aborting to avoid hanging")));
                // The body is over, but the decoder may still hold something back. finish() hands
                // that over, and the next turn of the loop delivers it before ended_ stops the
                // stream.
                case tolm::base::StreamRead::Kind::end: {
                    std::vector<StreamEvent> produced;
                    decoder_.finish(produced);
                    for (auto& e : produced)
                        events_.push_back(std::move(e));
                    ended_ = true;
                    continue;
                }
                // New bytes may complete several lines or none. With none, the loop simply reads
                // again. A line that grows too long ends the stream with an error.
                case tolm::base::StreamRead::Kind::data:
                    bytes_.push(std::move(read->bytes), lines_);
                    if (bytes_.line_too_long()) {
                        ended_ = true;
                        return StreamItem(tolm::base::err(ProviderError::stream_error(
                            settings_.provider,
                            "Stream read error: " + std::string(SseByteDecoder::kLineTooLong))));
                    }
                    continue;
            }
        }
    }

  private:
    // Computes a new deadline for each read, so a long answer can run past the limit as long as
    // data keeps coming. The steady clock keeps changes to the system time from moving the
    // deadline.
    Result<tolm::base::StreamRead, tolm::base::HttpError> wait_for_chunk() {
        auto now = std::chrono::steady_clock::now();
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.stall_limit);
        // Tests now > max - limit rather than now + limit > max, because that sum could itself
        // overflow. A negative limit is caught first, since max minus a negative value would
        // overflow too.
        if (limit.count() < 0 || now.time_since_epoch() > std::chrono::steady_clock::duration::max() - limit)
            return response_.next_chunk();  // a deadline that cannot be represented: wait without a timer
        return response_.next_chunk(now + limit);
    }

    tolm::base::HttpStream response_;
    ChatStreamSettings settings_;
    SseByteDecoder bytes_;
    OpenAiChatDecoder decoder_;
    std::vector<std::string_view> lines_;  // views into bytes_, consumed before its next push
    // Index of the next line to decode in lines_; it goes back to 0 whenever lines_ is cleared.
    std::size_t line_ = 0;
    std::deque<StreamEvent> events_;
    // Means that no more lines or bytes are read. Events still queued are delivered all the same.
    bool ended_ = false;
};

}  // namespace

// Returns a view into the argument, so the caller's string has to outlive it. A url made up of
// slashes alone comes back empty.
std::string_view trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return url;
}

// Finds the server root by cutting "/v1" from the end, repeatedly if need be: "h/v1/" becomes
// "h/v1" and then "h". The size test comes first because substr would throw on a shorter string.
// The last trim handles "h//v1", which leaves "h/".
std::string native_root_of(std::string_view url) {
    url = trim_trailing_slashes(url);
    while (url.size() >= 3 && url.substr(url.size() - 3) == "/v1")
        url.remove_suffix(3);
    return std::string(trim_trailing_slashes(url));
}

// The body is read before the status is judged, because an error answer's details are in its body.
// A 2xx answer that is not JSON also fails, and that error carries the raw text along with the
// status.
Result<ProviderResponse, ProviderError> read_chat_completion(tolm::base::HttpStream& response,
                                                             const ProviderId& id) {
    auto status = static_cast<std::uint16_t>(response.status());
    auto body = read_whole_body(response);
    if (!body)
        return tolm::base::err(ProviderError{
            id, ProviderError::Other{status, "Failed to read response body: " + body.error(), {}}});
    if (status < 200 || status > 299)
        return tolm::base::err(parse_error_response(status, *body, id));
    auto parsed = tolm::base::parse_json(*body);
    if (!parsed)
        return tolm::base::err(ProviderError{
            id, ProviderError::Other{status, "Failed to parse response JSON: " + parsed.error().to_string(),
                                     *body}});
    return parse_non_streaming_response(*parsed, id);
}

// Expects a response whose status has already been checked: the stream reads the body as events
// and never looks at the status.
EventStreamPtr make_chat_event_stream(tolm::base::HttpStream response, ChatStreamSettings settings) {
    return std::make_unique<ChatEventStream>(std::move(response), std::move(settings));
}

OpenAiCompatProvider::OpenAiCompatProvider(std::string id, std::string name, std::string base_url)
    : HttpProviderBuilders(HttpProviderSettings({std::move(id)}, std::move(base_url))),
      name_(std::move(name)) {}

// Also moves the native roots, so model discovery and the health check follow the chat url to the
// new host. A root that is unset stays unset, since its presence is what selects the native route.
OpenAiCompatProvider OpenAiCompatProvider::with_base_url(std::string url) const {
    // The qualified name is needed: a plain with_base_url here would call this same method without
    // end.
    OpenAiCompatProvider copy = HttpProviderBuilders::with_base_url(std::move(url));
    if (copy.quirks_.ollama_native_base || copy.quirks_.lm_studio_native_base) {
        std::string root = native_root_of(copy.http_.base_url);
        if (copy.quirks_.ollama_native_base)
            copy.quirks_.ollama_native_base = root;
        if (copy.quirks_.lm_studio_native_base)
            copy.quirks_.lm_studio_native_base = root;
    }
    return copy;
}

// Replaces the whole set, native roots included. Called after with_base_url, it discards the roots
// worked out there.
OpenAiCompatProvider OpenAiCompatProvider::with_quirks(ProviderQuirks quirks) const {
    OpenAiCompatProvider copy = *this;
    copy.quirks_ = std::move(quirks);
    return copy;
}

// Decided per request, because the model can differ between calls on one provider. The match
// ignores ASCII case and may fall anywhere in the name, so "x/DeepSeek-y" counts.
bool OpenAiCompatProvider::dsml_enabled(const ProviderRequest& request) const {
    return quirks_.always_dsml || utf8::to_ascii_lower(request.model).find("deepseek") != std::string::npos;
}

// Filters first and sizes second, so the length holds for the final id. With both quirks and a
// length of 9, "call_ab-12" becomes "callab12" and is padded to "callab120", while "call_abc-1234"
// is cut to "callabc12". The same input gives the same output, which keeps a call and its result
// paired.
std::string OpenAiCompatProvider::scrub_tool_id(std::string_view id) const {
    std::string result;
    if (quirks_.alphanumeric_tool_ids) {
        std::size_t pos = 0;
        while (pos < id.size()) {
            auto decoded = utf8::decode_at(id, pos);
            // A zero length still advances by one byte, otherwise the loop would never end. Bytes
            // that do not decode are dropped.
            std::size_t len = decoded.length == 0 ? 1 : decoded.length;
            if (decoded.valid && core::is_unicode_alphanumeric(decoded.scalar))
                result.append(id.substr(pos, len));
            pos += len;
        }
    } else {
        result = std::string(id);
    }
    // Counts characters, not bytes, so a letter of several bytes is one and is not cut in half.
    // The subtraction for the padding cannot wrap, as that branch has chars <= n; an empty id
    // becomes n zeros.
    if (quirks_.tool_id_length) {
        std::size_t n = *quirks_.tool_id_length;
        std::size_t chars = utf8::count(result);
        if (chars > n)
            result = std::string(utf8::truncate(result, n));
        else
            result.append(n - chars, '0');
    }
    return result;
}

namespace {

// The thinking text of each assistant message that calls a tool and thinks, in order.
std::vector<std::string> reasoning_of_tool_turns(const std::vector<Message>& messages) {
    std::vector<std::string> texts;
    for (const auto& message : messages) {
        // Content that is not a list of blocks gives a null pointer here, and such a message is
        // skipped.
        const auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
        if (message.role != core::Role::Assistant || blocks == nullptr)
            continue;
        bool has_tool = false;
        // Kept apart from text, because a thinking block may be empty and still counts. Several
        // thinking blocks in one message are joined without a separator.
        bool has_thinking = false;
        std::string text;
        for (const auto& block : *blocks) {
            if (block.get_if<ContentBlock::ToolUse>() != nullptr)
                has_tool = true;
            if (const auto* thinking = block.get_if<ContentBlock::Thinking>()) {
                has_thinking = true;
                text += thinking->thinking;
            }
        }
        if (has_tool && has_thinking)
            texts.push_back(std::move(text));
    }
    return texts;
}

// A missing key, a null and an empty array each count as no call.
bool calls_tools(const json& message) {
    const auto calls = message.find("tool_calls");
    return calls != message.end() && calls->is_array() && !calls->empty();
}

}  // namespace

// Collects what write_messages emits, so a body built with its messages inside carries the same
// ones as a body written through the sink.
std::vector<json> OpenAiCompatProvider::build_messages(const ProviderRequest& request) const {
    std::vector<json> list;
    write_messages(request, [&list](json&& message) { list.push_back(std::move(message)); });
    return list;
}

// Adapts each converted message and hands it on at once, without building the full list. The sink
// may be called twice for one message, when a filler turn goes ahead of it.
void OpenAiCompatProvider::write_messages(const ProviderRequest& request,
                                          const OpenAiMessageSink& sink) const {
    const bool scrub = quirks_.tool_id_length || quirks_.alphanumeric_tool_ids;
    std::vector<std::string> reasoning;
    // Texts are gathered only when the field name is set as well, so a non-empty list guarantees
    // that reasoning_field can be dereferenced below.
    if (quirks_.reasoning_on_tool_turns && quirks_.reasoning_field)
        reasoning = reasoning_of_tool_turns(request.messages);
    std::size_t next_reasoning = 0;
    const bool fill_content = quirks_.reasoning_on_tool_turns || quirks_.local_server;
    bool after_tool = false;
    for_each_openai_message(request.messages, request.system_prompt, [&](json&& message) {
        // The id in a call and the tool_call_id in its result go through the same function.
        // Changing just one of them would break the link between the two.
        if (scrub) {
            if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array())
                for (auto& call : *calls)
                    if (auto id = call.find("id"); id != call.end() && id->is_string())
                        *id = scrub_tool_id(id->get_ref<const std::string&>());
            if (auto id = message.find("tool_call_id"); id != message.end() && id->is_string())
                *id = scrub_tool_id(id->get_ref<const std::string&>());
        }
        const std::string role = message.value("role", "");
        // For servers that want an assistant turn between a tool result and a user message: tool,
        // tool, user goes out as tool, tool, assistant "Done.", user. The test has to run before
        // after_tool is updated for the current message.
        if (quirks_.assistant_between_tool_and_user && after_tool && role == "user")
            sink(json{{"role", "assistant"}, {"content", "Done."}});
        after_tool = role == "tool";
        if (role == "assistant") {
            // The k-th assistant message that calls tools carries the k-th such turn's thinking.
            if (next_reasoning < reasoning.size() && calls_tools(message))
                message[*quirks_.reasoning_field] = reasoning[next_reasoning++];
            // Replaces a null content with an empty string. A message with no content key is left
            // without one.
            if (fill_content)
                if (auto content = message.find("content"); content != message.end() && content->is_null())
                    *content = "";
        }
        // Comes last because the message is moved away; nothing may read it after this.
        sink(std::move(message));
    });
}

// With with_messages false the messages key is left out, for a caller that writes the messages
// separately, as chat_request does.
json OpenAiCompatProvider::build_body(const ProviderRequest& request, bool stream, bool with_messages) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    if (with_messages)
        body["messages"] = build_messages(request);
    body["stream"] = stream;
    if (stream && quirks_.stream_usage)
        body["stream_options"] = json{{"include_usage", true}};
    auto tools = to_openai_tools(http_.id.id, request.tools);
    if (!tools.empty())
        body["tools"] = std::move(tools);
    // The test is for presence, not value, so a temperature of 0 is sent and beats the default.
    // With neither set, the key is left out. JSON has no NaN or infinity, so these go out as null.
    if (auto temperature = request.temperature ? request.temperature : quirks_.default_temperature)
        body["temperature"] = std::isfinite(*temperature) ? json(*temperature) : json(nullptr);
    if (request.top_p)
        body["top_p"] = std::isfinite(*request.top_p) ? json(*request.top_p) : json(nullptr);
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    // Runs last, so the merge sees a body that already holds the fields set above.
    merge_openai_compatible_options(body, request.provider_options);
    return body;
}

// Without a key there is no Authorization header at all. Extra headers are appended and do not
// replace one of the same name.
tolm::base::HttpHeaders OpenAiCompatProvider::auth_headers() const {
    tolm::base::HttpHeaders headers;
    if (http_.api_key)
        headers.emplace_back("Authorization", "Bearer " + *http_.api_key);
    for (const auto& header : http_.extra_headers)
        headers.push_back(header);
    return headers;
}

tolm::base::HttpRequest OpenAiCompatProvider::chat_request(const ProviderRequest& chat, bool stream) const {
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = url_join(http_.base_url, "/chat/completions");
    request.headers.emplace_back("Content-Type", "application/json");
    if (stream)
        request.headers.emplace_back("Accept", "text/event-stream");
    for (auto& header : auth_headers())
        request.headers.push_back(std::move(header));
    // The body goes in without messages, and the callback supplies them one by one while the text
    // is written, which avoids holding them all as JSON at once.
    request.body = dump_chat_body(build_body(chat, stream, false),
                                  [&](const OpenAiMessageSink& sink) { write_messages(chat, sink); });
    return request;
}

Result<ProviderResponse, ProviderError> OpenAiCompatProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    auto opened = http_.client.open_stream(chat_request(request, false), cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(http_.id, opened.error()));
    auto response = read_chat_completion(*opened, http_.id);
    if (!response)
        return response;
    // The order of these tests matters. Extraction changes the content, so it has to run whatever
    // the stop reason is; testing the reason first would skip it. Only an EndTurn is turned into
    // tool_use, and other reasons stay as the server gave them.
    if (dsml_enabled(request) && extract_tool_calls_from_blocks(response->content) &&
        response->stop_reason.kind == StopReason::Kind::EndTurn)
        response->stop_reason = StopReason::tool_use();
    return response;
}

Result<EventStreamPtr, ProviderError> OpenAiCompatProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    auto opened = http_.client.open_stream(chat_request(request, true), cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(http_.id, opened.error()));
    // A bad status is returned as a failed Result before any stream exists. Failures after this
    // point reach the caller as items of the stream.
    if (opened->status() < 200 || opened->status() > 299)
        return tolm::base::err(stream_open_error(*opened, http_.id));
    ChatStreamSettings settings{http_.id, quirks_.reasoning_field, dsml_enabled(request),
                                http_.stall_limit_or_default()};
    settings.usage_in_choice = quirks_.usage_in_choice;
    return make_chat_event_stream(std::move(*opened), std::move(settings));
}

Result<std::vector<ModelInfo>, ProviderError> OpenAiCompatProvider::discover_models(
    const CancellationToken& cancel) const {
    // The Ollama route is final: its result is returned even when it is an error. The LM Studio
    // route is an attempt, and when it yields nothing the general listing is asked instead.
    if (quirks_.ollama_native_base)
        return discover_models_ollama_native(*this, cancel);
    if (quirks_.lm_studio_native_base)
        if (auto listed = discover_models_lm_studio_native(*this, cancel))
            return std::move(*listed);
    return discover_models_openai_route(*this, cancel);
}

Result<ProviderStatus, ProviderError> OpenAiCompatProvider::health_check(
    const CancellationToken& cancel) const {
    // Without a key, a server that is neither marked local nor has a loopback name in its url is
    // reported unavailable without a request.
    if (!http_.api_key && !quirks_.local_server && http_.base_url.find("localhost") == std::string::npos &&
        http_.base_url.find("127.0.0.1") == std::string::npos &&
        http_.base_url.find("::1") == std::string::npos)
        return ProviderStatus::unavailable("No API key configured");
    // The Ollama path hangs off the server root, not off the chat url with its "/v1". The same
    // headers as for chat are sent.
    return models_endpoint_status(http_.client,
                                  quirks_.ollama_native_base
                                      ? url_join(*quirks_.ollama_native_base, "/api/tags")
                                      : url_join(http_.base_url, "/models"),
                                  auth_headers(), cancel);
}

ProviderCapabilities OpenAiCompatProvider::capabilities() const {
    return capability_rows::openai_compatible(quirks_.reasoning_field.has_value());
}

}  // namespace ostrel::api
