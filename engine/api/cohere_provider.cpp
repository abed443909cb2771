/*
 * Talks to Cohere's v2 chat endpoint and turns its replies into the engine's own responses, stream
 * events, errors and health statuses. Both ways of sending a message check the key first, build
 * the same JSON body apart from its stream flag, and share one mapping of HTTP errors. A whole
 * reply is parsed in one go. A streamed reply is handed to a line handler whose shared state turns
 * wire lines into ordered events. That state opens the message once and ignores lines after the
 * end, so one handler serves one answer.
 */
#include "engine/api/cohere_provider.hpp"

#include <map>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/openai_mapping.hpp"
#include "engine/api/options.hpp"
#include "engine/api/retry.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/api/vendor_json.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace utf8 = tolm::base::utf8;

constexpr std::string_view kCohereProviderLog = "ostrel_api::cohere";

// Whether a JSON text may begin with `c` (an object, array, string, number or literal).
bool could_start_json(char c) {
    // Leading whitespace is turned down too, so the line must be trimmed before this is asked. The
    // letters t, f and n open true, false and null; a line such as "event: message-end" fails on
    // its e.
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
           c == 'n';
}

// The state of one streamed answer; the handler of the line stream owns it.
class CohereStreamState {
  public:
    CohereStreamState(ProviderId provider, std::string model)
        : provider_(std::move(provider)), model_(std::move(model)) {}

    // Appends the events of one wire line to out, which may be none. In a usual answer the order
    // is MessageStart, the start of text block 0, deltas and tool block starts, the block stops,
    // MessageDelta, then MessageStop.
    void on_line(std::string_view line, std::vector<StreamItem>& out) {
        if (ended_)
            return;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty())
            return;
        // The prefix is optional: a line that is bare JSON is read the same way as one behind
        // "data:".
        if (line.starts_with("data:"))
            line = utf8::trim(line.substr(5));
        // Must come before the JSON filter, because "[" passes could_start_json although this
        // marker is not JSON. It sends a MessageStop only if no message-end came earlier; after
        // one, ended_ has already made this method return.
        if (line == "[DONE]") {
            out.push_back(StreamEvent::MessageStop{});
            ended_ = true;
            return;
        }
        // The wire format's "event:" lines cannot be JSON; the parser is asked only when its failure is
        // logged.
        const bool logged = tolm::base::log::level_enabled(tolm::base::log::Level::Debug);
        if (!logged && (line.empty() || !could_start_json(line.front())))
            return;
        // Tried first to spare the common line a full JSON parse. A false result has written
        // nothing to out, so the general reading can start afresh on the same line.
        if (plain_content_delta(line, out))
            return;
        auto parsed = tolm::base::parse_json(line);
        if (!parsed) {
            if (logged)
                tolm::base::log::debug(kCohereProviderLog, "Failed to parse Cohere stream chunk: {}: {}",
                                       parsed.error().to_string(), line);
            // A line that cannot be parsed is dropped and the stream goes on; it does not become
            // an error item.
            return;
        }
        on_event(*parsed, out);
    }

    // Closes an answer whose connection ended without message-end or "[DONE]". A stream that never
    // began gets no MessageStop, and setting ended_ in either case keeps later calls from adding
    // events.
    void on_end(std::vector<StreamItem>& out) {
        if (started_ && !ended_)
            out.push_back(StreamEvent::MessageStop{});
        ended_ = true;
    }

  private:
    // A content-delta, nearly every line of an answer, read in one pass when its text is plain JSON; false
    // leaves the line to the general reading.
    bool plain_content_delta(std::string_view line, std::vector<StreamItem>& out) {
        PlainJsonField fields[] = {{"type"}, {"delta", "message", "content", "text"}};
        using Kind = PlainJsonField::Kind;
        // The type is compared in its raw form, so one spelled with JSON escapes is refused here
        // and left to on_event, which compares the decoded string.
        if (!read_plain_json(line, fields) || fields[0].kind != Kind::String || fields[0].escaped ||
            fields[0].raw != "content-delta")
            return false;
        // From here on the events must match those of the content-delta branch in on_event, since
        // the same line may take either path. Change the two together.
        begin(out);
        // Whatever else stands at the text's place reads as no text.
        if (fields[1].kind == Kind::String && !fields[1].raw.empty())
            out.push_back(StreamEvent::TextDelta{0, fields[1].text()});
        // True even when no text was found: the line is a content-delta and is used up, so it must
        // not be read a second time.
        return true;
    }

    // Opens the message and text block 0 on the first call and does nothing afterwards. The first
    // caller fixes the id: if a content-delta arrives before message-start, the id stays "unknown"
    // and the later one is not used.
    void begin(std::vector<StreamItem>& out, std::string id = "unknown") {
        if (started_)
            return;
        started_ = true;
        out.push_back(StreamEvent::MessageStart{std::move(id), model_, UsageInfo{}});
        out.push_back(StreamEvent::ContentBlockStart{0, ContentBlock::text("")});
    }

    // Cohere's tool-call index n is block n + 1; the text is block 0.
    static std::size_t tool_block(const json& event) {
        // Index 0 gives block 1 and index 2 gives block 3. A missing, negative or non-integer
        // index falls back to block 1, the place of the first tool call.
        const json* index = json_at(event, {"index"});
        if (index == nullptr || !index->is_number_unsigned())
            return 1;
        return static_cast<std::size_t>(index->get<std::uint64_t>()) + 1;
    }

    void on_event(const json& event, std::vector<StreamItem>& out) {
        std::string type = json_string_at(event, {"type"});
        if (type == "message-start") {
            begin(out, json_string_at(event, {"id"}, "unknown"));
        } else if (type == "content-delta") {
            begin(out);
            std::string text = json_string_at(event, {"delta", "message", "content", "text"});
            if (!text.empty())
                out.push_back(StreamEvent::TextDelta{0, std::move(text)});
        } else if (type == "tool-call-start") {
            begin(out);
            std::size_t index = tool_block(event);
            if (const json* call = json_at(event, {"delta", "message", "tool_calls"})) {
                std::string id = json_string_at(*call, {"id"});
                std::string name = json_string_at(*call, {"function", "name"});
                // The id and name are copied into the map before the originals are moved into the
                // event below; swapping the two steps would store moved-from strings.
                open_tools_[index] = {id, name};
                out.push_back(StreamEvent::ContentBlockStart{
                    index, ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), json::object(),
                                                              std::nullopt})});
            }
        } else if (type == "tool-call-delta") {
            std::string arguments =
                json_string_at(event, {"delta", "message", "tool_calls", "function", "arguments"});
            // Arguments arrive as pieces of JSON text and are passed on unparsed, since a single
            // piece need not be valid JSON. An empty piece makes no event.
            if (!arguments.empty())
                out.push_back(StreamEvent::InputJsonDelta{tool_block(event), std::move(arguments)});
        } else if (type == "message-end") {
            // The reason is looked for under delta, then at the top level. If neither holds a
            // string, "COMPLETE" stands in and the answer counts as a normal end of turn.
            const json* reason = json_at(event, {"delta", "finish_reason"});
            if (reason == nullptr || !reason->is_string())
                reason = json_at(event, {"finish_reason"});
            StopReason stop = CohereProvider::map_finish_reason(reason != nullptr && reason->is_string()
                                                                    ? reason->get_ref<const std::string&>()
                                                                    : "COMPLETE");
            // Blocks are closed before the MessageDelta: text first, then the tool blocks in
            // ascending order, as the map is sorted by block number. With tool calls 0 and 1 the
            // stops are 0, 1, 2.
            out.push_back(StreamEvent::ContentBlockStop{0});
            for (const auto& entry : open_tools_)
                out.push_back(StreamEvent::ContentBlockStop{entry.first});
            // Stays empty when the event carries no usage, which keeps "not reported" apart from a
            // reported count of zero.
            std::optional<UsageInfo> usage;
            if (const json* u = json_at(event, {"delta", "usage"}))
                usage = CohereProvider::parse_cohere_usage(u);
            out.push_back(StreamEvent::MessageDelta{std::move(stop), usage});
            out.push_back(StreamEvent::MessageStop{});
            // Makes a following "[DONE]" or the end of the connection silent, so there is no
            // second MessageStop.
            ended_ = true;
        } else if (type != "content-start" && type != "content-end" && type != "tool-call-end") {
            tolm::base::log::debug(kCohereProviderLog, "Unhandled Cohere stream event type: {}", type);
        }
    }

    ProviderId provider_;
    std::string model_;
    // Set by begin and never cleared; on_end reads it to tell an answer that was cut short from
    // one that never started.
    bool started_ = false;
    bool ended_ = false;
    // Tool blocks started so far, keyed by block number. A repeated start for the same number
    // overwrites its entry, so that block gets one stop at message-end.
    std::map<std::size_t, std::pair<std::string, std::string>> open_tools_;
};

}  // namespace

CohereProvider::CohereProvider(std::string api_key)
    : HttpProviderBuilders(
          HttpProviderSettings({"cohere"}, std::string(kCohereApiBase), std::move(api_key))) {}

CohereProvider::CohereProvider(std::string api_key, std::string base_url, std::string ca_file)
    : HttpProviderBuilders(HttpProviderSettings({"cohere"}, std::move(base_url), std::move(api_key))) {
    // Done in the body because the client built by the base class is itself an input to the one
    // that replaces it.
    http_.client = provider_http_client(std::move(ca_file), http_.client);
}

// A variable that is set but empty counts as missing, so no provider is made without a key.
std::optional<CohereProvider> CohereProvider::from_env() {
    auto key = core::env_utf8("COHERE_API_KEY");
    if (!key || key->empty())
        return std::nullopt;
    return CohereProvider(std::move(*key));
}

ProviderError CohereProvider::map_http_error(const ProviderId& provider, std::uint16_t status,
                                             std::string_view body) {
    // The raw body is the fallback message. With status 404, {"message":"no such model"} gives
    // ModelNotFound with "no such model", while a plain-text or HTML body is carried whole.
    std::string message(body);
    if (auto parsed = tolm::base::parse_json(body); parsed && parsed->is_object())
        if (auto it = parsed->find("message"); it != parsed->end() && it->is_string())
            message = it->get<std::string>();
    switch (status) {
        case 400:
            return ProviderError{provider, ProviderError::InvalidRequest{std::move(message)}};
        case 401:
        case 403:
            return ProviderError{provider, ProviderError::AuthenticationFailed{std::move(message)}};
        case 404:
            return ProviderError{provider, ProviderError::ModelNotFound{std::move(message), {}}};
        case 429:
            // The message read above is dropped here, as the rate-limit error is built without any
            // details.
            return ProviderError{provider, ProviderError::RateLimited{}};
        default:
            return ProviderError{
                provider, ProviderError::ServerError{status, std::move(message), is_retryable_status(status),
                                                     std::nullopt}};
    }
}

// Matching is exact and case-sensitive. An unknown reason is kept word for word, so "ERROR"
// becomes an "other" reason holding "ERROR".
StopReason CohereProvider::map_finish_reason(std::string_view reason) {
    if (reason == "COMPLETE")
        return StopReason::end_turn();
    if (reason == "STOP_SEQUENCE")
        return StopReason::stop_sequence();
    if (reason == "MAX_TOKENS")
        return StopReason::max_tokens();
    if (reason == "TOOL_CALL")
        return StopReason::tool_use();
    return StopReason::make_other(std::string(reason));
}

UsageInfo CohereProvider::parse_cohere_usage(const json* usage) {
    if (usage == nullptr)
        return {};
    const json* counts = usage;
    // Counts under "tokens" win over counts placed directly in usage. For
    // {"tokens":{"input_tokens":12,"output_tokens":5}} the result is 12 and 5, with the last two
    // fields set to 0.
    if (const json* tokens = json_at(*usage, {"tokens"}))
        counts = tokens;
    return UsageInfo{json_count_at(*counts, {"input_tokens"}), json_count_at(*counts, {"output_tokens"}), 0,
                     0};
}

json CohereProvider::build_body(const ProviderRequest& request, bool stream) const {
    json body = json::object();
    body["model"] = request.model;
    // The system prompt is passed in with the messages and gets no body field of its own here.
    body["messages"] = to_openai_messages(request.messages, request.system_prompt);
    body["max_tokens"] = request.max_tokens;
    body["stream"] = stream;
    auto tools = to_openai_tools(http_.id.id, request.tools);
    if (!tools.empty())
        body["tools"] = std::move(tools);
    // JSON has no NaN or infinity, so sampling values pass through finite_or_null. Unset values
    // are left out of the body altogether.
    if (request.temperature)
        body["temperature"] = finite_or_null(*request.temperature);
    // The nucleus sampling value goes out under the key "p", not "top_p".
    if (request.top_p)
        body["p"] = finite_or_null(*request.top_p);
    if (!request.stop_sequences.empty())
        body["stop_sequences"] = request.stop_sequences;
    // Merged last, when the body already holds the fields above. Options that are not a JSON
    // object are skipped.
    if (request.provider_options.is_object())
        merge_maps(body, request.provider_options);
    return body;
}

tolm::base::HttpRequest CohereProvider::chat_request(const json& body) const {
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = http_.base_url + "/v2/chat";
    request.headers = {{"Authorization", "Bearer " + http_.key_or_empty()},
                       {"Content-Type", "application/json"}};
    // Writes compact JSON and leaves non-ASCII text unescaped. The replace handler swaps invalid
    // UTF-8 for U+FFFD; the default handler would throw on it.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return request;
}

Result<ProviderResponse, ProviderError> CohereProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    // Checked before the request is built, so a key that cannot be used costs no network call.
    if (auto refused = unusable_key_error(http_.id, http_.key_or_empty()))
        return tolm::base::err(std::move(*refused));
    auto opened = http_.client.open_stream(chat_request(build_body(request, false)), cancel);
    if (!opened)
        return tolm::base::err(
            ProviderError::other(http_.id, "HTTP request failed: " + opened.error().message()));
    auto status = static_cast<std::uint16_t>(opened->status());
    // The body is read before the status is judged because map_http_error needs its text. If the
    // read fails, the result is an Other error with the status, even for a 4xx or 5xx reply.
    auto text = read_whole_body(*opened);
    if (!text)
        return tolm::base::err(ProviderError{
            http_.id,
            ProviderError::Other{status, "Failed to read response body: " + text.error(), std::nullopt}});
    if (status < 200 || status > 299)
        return tolm::base::err(map_http_error(http_.id, status, *text));
    auto parsed = tolm::base::parse_json(*text);
    if (!parsed)
        return tolm::base::err(ProviderError{
            http_.id, ProviderError::Other{
                          status, "Failed to parse response JSON: " + parsed.error().to_string(), *text}});
    const json& answer = *parsed;
    ProviderResponse response;
    response.id = json_string_at(answer, {"id"}, "unknown");
    response.model = request.model;
    response.stop_reason = map_finish_reason(json_string_at(answer, {"finish_reason"}, "COMPLETE"));
    response.usage = parse_cohere_usage(json_at(answer, {"usage"}));
    // Text parts come first and tool calls after them, whatever their order in time. Parts of
    // another type, or with a text that is not a string, are skipped.
    if (const json* content = json_at(answer, {"message", "content"}); content && content->is_array())
        for (const auto& part : *content)
            if (json_string_at(part, {"type"}) == "text")
                if (const json* text_value = json_at(part, {"text"}); text_value && text_value->is_string())
                    response.content.push_back(ContentBlock::text(text_value->get<std::string>()));
    if (const json* calls = json_at(answer, {"message", "tool_calls"}); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            // Arguments come as a string holding JSON, so they need a parse of their own:
            // "{\"city\":\"Oslo\"}" becomes an object with city. Missing or unparsable arguments
            // become an empty object and the call is kept.
            auto input = tolm::base::parse_json(json_string_at(call, {"function", "arguments"}, "{}"));
            response.content.push_back(ContentBlock(ContentBlock::ToolUse{
                json_string_at(call, {"id"}), json_string_at(call, {"function", "name"}),
                input ? *input : json::object(), std::nullopt}));
        }
    }
    // Ensures that a successful response has at least one content block, so callers may read the
    // first one.
    if (response.content.empty())
        response.content.push_back(ContentBlock::text(""));
    return response;
}

Result<EventStreamPtr, ProviderError> CohereProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (auto refused = unusable_key_error(http_.id, http_.key_or_empty()))
        return tolm::base::err(std::move(*refused));
    auto opened = http_.client.open_stream(chat_request(build_body(request, true)), cancel);
    if (!opened)
        return tolm::base::err(
            ProviderError::other(http_.id, "HTTP request failed: " + opened.error().message()));
    int status = opened->status();
    // A refused request is reported as an error here, before any event stream exists; the line
    // stream is made only for a 2xx reply.
    if (status < 200 || status > 299) {
        return tolm::base::err(stream_open_error(*opened, [&](std::uint16_t code, std::string_view body) {
            return map_http_error(http_.id, code, std::string(body));
        }));
    }
    return make_sse_line_stream(std::move(*opened), http_.id, stream_handler(http_.id, request.model));
}

SseLineHandler CohereProvider::stream_handler(ProviderId provider, std::string model) {
    // Both callbacks hold the same state, which lives as long as either of them. on_end depends on
    // the flags set by on_line, so separate states would break the closing MessageStop.
    auto state = std::make_shared<CohereStreamState>(std::move(provider), std::move(model));
    SseLineHandler handler;
    handler.on_line = [state](std::string_view line, std::vector<StreamItem>& out) {
        state->on_line(line, out);
    };
    handler.on_end = [state](std::vector<StreamItem>& out) { state->on_end(out); };
    return handler;
}

Result<std::vector<ModelInfo>, ProviderError> CohereProvider::discover_models(
    const CancellationToken&) const {
    // Succeeds with an empty list and sends no request.
    return std::vector<ModelInfo>{};
}

Result<ProviderStatus, ProviderError> CohereProvider::health_check(const CancellationToken& cancel) const {
    const std::string& key = http_.key_or_empty();
    // Key problems are returned as an unavailable status, not as an error, and both checks run
    // before the key is put into a header.
    if (key.empty())
        return ProviderStatus::unavailable("No API key configured");
    if (!header_can_carry(key))
        return ProviderStatus::unavailable("API key contains characters not allowed in an HTTP header");
    // Asks the models endpoint instead of the chat one, so the check sends no prompt.
    return models_endpoint_status(http_.client, http_.base_url + "/v2/models",
                                  {{"Authorization", "Bearer " + key}}, cancel);
}

}  // namespace ostrel::api
