/*
 * Turns a provider request into a Messages-format POST and the lines of the reply into stream
 * events. build_body writes the JSON, create_message_stream sends it and gives the open response a
 * line handler, and read_line parses a payload and passes it to map_anthropic_event.
 * create_message takes the same path and folds the stream into one response, so whole and streamed
 * calls share one parser. The mapping keeps no state: the events of a block are tied together only
 * by the index they carry. JSON that lacks a needed field gives no event, while text that is not
 * JSON gives an error item.
 */
#include "engine/api/minimax_provider.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/anthropic_provider.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace utf8 = tolm::base::utf8;

constexpr std::string_view kFlash = "minimax-m3.1-flash";

// Only `model` is folded to lower case, so `name` must be given in lower case or it can never
// match.
bool is_model(std::string_view model, std::string_view name) {
    return utf8::to_ascii_lower(model) == name;
}

// Removes the whole run of slashes, so "base//" becomes "base"; a text of slashes alone becomes
// empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// A null or a number under the key counts as absent, the same as a missing key.
std::optional<std::string> text_at(const json& object, std::string_view key) {
    const json* value = tolm::base::json_member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> optional_count_at(const json& object, std::string_view key) {
    const json* value = tolm::base::json_member(object, key);
    if (value == nullptr || !value->is_number_integer())
        return std::nullopt;
    // JSON built in code from plain ints holds them as signed, so signed values are accepted too.
    // The sign is checked first because -1 converted to uint64_t would become a huge count.
    // Fractions were already refused above.
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)
        return std::nullopt;
    return value->get<std::uint64_t>();
}

// The usage of a message_delta: "output_tokens" is all the wire promises; a missing or unreadable other
// count reads as 0. None when no count can be read at all.
std::optional<UsageInfo> delta_usage(const json& usage) {
    // {"output_tokens": 42} gives {0, 42, 0, 0}, while {"output_tokens": -1} has no readable count
    // and gives none, so the caller can tell "no usage" from a usage of zeros.
    auto input = optional_count_at(usage, "input_tokens");
    auto output = optional_count_at(usage, "output_tokens");
    auto cache_creation = optional_count_at(usage, "cache_creation_input_tokens");
    auto cache_read = optional_count_at(usage, "cache_read_input_tokens");
    if (!input && !output && !cache_creation && !cache_read)
        return std::nullopt;
    return UsageInfo{input.value_or(0), output.value_or(0), cache_creation.value_or(0),
                     cache_read.value_or(0)};
}

std::optional<StreamEvent> block_start(std::size_t index, const json& block) {
    auto type = text_at(block, "type");
    if (!type)
        return std::nullopt;
    // Text in the start event is dropped and the block opens empty; its content comes from the
    // text_delta events.
    if (*type == "text")
        return StreamEvent::ContentBlockStart{index, ContentBlock::text("")};
    // Unlike the id and name of a tool call, these two are optional here: a missing or non-string
    // value opens the block with an empty text.
    if (*type == "thinking")
        return StreamEvent::ContentBlockStart{
            index, ContentBlock(ContentBlock::Thinking{text_at(block, "thinking").value_or(""),
                                                       text_at(block, "signature").value_or("")})};
    if (*type == "tool_use") {
        auto id = text_at(block, "id");
        auto name = text_at(block, "name");
        if (!id || !name)
            return std::nullopt;
        // The arguments start as an empty object, whatever the start event holds; they arrive
        // later as pieces of JSON text in input_json_delta events.
        return StreamEvent::ContentBlockStart{
            index, ContentBlock(ContentBlock::ToolUse{*id, *name, json::object(), std::nullopt})};
    }
    return std::nullopt;
}

std::optional<StreamEvent> block_delta(std::size_t index, const json& delta) {
    auto type = text_at(delta, "type");
    if (!type)
        return std::nullopt;
    // Each delta type has its own text key. A known type without its text, like an unknown type,
    // falls through to the nullopt at the end, and an empty text still makes an event.
    if (*type == "text_delta") {
        if (auto text = text_at(delta, "text"))
            return StreamEvent::TextDelta{index, std::move(*text)};
    } else if (*type == "thinking_delta") {
        if (auto text = text_at(delta, "thinking"))
            return StreamEvent::ThinkingDelta{index, std::move(*text)};
    } else if (*type == "signature_delta") {
        if (auto text = text_at(delta, "signature"))
            return StreamEvent::SignatureDelta{index, std::move(*text)};
    } else if (*type == "input_json_delta") {
        // This is a fragment such as {"path": that need not be valid JSON alone, so it is passed
        // on unparsed.
        if (auto text = text_at(delta, "partial_json"))
            return StreamEvent::InputJsonDelta{index, std::move(*text)};
    }
    return std::nullopt;
}

// One line of the body: comments and other fields skipped, "data:" payloads (or a bare line) read as JSON.
void read_line(std::string_view line, const ProviderId& provider, std::vector<StreamItem>& out) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.empty() || line.starts_with(":") || line.starts_with("event:") || line.starts_with("id:") ||
        line.starts_with("retry:"))
        return;
    if (line.starts_with("data:"))
        line = utf8::trim(line.substr(5));
    // Each line is parsed alone, so one event's JSON must fit on one line. The "event:" line can
    // be ignored because the type is read from the JSON itself.
    auto parsed = tolm::base::parse_json(line);
    if (!parsed) {
        // The failure becomes an item in the stream and does not stop the reading: "data: [DONE]"
        // gives one error here, and later lines are still mapped.
        out.push_back(tolm::base::err(
            ProviderError::stream_error(provider, "Failed to parse event: " + parsed.error().to_string())));
        return;
    }
    if (auto event = MinimaxProvider::map_anthropic_event(*parsed))
        out.push_back(std::move(*event));
}

}  // namespace

MinimaxProvider::MinimaxProvider(std::string api_key)
    : HttpProviderBuilders(HttpProviderSettings(
          {"minimax"}, core::env_utf8("MINIMAX_BASE_URL").value_or(core::vendor_endpoints().minimax),
          std::move(api_key))) {}

MinimaxProvider MinimaxProvider::with_base_url(std::string url) const {
    return HttpProviderBuilders::with_base_url(without_trailing_slashes(std::move(url)));
}

// Works on a copy, so the provider it is called on keeps its own tier.
MinimaxProvider MinimaxProvider::with_service_tier(std::string tier) const {
    MinimaxProvider copy = *this;
    copy.service_tier_ = std::move(tier);
    return copy;
}

StopReason MinimaxProvider::map_stop_reason(std::string_view reason) {
    return StopReason::from_anthropic(reason);
}

std::optional<StreamEvent> MinimaxProvider::map_anthropic_event(const json& event) {
    auto type = text_at(event, "type");
    if (!type)
        return std::nullopt;
    if (*type == "message_start") {
        const json* message = tolm::base::json_member(event, "message");
        if (message == nullptr)
            return std::nullopt;
        auto id = text_at(*message, "id");
        auto model = text_at(*message, "model");
        const json* usage = tolm::base::json_member(*message, "usage");
        auto input = usage ? optional_count_at(*usage, "input_tokens") : std::nullopt;
        // Without an id, a model or an input count there is no start event. The other three counts
        // are set to 0 even when the wire gives them; the totals come with message_delta.
        if (!id || !model || !input)
            return std::nullopt;
        return StreamEvent::MessageStart{std::move(*id), std::move(*model), UsageInfo{*input, 0, 0, 0}};
    }
    if (*type == "content_block_start" || *type == "content_block_delta" || *type == "content_block_stop") {
        auto index = optional_count_at(event, "index");
        // An index of -1 or a missing one drops the event, since it could not be matched to a
        // block.
        if (!index)
            return std::nullopt;
        auto at = static_cast<std::size_t>(*index);
        if (*type == "content_block_stop")
            return StreamEvent::ContentBlockStop{at};
        const json* inner =
            tolm::base::json_member(event, *type == "content_block_start" ? "content_block" : "delta");
        if (inner == nullptr)
            return std::nullopt;
        return *type == "content_block_start" ? block_start(at, *inner) : block_delta(at, *inner);
    }
    if (*type == "message_delta") {
        const json* delta = tolm::base::json_member(event, "delta");
        // Tests for the key, not its value: {"stop_reason": null} still makes an event with no
        // stop reason, while an empty delta makes none.
        if (delta == nullptr || !tolm::base::json_member(*delta, "stop_reason"))
            return std::nullopt;
        std::optional<StopReason> stop;
        if (auto reason = text_at(*delta, "stop_reason"))
            stop = map_stop_reason(*reason);
        // The wire puts the usage beside "delta"; inside it is read as well.
        std::optional<UsageInfo> usage;
        if (const json* u = tolm::base::json_member(event, "usage"))
            usage = delta_usage(*u);
        // The inner usage is a fallback, used only when the outer one is missing or has no
        // readable count; the two are never merged.
        if (const json* u = tolm::base::json_member(*delta, "usage"); u && !usage)
            usage = delta_usage(*u);
        return StreamEvent::MessageDelta{std::move(stop), usage};
    }
    if (*type == "message_stop")
        return StreamEvent::MessageStop{};
    if (*type == "error") {
        const json* error = tolm::base::json_member(event, "error");
        auto kind = error ? text_at(*error, "type") : std::nullopt;
        auto message = error ? text_at(*error, "message") : std::nullopt;
        if (!kind || !message)
            return std::nullopt;
        return StreamEvent::Error{std::move(*kind), std::move(*message)};
    }
    return std::nullopt;
}

Result<json, ProviderError> MinimaxProvider::build_body(const ProviderRequest& request) const {
    auto built = messages_request_from(request, std::nullopt);
    // The model name picks the thinking rule, compared without regard to case. For minimax-m3,
    // thinking is sent only if the request asks for it, always as adaptive, so a budget such as
    // 2000 is not passed on, and an effort option has no effect.
    if (is_model(request.model, "minimax-m3")) {
        if (request.thinking)
            built.thinking = anthropic::ThinkingConfig::adaptive();
    } else if (is_model(request.model, kFlash)) {
        // The flash model gets adaptive thinking even when the request has none.
        built.thinking = anthropic::ThinkingConfig::adaptive();
        if (auto effort = tolm::base::json_member(request.provider_options, "effort");
            effort && effort->is_string()) {
            const auto& word = effort->get_ref<const std::string&>();
            // The words must match exactly: "xhigh" is sent, while "XHIGH" is left out without an
            // error.
            if (word == "low" || word == "medium" || word == "high" || word == "xhigh" || word == "max")
                built.output_config = anthropic::OutputConfig{word};
        }
    }
    // Set for whole calls too, because create_message reads the same event stream.
    built.stream = true;
    json body;
    try {
        body = built.to_json();
    } catch (const json::exception& e) {
        return tolm::base::err(
            ProviderError::other(http_.id, std::string("Failed to serialize request: ") + e.what()));
    }
    // Added to the finished JSON, and left out for the flash model even when a tier is set.
    if (service_tier_ && !is_model(request.model, kFlash))
        body["service_tier"] = *service_tier_;
    return body;
}

Result<EventStreamPtr, ProviderError> MinimaxProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    const std::string& key = http_.key_or_empty();
    // Checked before the body is built or a connection opened, so a key that cannot go in a header
    // costs no request.
    if (auto refused = unusable_key_error(http_.id, key))
        return tolm::base::err(std::move(*refused));
    auto body = build_body(request);
    if (!body)
        return tolm::base::err(std::move(body.error()));
    tolm::base::HttpRequest http;
    http.method = "POST";
    http.url = without_trailing_slashes(http_.base_url) + "/v1/messages";
    http.headers = {{"X-Api-Key", key},
                    {"Authorization", key},
                    {"anthropic-version", "2023-06-01"},
                    {"content-type", "application/json"},
                    {"accept", "text/event-stream"}};
    // Compact output with non-ASCII text left as UTF-8. With the default handler dump throws on
    // invalid UTF-8; `replace` writes U+FFFD instead, so a bad byte in a message cannot throw out
    // of this call.
    http.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    auto opened = http_.client.open_stream(http, cancel);
    if (!opened)
        return tolm::base::err(
            ProviderError::other(http_.id, "HTTP request failed: " + opened.error().message()));
    // A refusal is returned as the call's own error before any stream exists; a 429 with
    // "retry-after: 7" becomes RateLimited with 7 seconds.
    if (opened->status() < 200 || opened->status() > 299)
        return tolm::base::err(stream_open_error(*opened, http_.id));
    SseLineHandler handler;
    // The id is captured by copy because the handler moves into the returned stream, which may
    // outlive this provider.
    handler.on_line = [provider = http_.id](std::string_view line, std::vector<StreamItem>& out) {
        read_line(line, provider, out);
    };
    handler.read_error_prefix = "Stream error: ";
    return make_sse_line_stream(std::move(*opened), http_.id, std::move(handler));
}

Result<ProviderResponse, ProviderError> MinimaxProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    // Errors from opening are returned as they are. Once the stream is open, an error item in it,
    // such as a line that is not JSON, fails the whole call.
    auto stream = create_message_stream(std::move(request), cancel);
    if (!stream)
        return tolm::base::err(std::move(stream.error()));
    return fold_messages_stream(**stream, http_.id);
}

Result<std::vector<ModelInfo>, ProviderError> MinimaxProvider::discover_models(
    const CancellationToken&) const {
    return std::vector<ModelInfo>{};
}

Result<ProviderStatus, ProviderError> MinimaxProvider::health_check(const CancellationToken&) const {
    return ProviderStatus::healthy();
}

}  // namespace ostrel::api
