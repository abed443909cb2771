/*
 * Speaks Gemini's generateContent protocol in both directions. build_request_body turns the
 * message history, system prompt and tools into one JSON document, generate_request wraps it in an
 * HTTP request, and send_generate opens the connection for both message calls. create_message then
 * reads the whole body and decodes the first candidate, while create_message_stream hands each
 * line to a GoogleStreamState, which turns documents into stream events. Both decoders make up the
 * ids of tool calls from the tool name and a count, and function_response leads a result's id back
 * to the name when the history is sent again.
 */
#include "engine/api/google_provider.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/options.hpp"
#include "engine/api/vendor_json.hpp"
#include "engine/schema_dialect/dialect.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace utf8 = tolm::base::utf8;

constexpr std::string_view kGoogleProviderLog = "ostrel_api::google";
// Tool blocks are numbered from here so that they cannot meet index 0, which text and thinking use
// in a stream.
constexpr std::size_t kToolBlockBase = 1000;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// Inline data when the source has both a media type and data, else file data when it has a URL.
std::optional<json> media_part(const core::MediaSource& source, std::string_view default_type) {
    // Data without a media type is not sent inline, because mimeType would have to be guessed. The
    // default type serves only the URL form below, and a source with neither form makes the block
    // disappear from the request.
    if (source.media_type && source.data)
        return json{{"inlineData", {{"data", *source.data}, {"mimeType", *source.media_type}}}};
    if (source.url)
        return json{{"fileData",
                     {{"fileUri", *source.url},
                      {"mimeType", source.media_type.value_or(std::string(default_type))}}}};
    return std::nullopt;
}

json text_part(std::string text) {
    return json{{"text", std::move(text)}};
}

// The part of a block that is neither a tool result nor reasoning; none when it is skipped.
std::optional<json> block_part(const ContentBlock& block) {
    using B = ContentBlock;
    // The type of the held alternative picks the branch at compile time. Blocks that are not plain
    // model content, such as commands, memory input and errors, are written out as text with a
    // short marker in front.
    return std::visit(
        [](const auto& b) -> std::optional<json> {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, B::Text>) {
                return text_part(b.text);
            } else if constexpr (std::is_same_v<T, B::Image>) {
                return media_part(b.source, "image/jpeg");
            } else if constexpr (std::is_same_v<T, B::Document>) {
                return media_part(b.source, "application/pdf");
            } else if constexpr (std::is_same_v<T, B::ToolUse>) {
                json part{{"functionCall", {{"name", b.name}, {"args", b.input}}}};
                // The signature stands beside functionCall in the part, not inside it. The
                // decoders read it from the same place, so it goes back as it came.
                if (b.thought_signature)
                    part["thoughtSignature"] = *b.thought_signature;
                return part;
            } else if constexpr (std::is_same_v<T, B::UserLocalCommandOutput>) {
                return text_part("$ " + b.command + "\n" + b.output);
            } else if constexpr (std::is_same_v<T, B::UserCommand>) {
                return text_part("/" + b.name + " " + b.args);
            } else if constexpr (std::is_same_v<T, B::UserMemoryInput>) {
                return text_part("[memory] " + b.key + ": " + b.value);
            } else if constexpr (std::is_same_v<T, B::SystemAPIError>) {
                return text_part("[error] " + b.message);
            } else if constexpr (std::is_same_v<T, B::CollapsedReadSearch>) {
                return text_part("[" + b.tool_name + "] " + join(b.paths, ", "));
            } else if constexpr (std::is_same_v<T, B::TaskAssignment>) {
                return text_part("[task:" + b.id + "] " + b.subject + ": " + b.description);
            } else {
                return std::nullopt;  // reasoning and tool results are handled by the caller
            }
        },
        block.value);
}

// Builds the answer part for one tool result. Gemini matches it by function name, while the
// history only holds the call's id, so the name is looked up first and worked out from the id only
// when no call in the history has it.
json function_response(const ContentBlock::ToolResult& result,
                       const std::unordered_map<std::string, std::string>& names) {
    auto known = names.find(result.tool_use_id);
    std::string name =
        known != names.end() ? known->second : GoogleProvider::tool_name_from_id(result.tool_use_id);
    std::string text;
    if (result.content.is_text()) {
        text = result.content.text();
    } else {
        // Only the text blocks of a result are sent, one per line; images and other blocks inside
        // it are left out.
        std::vector<std::string> texts;
        for (const auto& block : result.content.blocks())
            if (const auto* t = block.get_if<ContentBlock::Text>())
                texts.push_back(t->text);
        text = join(texts, "\n");
    }
    // The response field has to be an object, so the text is wrapped under "content".
    return json{
        {"functionResponse", {{"name", std::move(name)}, {"response", {{"content", std::move(text)}}}}}};
}

// Works in two passes. The first collects the tool name for every call id in the history, the
// second writes the entries. Tool results go into entries of their own with the role "user",
// whatever the role of the message that holds them.
json build_contents(const std::vector<Message>& messages) {
    std::unordered_map<std::string, std::string> names;
    for (const auto& message : messages)
        if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content))
            for (const auto& block : *blocks)
                if (const auto* use = block.get_if<ContentBlock::ToolUse>())
                    names[use->id] = use->name;

    json contents = json::array();
    // Writes the collected parts as one entry and leaves an empty array for the next run. An empty
    // list writes nothing, so a message that holds only reasoning leaves no entry behind.
    auto flush = [&contents](json& parts, std::string_view role) {
        if (parts.empty())
            return;
        contents.push_back(json{{"role", role}, {"parts", std::move(parts)}});
        parts = json::array();
    };
    for (const auto& message : messages) {
        std::string_view role = message.role == core::Role::Assistant ? "model" : "user";
        json parts = json::array();
        json responses = json::array();
        for (const auto& block : message.content_blocks()) {
            if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
                // A result ends the current run of parts, and a part ends the current run of
                // results, so at most one of the two lists is filled at a time and the order of
                // blocks is kept. Two results followed by text give an entry with both results and
                // then one with the text.
                flush(parts, role);
                responses.push_back(function_response(*result, names));
                continue;
            }
            auto part = block_part(block);
            // A skipped block must not flush anything: results on either side of it stay together
            // in one entry.
            if (!part)
                continue;
            flush(responses, "user");
            parts.push_back(std::move(*part));
        }
        flush(parts, role);
        flush(responses, "user");
    }
    return contents;
}

// Goes by pieces of the model name: "gemini-2.5-flash" matches through "2.5", "gemini-2.0-flash"
// matches nothing. A new model family needs a marker here, or its thinking settings are left out
// of the request without an error.
bool thinking_model(std::string_view model) {
    for (std::string_view marker : {"2.5", "3.0", "3.1", "gemini-3"})
        if (model.find(marker) != std::string_view::npos)
            return true;
    return false;
}

// A part of the model's thinking ("thought": true), sent when thoughts are asked for.
bool is_thought(const json& part) {
    const json* thought = json_at(part, {"thought"});
    return thought != nullptr && thought->is_boolean() && thought->get<bool>();
}

// Used for whole answers and for stream documents alike. The last two counters are set to zero and
// not read from the answer.
UsageInfo document_usage(const json& document) {
    return UsageInfo{json_count_at(document, {"usageMetadata", "promptTokenCount"}),
                     json_count_at(document, {"usageMetadata", "candidatesTokenCount"}), 0, 0};
}

// For failures of the transport rather than an answer from the service. The status is empty when
// no answer arrived, and set when the connection broke while the body was being read.
ProviderError send_failed(const ProviderId& id, std::optional<std::uint16_t> status, std::string message) {
    return ProviderError{id, ProviderError::ServerError{status, std::move(message), true, std::nullopt}};
}

// For an answer that parsed but lacks what is needed. The whole document goes into the error so
// that the caller can see what came instead.
ProviderError answer_error(const ProviderId& id, std::string message, const json& document) {
    return ProviderError{id, ProviderError::Other{std::nullopt, std::move(message), document.dump()}};
}

// The state of one streamed answer; the handler of the line stream owns it.
class GoogleStreamState {
  public:
    GoogleStreamState(ProviderId provider, std::string model)
        : provider_(std::move(provider)), model_(std::move(model)) {}

    // Takes one line of the event stream and appends any events it yields to out. Lines without
    // the "data: " prefix, such as blank separators, carry no document and are passed over.
    void on_line(std::string_view line, std::vector<StreamItem>& out) {
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.starts_with("data: "))
            return;
        // The 6 is the length of "data: ".
        line = utf8::trim(line.substr(6));
        if (line.empty() || line == "[DONE]")
            return;
        auto parsed = tolm::base::parse_json(line);
        // A chunk that does not parse is logged and dropped, and the stream goes on with the next
        // line.
        if (!parsed) {
            tolm::base::log::warn(kGoogleProviderLog, "Failed to parse SSE chunk: {}: {}",
                                  parsed.error().to_string(), line);
            return;
        }
        on_document(*parsed, out);
    }

  private:
    void on_document(const json& document, std::vector<StreamItem>& out) {
        // Checked before anything else, so an error in the very first document comes out without a
        // MessageStart in front of it.
        if (const json* error = json_at(document, {"error"})) {
            out.push_back(tolm::base::err(ProviderError::stream_error(
                provider_, json_string_at(*error, {"message"}, "unknown error"))));
            return;
        }
        // The start event is sent once, ahead of the check for candidates, so a first document
        // that holds only usage still opens the message.
        if (!started_) {
            started_ = true;
            out.push_back(
                StreamEvent::MessageStart{GoogleProvider::message_id(std::chrono::system_clock::now()),
                                          model_, document_usage(document)});
        }
        const json* candidates = json_at(document, {"candidates"});
        if (candidates == nullptr || !candidates->is_array())
            return;
        for (const auto& candidate : *candidates) {
            if (const json* parts = json_at(candidate, {"content", "parts"}); parts && parts->is_array()) {
                for (const auto& part : *parts)
                    on_part(part, out);
            }
            // Most documents of a stream have no finish reason and end here after their parts.
            // This differs from create_message, where a missing reason counts as "STOP".
            std::string reason = json_string_at(candidate, {"finishReason"});
            if (reason.empty() || reason == "FINISH_REASON_UNSPECIFIED")
                continue;
            // The closing order is fixed: block 0, the tool blocks in the order they were opened,
            // the delta with stop reason and usage, and last the stop of the message.
            out.push_back(StreamEvent::ContentBlockStop{0});
            for (auto index : open_calls_)
                out.push_back(StreamEvent::ContentBlockStop{index});
            // Emptied so that a later finish reason does not close the same blocks again.
            open_calls_.clear();
            out.push_back(StreamEvent::MessageDelta{GoogleProvider::map_finish_reason(reason),
                                                    document_usage(document)});
            out.push_back(StreamEvent::MessageStop{});
        }
    }

    // Thought text goes to the thinking block at the text block's index (thinking sorts first there). A
    // functionCall part arrives whole, so each one is a call of its own, whatever its position: the next
    // document starts counting its parts at 0 again.
    void on_part(const json& part, std::vector<StreamItem>& out) {
        // Text wins: a part that has a text string is not searched for a call. Thinking and plain
        // text differ only by the "thought" flag.
        if (const json* text = json_at(part, {"text"}); text && text->is_string()) {
            if (is_thought(part))
                out.push_back(StreamEvent::ThinkingDelta{0, text->get<std::string>()});
            else
                out.push_back(StreamEvent::TextDelta{0, text->get<std::string>()});
            return;
        }
        const json* call = json_at(part, {"functionCall"});
        if (call == nullptr)
            return;
        const json* args = json_at(*call, {"args"});
        // A call without arguments yields "{}", so the joined input is still valid JSON. The
        // replace handler swaps broken UTF-8 for a replacement character, where the default
        // handler would throw.
        std::string arguments =
            args != nullptr ? args->dump(-1, ' ', false, json::error_handler_t::replace) : "{}";
        std::string name = json_string_at(*call, {"name"});
        std::optional<std::string> signature;
        if (const json* s = json_at(part, {"thoughtSignature"}); s && s->is_string())
            signature = s->get<std::string>();
        // The count is taken before the increase: the first call of a tool gets 0, the second 1,
        // which tool_use_id_for_name turns into no suffix and "_2".
        std::uint64_t occurrence = calls_per_name_[name]++;
        std::size_t index = next_tool_block_++;
        open_calls_.push_back(index);
        // The start event carries an empty input, and the arguments follow in one delta. Moving
        // the name in the same braces that build the id works because a braced list is evaluated
        // from left to right, so the id is made first; swapping the two fields would break that.
        out.push_back(StreamEvent::ContentBlockStart{
            index,
            ContentBlock(ContentBlock::ToolUse{GoogleProvider::tool_use_id_for_name(name, occurrence),
                                               std::move(name), json::object(), std::move(signature)})});
        out.push_back(StreamEvent::InputJsonDelta{index, std::move(arguments)});
    }

    ProviderId provider_;
    std::string model_;
    // Set by the first document that is not an error.
    bool started_ = false;
    // Runs on through the whole answer and is not reset per document, so no two calls share a
    // block index.
    std::size_t next_tool_block_ = kToolBlockBase;
    std::vector<std::size_t> open_calls_;  // block indexes, ascending
    // Kept for the whole answer, because calls of the same tool may come in different documents
    // and still need different ids.
    std::unordered_map<std::string, std::uint64_t> calls_per_name_;
};

// Gemini's calls have no total limit; streams rely on the stall limit instead.
tolm::base::HttpClient unlimited_client() {
    tolm::base::HttpClientOptions options;
    // Zero means no total limit here.
    options.total_timeout = std::chrono::milliseconds(0);
    return tolm::base::HttpClient(std::move(options));
}

}  // namespace

// The settings come with a client of their own, which is replaced in the body by one without a
// total limit.
GoogleProvider::GoogleProvider(std::string api_key)
    : HttpProviderBuilders(
          HttpProviderSettings({"google"}, std::string(kGoogleApiBase), std::move(api_key))) {
    http_.client = unlimited_client();
}

// Takes another base URL and a certificate file; the unlimited client is handed to the helper so
// that this form starts from the same timeouts as the other one.
GoogleProvider::GoogleProvider(std::string api_key, std::string base_url, std::string ca_file)
    : HttpProviderBuilders(HttpProviderSettings({"google"}, std::move(base_url), std::move(api_key))) {
    http_.client = provider_http_client(std::move(ca_file), unlimited_client());
}

// Needs no provider state, so the body depends on the request alone. Optional settings are left
// out when unset, which lets the service apply its own defaults.
json GoogleProvider::build_request_body(const ProviderRequest& request) {
    json body = json::object();
    body["contents"] = build_contents(request.messages);

    json config = json::object();
    config["maxOutputTokens"] = request.max_tokens;
    // A temperature that is NaN or infinite has no form in JSON, hence the helper; top_p is
    // treated the same way.
    if (request.temperature)
        config["temperature"] = finite_or_null(*request.temperature);
    if (request.top_p)
        config["topP"] = finite_or_null(*request.top_p);
    if (request.top_k)
        config["topK"] = *request.top_k;
    if (!request.stop_sequences.empty())
        config["stopSequences"] = request.stop_sequences;
    // Both conditions must hold. For a model that thinking_model does not recognise, the request
    // goes out without thinking settings and without an error.
    if (request.thinking && thinking_model(request.model)) {
        std::uint32_t budget = request.thinking->type == "adaptive" ? 0 : request.thinking->budget_tokens;
        config["thinkingConfig"] = json{{"includeThoughts", true}, {"thinkingBudget", budget}};
    }
    body["generationConfig"] = std::move(config);

    if (request.system_prompt) {
        std::string text;
        // The prompt is either one string or a list of blocks. The blocks are joined by line
        // breaks, since it is sent as a single text part outside the contents.
        if (const auto* plain = std::get_if<std::string>(&*request.system_prompt)) {
            text = *plain;
        } else {
            std::vector<std::string> texts;
            for (const auto& block : std::get<std::vector<SystemBlock>>(*request.system_prompt))
                texts.push_back(block.text);
            text = join(texts, "\n");
        }
        body["systemInstruction"] = json{{"parts", json::array({text_part(std::move(text))})}};
    }

    // Without tools the field is left out altogether. Otherwise all functions are declared inside
    // one tool object, not one object per tool.
    if (!request.tools.empty()) {
        json declarations = json::array();
        for (const auto& tool : request.tools)
            declarations.push_back(json{{"name", tool.name},
                                        {"description", tool.description},
                                        {"parameters", sanitize_schema(tool.input_schema)}});
        body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
    }

    // Merged last, when every field built above is already in place.
    merge_google_options(body, request.provider_options);
    return body;
}

// Brings a tool's input schema into the form Gemini accepts, working down through properties and
// items by calling itself. A value that is not an object after normalizing is returned as it is.
json GoogleProvider::sanitize_schema(json schema) {
    // Looked up on the first call and reused afterwards, nested calls included. Without a spec the
    // schema goes on unnormalized and only the steps below apply.
    static const auto kSpec = schema_dialect::schema_dialect_map::spec_for("gemini");
    json s = kSpec ? schema_dialect::normalize(schema, *kSpec) : std::move(schema);
    if (!s.is_object())
        return s;
    // Copied out before the enum step, which may overwrite "type". The branches further down go by
    // the type the schema had before that.
    std::optional<std::string> type;
    if (auto it = s.find("type"); it != s.end() && it->is_string())
        type = it->get<std::string>();

    // One number in the list is enough to turn the whole enum into strings:
    // {"type":"integer","enum":[1,2]} becomes {"type":"string","enum":["1","2"]}.
    if (auto it = s.find("enum");
        it != s.end() && it->is_array() &&
        std::any_of(it->begin(), it->end(), [](const json& v) { return v.is_number(); })) {
        for (auto& value : *it)
            value = value.dump(-1, ' ', false, json::error_handler_t::replace);
        s["type"] = "string";
    }

    if (type == "object") {
        auto properties = s.find("properties");
        const bool has_properties = properties != s.end() && properties->is_object();
        if (has_properties)
            for (auto& [key, value] : properties->items())
                value = sanitize_schema(std::move(value));
        // A required name must have a matching property. With properties {"a"} and required
        // ["a","b"] only "a" is kept, and without properties the list ends up empty.
        if (auto required = s.find("required"); required != s.end() && required->is_array()) {
            json kept = json::array();
            for (const auto& name : *required)
                if (name.is_string() && has_properties && s["properties"].contains(name.get<std::string>()))
                    kept.push_back(name);
            s["required"] = std::move(kept);
        }
        return s;
    }
    // Only a schema of type "object" keeps these two keys, and that case has returned above.
    // Erasing a missing key does nothing.
    s.erase("properties");
    s.erase("required");
    if (type == "array") {
        // Items without a type are given "string" before the recursive call, so that the call
        // already sees a typed schema.
        if (auto items = s.find("items"); items != s.end() && items->is_object()) {
            if (!items->contains("type"))
                (*items)["type"] = "string";
            *items = sanitize_schema(std::move(*items));
        }
    }
    return s;
}

// Makes an id from the tool name, since the decoders take none from the answer. "get weather"
// gives "call_get_weather" the first time and "call_get_weather_2" the second. Within one answer
// the caller must pass a rising count per name, or ids repeat.
std::string GoogleProvider::tool_use_id_for_name(std::string_view name, std::uint64_t occurrence) {
    std::string sanitized;
    std::size_t i = 0;
    while (i < name.size()) {
        const char c = name[i];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        sanitized.push_back(keep ? c : '_');
        // A character of several bytes is stepped over as a whole and leaves one underscore, not
        // one for each byte.
        i += keep ? 1 : utf8::decode_at(name, i).length;
    }
    if (sanitized.empty())
        sanitized = "tool";
    if (occurrence == 0)
        return "call_" + sanitized;
    return "call_" + sanitized + "_" + std::to_string(occurrence + 1);
}

// The way back from an id to a name: "call_get_weather_2" gives "get_weather", and so does
// "call_get_weather", because "weather" is not a number. Characters replaced by underscores are
// not restored, and a name that itself ends in an underscore and digits looks like a counted one,
// so the map in function_response is asked first. An id without the "call_" prefix is returned
// unchanged.
std::string GoogleProvider::tool_name_from_id(std::string_view id) {
    if (!id.starts_with("call_"))
        return std::string(id);
    std::string_view rest = id.substr(5);
    std::string_view name = rest;
    // The cut must lie past the first character, or "call__2" would leave an empty name.
    if (auto cut = rest.rfind('_'); cut != std::string_view::npos && cut > 0) {
        std::string_view tail = rest.substr(cut + 1);
        if (std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
            name = rest.substr(0, cut);
    }
    // For the bare id "call_" nothing is left, and the whole id stands in for the name.
    return std::string(name.empty() ? id : name);
}

// The id is worked out from the time alone, without a random source, so the same nanosecond gives
// the same id. Shifts and a multiplication spread the bits of the time over 128 bits.
std::string GoogleProvider::message_id(std::chrono::system_clock::time_point now) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A clock set before the epoch would give a negative count, which is taken as zero; the digits
    // are then all zeros.
    unsigned __int128 t = since > 0 ? static_cast<unsigned __int128>(since) : 0;
    unsigned __int128 x = t ^ (t << 13) ^ (t >> 17);
    unsigned __int128 y = x * static_cast<unsigned __int128>(0x517cc1b727220a95ULL);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits(32, '0');
    // Written from the right, four bits at a time: 32 digits hold exactly the 128 bits of y,
    // leading zeros included.
    for (int i = 31; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = kHex[static_cast<unsigned>(y & 0xF)];
        y >>= 4;
    }
    return "gemini-" + digits;
}

// Sorts Gemini's finish reasons into the common stop reasons. A reason that is not listed is
// passed on with its own text, so a new one does not cause an error.
StopReason GoogleProvider::map_finish_reason(std::string_view reason) {
    if (reason == "STOP")
        return StopReason::end_turn();
    if (reason == "MAX_TOKENS")
        return StopReason::max_tokens();
    if (reason == "SAFETY" || reason == "RECITATION")
        return StopReason::content_filtered();
    if (reason == "TOOL_CODE" || reason == "FUNCTION_CALL")
        return StopReason::tool_use();
    return StopReason::make_other(std::string(reason));
}

// The model is part of the URL and not of the body, so it is percent-encoded. For a stream,
// "alt=sse" asks for server-sent events, the line format that GoogleStreamState reads.
tolm::base::HttpRequest GoogleProvider::generate_request(const ProviderRequest& request, bool stream) const {
    tolm::base::HttpRequest out;
    out.method = "POST";
    out.url = http_.base_url + "/v1beta/models/" + tolm::base::percent_encode(request.model) +
              (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
    // The key travels in a header, so the URL written to the log below is built without it.
    out.headers = {{"x-goog-api-key", http_.key_or_empty()}, {"Content-Type", "application/json"}};
    // As with tool arguments, broken UTF-8 in a message is replaced and does not throw.
    out.body = build_request_body(request).dump(-1, ' ', false, json::error_handler_t::replace);
    tolm::base::log::debug(kGoogleProviderLog, "Google {}: POST {}",
                           stream ? "create_message_stream" : "create_message", out.url);
    return out;
}

// The common first half of both message calls. Success only means that an answer has begun: the
// status may still be an error, and the body is unread, so both callers check the status
// themselves.
Result<tolm::base::HttpStream, ProviderError> GoogleProvider::send_generate(
    const ProviderRequest& request, bool stream, const CancellationToken& cancel) const {
    // An unusable key is reported before any connection is opened.
    if (auto refused = unusable_key_error(http_.id, http_.key_or_empty()))
        return tolm::base::err(std::move(*refused));
    auto opened = http_.client.open_stream(generate_request(request, stream), cancel);
    if (!opened)
        return tolm::base::err(send_failed(http_.id, std::nullopt, opened.error().message()));
    return std::move(*opened);
}

// Works in a strict order: read the body, judge the status, parse, then decode. Each step has its
// own error, and only the first candidate is used.
Result<ProviderResponse, ProviderError> GoogleProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    auto opened = send_generate(request, false, cancel);
    if (!opened)
        return tolm::base::err(std::move(opened.error()));
    auto status = static_cast<std::uint16_t>(opened->status());
    // The body is read before the status is judged, because parse_error_response needs the text of
    // a failed answer too.
    auto text = read_whole_body(*opened);
    if (!text)
        return tolm::base::err(send_failed(http_.id, status, text.error()));
    if (status >= 400)
        return tolm::base::err(parse_error_response(status, *text, http_.id));
    auto parsed = tolm::base::parse_json(*text);
    // The raw text and the status are kept in the error, so an answer that is not JSON, such as a
    // proxy's page, can still be seen.
    if (!parsed)
        return tolm::base::err(ProviderError{
            http_.id, ProviderError::Other{
                          status, "Failed to parse response JSON: " + parsed.error().to_string(), *text}});
    const json& answer = *parsed;
    const json* candidates = json_at(answer, {"candidates"});
    if (candidates == nullptr || !candidates->is_array())
        return tolm::base::err(answer_error(http_.id, "Missing 'candidates' in response", answer));
    if (candidates->empty())
        return tolm::base::err(answer_error(http_.id, "Empty 'candidates' array in response", answer));
    const json& first = candidates->front();

    ProviderResponse response;
    // A missing reason counts as "STOP", since the whole answer has already arrived. Missing parts
    // are no error either and leave the content empty.
    response.stop_reason = map_finish_reason(json_string_at(first, {"finishReason"}, "STOP"));
    std::unordered_map<std::string, std::uint64_t> calls_per_name;
    if (const json* parts = json_at(first, {"content", "parts"}); parts && parts->is_array()) {
        for (const auto& part : *parts) {
            if (const json* text_value = json_at(part, {"text"}); text_value && text_value->is_string()) {
                // The thinking block gets an empty signature, as none is read from a text part.
                if (is_thought(part))
                    response.content.push_back(
                        ContentBlock(ContentBlock::Thinking{text_value->get<std::string>(), ""}));
                else
                    response.content.push_back(ContentBlock::text(text_value->get<std::string>()));
                continue;
            }
            const json* call = json_at(part, {"functionCall"});
            if (call == nullptr)
                continue;
            std::string name = json_string_at(*call, {"name"});
            const json* args = json_at(*call, {"args"});
            std::optional<std::string> signature;
            if (const json* s = json_at(part, {"thoughtSignature"}); s && s->is_string())
                signature = s->get<std::string>();
            // The counter starts anew with each answer and follows the same rule as in the stream,
            // so both ways of reading an answer give the same ids.
            std::string id = tool_use_id_for_name(name, calls_per_name[name]++);
            response.content.push_back(ContentBlock(
                ContentBlock::ToolUse{std::move(id), std::move(name),
                                      args != nullptr ? *args : json::object(), std::move(signature)}));
        }
    }
    response.usage = document_usage(answer);
    // The id is made here from the clock, and the model is the one asked for; neither is read from
    // the answer.
    response.id = message_id(std::chrono::system_clock::now());
    response.model = request.model;
    return response;
}

// Opens the stream and connects it to a fresh GoogleStreamState. A failed status is turned into an
// error here, before any stream exists, so the caller can still try something else.
Result<EventStreamPtr, ProviderError> GoogleProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    auto opened = send_generate(request, true, cancel);
    if (!opened)
        return tolm::base::err(std::move(opened.error()));
    if (opened->status() >= 400)
        return tolm::base::err(stream_open_error(*opened, http_.id));
    // The lambda holds its own share of the state, which therefore lives as long as the handler,
    // well after this method has returned.
    auto state = std::make_shared<GoogleStreamState>(http_.id, request.model);
    SseLineHandler handler;
    handler.on_line = [state](std::string_view line, std::vector<StreamItem>& out) {
        state->on_line(line, out);
    };
    handler.read_error_prefix = "";
    // With no total limit on the client, this is what ends a stream that has gone silent.
    handler.stall_limit = http_.stall_limit_or_default();
    // The error item that on_document makes from an error document is meant to be the last one.
    handler.end_on_error = true;
    return make_sse_line_stream(std::move(*opened), http_.id, std::move(handler));
}

// Gives an empty list as a success and asks the service nothing.
Result<std::vector<ModelInfo>, ProviderError> GoogleProvider::discover_models(
    const CancellationToken&) const {
    return std::vector<ModelInfo>{};
}

// Requests the model list as a cheap check of address and key. An unusable or rejected key is
// returned as an error, while a failed connection or another bad status is a successful result
// that says unavailable.
Result<ProviderStatus, ProviderError> GoogleProvider::health_check(const CancellationToken& cancel) const {
    if (auto refused = unusable_key_error(http_.id, http_.key_or_empty()))
        return tolm::base::err(std::move(*refused));
    tolm::base::HttpRequest request;
    request.url = http_.base_url + "/v1beta/models";
    request.headers = {{"x-goog-api-key", http_.key_or_empty()}};
    request.max_body_bytes = 1 << 20;  // an error body is short; the model list is not needed
    // Truncating keeps a long model list from failing the check: only the status counts when it is
    // good.
    request.body_limit_mode = tolm::base::BodyLimitMode::truncate;
    auto response = http_.client.send(request, cancel);
    if (!response)
        return ProviderStatus::unavailable(response.error().message());
    if (response->status >= 200 && response->status <= 299)
        return ProviderStatus::healthy();
    ProviderError error =
        parse_error_response(static_cast<std::uint16_t>(response->status), response->body, http_.id);
    // The error kind decides, not the bare status, so the check follows the same rules as the
    // message calls.
    if (error.is<ProviderError::AuthenticationFailed>())
        return tolm::base::err(std::move(error));
    return ProviderStatus::unavailable(error.display());
}

}  // namespace ostrel::api
