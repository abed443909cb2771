/*
 * Turns engine messages, system prompts and tools into Chat Completions JSON, and turns a finished
 * answer back into engine values. Outbound, for_each_openai_message walks the conversation and
 * gives finished messages to a sink; to_openai_messages collects them, while dump_chat_body can
 * supply a sink that writes them straight into the request text. Block lists go through
 * append_user_messages or append_assistant, which share tool_result_to_openai_message. Inbound,
 * parse_non_streaming_response takes the first choice apart and leaves the token arithmetic to
 * parse_usage and the stop reason to map_finish_reason.
 */
#include "engine/api/openai_mapping.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "engine/schema_dialect/dialect.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;

// Reads a token count without throwing: a missing key, a string, a float or a negative number
// gives 0, so 2.5 and -3 both become 0.
std::uint64_t count_of(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end())
        return 0;
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and reading one above the int64 range as signed would turn it negative.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto value = it->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    return 0;
}

// The returned pointer refers into `object` and is valid only while that value lives unchanged.
// Null covers a non-object, a missing key and a member of another type, so callers need a single
// check.
const std::string* string_member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string system_text(const SystemPrompt& prompt) {
    if (const auto* text = std::get_if<std::string>(&prompt))
        return *text;
    std::string joined;
    bool first = true;
    for (const auto& block : std::get<std::vector<SystemBlock>>(prompt)) {
        // Keyed on position, not on whether `joined` is empty, so an empty first block still gets
        // its separator: "" and "b" give "\nb".
        if (!first)
            joined.push_back('\n');
        joined += block.text;
        first = false;
    }
    return joined;
}

json image_part(const core::ImageSource& source) {
    std::string url;
    // A URL wins when the source has both a URL and data. Otherwise the data is inlined, with
    // image/png standing in for an absent media type: data "D" gives "data:image/png;base64,D".
    if (source.url) {
        url = *source.url;
    } else {
        url = "data:" + source.media_type.value_or("image/png") + ";base64," + source.data.value_or("");
    }
    return json{{"type", "image_url"}, {"image_url", json{{"url", std::move(url)}}}};
}

// Closes the current run of text and image parts as one user message and leaves `parts` an empty
// array for the next run. An empty run adds nothing, so callers may flush without checking.
void flush_parts(json& parts, std::vector<json>& out) {
    if (parts.empty())
        return;
    out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
    parts = json::array();
}

// Folds all text and tool calls into one assistant message, wherever they stand among the blocks,
// then adds a "tool" message for each tool result. Text pieces are joined with no separator: "a"
// and "b" give "ab". Other block kinds, such as thinking, are left out.
void append_assistant(const std::vector<ContentBlock>& blocks, std::vector<json>& out) {
    std::string text;
    bool any_text = false;
    json tool_calls = json::array();
    for (const auto& block : blocks) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            text += t->text;
            // Separates "had a text block" from "had characters": an empty text block gives
            // content "", while a message with tool calls alone gives content null.
            any_text = true;
        } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
            std::string arguments;
            try {
                // The arguments travel as a string holding JSON, not as a nested object. A strict
                // dump throws on invalid UTF-8; catching it here keeps the call's id and name,
                // with empty arguments, instead of losing the whole request.
                arguments = use->input.dump();
            } catch (const json::exception&) {
                arguments.clear();  // invalid UTF-8 inside the input
            }
            tool_calls.push_back(
                json{{"id", use->id},
                     {"type", "function"},
                     {"function", json{{"name", use->name}, {"arguments", std::move(arguments)}}}});
        }
    }
    json message{{"role", "assistant"}, {"content", any_text ? json(std::move(text)) : json(nullptr)}};
    if (!tool_calls.empty())
        message["tool_calls"] = std::move(tool_calls);
    out.push_back(std::move(message));
    // A second pass, because a "tool" message has to come after the assistant message that carries
    // the tool calls.
    for (const auto& block : blocks)
        if (auto tool = tool_result_to_openai_message(block))
            out.push_back(std::move(*tool));
}

}  // namespace

std::vector<json> to_openai_messages(const std::vector<Message>& messages,
                                     const std::optional<SystemPrompt>& system_prompt) {
    std::vector<json> out;
    // The extra slot is for the system message. This is only a starting size, since one engine
    // message can yield several entries or none.
    out.reserve(messages.size() + 1);
    for_each_openai_message(messages, system_prompt, [&out](json&& m) { out.push_back(std::move(m)); });
    return out;
}

void for_each_openai_message(const std::vector<Message>& messages,
                             const std::optional<SystemPrompt>& system_prompt,
                             const OpenAiMessageSink& sink) {
    if (system_prompt)
        sink(json{{"role", "system"}, {"content", system_text(*system_prompt)}});
    // One engine message may become several (a user message's tool results each become a "tool" message).
    std::vector<json> out;
    // `out` holds the output of one engine message at a time. It is handed to the sink and cleared
    // before the next message is converted, which bounds the JSON held here to a single engine
    // message.
    for (const auto& message : messages) {
        const auto* text = std::get_if<std::string>(&message.content);
        if (message.role == core::Role::User) {
            if (text != nullptr)
                out.push_back(json{{"role", "user"}, {"content", *text}});
            else
                append_user_messages(std::get<std::vector<ContentBlock>>(message.content), out);
        } else {
            if (text != nullptr)
                out.push_back(json{{"role", "assistant"}, {"content", *text}});
            else
                append_assistant(std::get<std::vector<ContentBlock>>(message.content), out);
        }
        for (auto& m : out)
            sink(std::move(m));
        out.clear();
    }
}

// Writes the outer braces, keys and commas by hand and leaves each value to the JSON library.
// `write_messages` has to call its sink before it returns, because the sink refers to locals of
// this call.
std::string dump_chat_body(const json& body,
                           const std::function<void(const OpenAiMessageSink&)>& write_messages) {
    // Invalid UTF-8 is replaced instead of throwing, so a stray byte in a tool's output can't stop
    // the request from being written.
    const auto dump = [](const json& value, std::string& out) {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // An existing "messages" array is kept and `write_messages` isn't called at all.
    if (!body.is_object() || body.contains("messages")) {
        std::string out;
        dump(body, out);
        return out;
    }
    constexpr std::string_view kKey = "messages";
    std::string out = "{";
    bool first = true;
    bool placed = false;
    const auto put_messages = [&] {
        // `first` is shared with the key loop below, so the comma is right whether the array opens
        // the object or follows other keys.
        out += first ? "\"messages\":[" : ",\"messages\":[";
        first = false;
        bool first_message = true;
        write_messages([&](json&& m) {
            if (!first_message)
                out += ',';
            first_message = false;
            dump(m, out);
            m = nullptr;  // what the message held goes before the next one is made
        });
        out += ']';
        placed = true;
    };
    // The object's keys in their stored (sorted) order, as the dump writes them.
    for (const auto& [key, value] : body.items()) {
        // The array goes in just before the first key that sorts after "messages". With
        // "max_tokens" and "model", the order becomes max_tokens, messages, model. `placed` stops
        // later keys from adding it again.
        if (!placed && std::string_view(key) > kKey)
            put_messages();
        if (!first)
            out += ',';
        first = false;
        dump(json(key), out);
        out += ':';
        dump(value, out);
    }
    // Reached with `placed` still false when no key sorts after "messages", which includes an
    // empty body.
    if (!placed)
        put_messages();
    out += '}';
    return out;
}

// Keeps the order of the blocks by closing the open run of parts at each tool result. Text, image,
// result, text becomes a user message with two parts, a tool message, then a user message with one
// part. Other block kinds are skipped and don't split a run; a message made only of those adds
// nothing.
void append_user_messages(const std::vector<ContentBlock>& blocks, std::vector<json>& out) {
    json parts = json::array();
    for (const auto& block : blocks) {
        if (block.get_if<ContentBlock::ToolResult>() != nullptr) {
            flush_parts(parts, out);
            // The dereference relies on the check above: the optional is empty only for a block
            // that isn't a tool result.
            out.push_back(*tool_result_to_openai_message(block));
        } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
            parts.push_back(image_part(image->source));
        } else if (const auto* t = block.get_if<ContentBlock::Text>()) {
            parts.push_back(json{{"type", "text"}, {"text", t->text}});
        }
    }
    flush_parts(parts, out);
}

std::optional<json> tool_result_to_openai_message(const ContentBlock& block) {
    const auto* result = block.get_if<ContentBlock::ToolResult>();
    if (result == nullptr)
        return std::nullopt;
    std::string content;
    if (result->content.is_text()) {
        content = result->content.text();
    } else {
        bool first = true;
        // Only text survives here, since the content is sent as one string. The newline goes
        // between text blocks even when another kind stood between them: "x", an image, "y" gives
        // "x\ny".
        for (const auto& inner : result->content.blocks()) {
            const auto* t = inner.get_if<ContentBlock::Text>();
            if (t == nullptr)
                continue;
            if (!first)
                content.push_back('\n');
            content += t->text;
            first = false;
        }
    }
    return json{{"role", "tool"}, {"tool_call_id", result->tool_use_id}, {"content", std::move(content)}};
}

std::vector<json> to_openai_tools(std::string_view provider_id, const std::vector<ToolDefinition>& tools) {
    std::vector<json> out;
    out.reserve(tools.size());
    for (const auto& tool : schema_dialect::schema_dialect_map::filter_tools(provider_id, tools))
        out.push_back(json{{"type", "function"},
                           {"function", json{{"name", tool.name},
                                             {"description", tool.description},
                                             {"parameters", tool.input_schema}}}});
    return out;
}

// Requires a first choice with a "message" member and tolerates nearly everything else: a missing
// id becomes "unknown" and a missing model an empty string. Choices after the first are ignored.
Result<ProviderResponse, ProviderError> parse_non_streaming_response(const json& answer,
                                                                     const ProviderId& provider) {
    ProviderResponse response;
    const std::string* id = string_member(answer, "id");
    response.id = id != nullptr ? *id : "unknown";
    const std::string* model = string_member(answer, "model");
    response.model = model != nullptr ? *model : "";

    const json* choices = nullptr;
    if (answer.is_object()) {
        auto it = answer.find("choices");
        if (it != answer.end() && it->is_array() && !it->empty())
            choices = &*it;
    }
    if (choices == nullptr)
        return tolm::base::err(ProviderError::other(provider, "No choices in response"));
    const json& choice = choices->front();
    // This check has to come before choice["message"], because operator[] on a const JSON value
    // must not be given an absent key.
    if (!choice.is_object() || !choice.contains("message"))
        return tolm::base::err(ProviderError::other(provider, "No message in choice"));
    const json& message = choice["message"];

    // An empty content string adds no block, so an answer made only of tool calls holds only
    // ToolUse blocks.
    if (const std::string* content = string_member(message, "content");
        content != nullptr && !content->empty())
        response.content.push_back(ContentBlock::text(*content));
    if (message.is_object()) {
        auto calls = message.find("tool_calls");
        if (calls != message.end() && calls->is_array()) {
            for (const auto& call : *calls) {
                ContentBlock::ToolUse use;
                if (const std::string* call_id = string_member(call, "id"))
                    use.id = *call_id;
                const json* function = nullptr;
                if (call.is_object()) {
                    auto f = call.find("function");
                    if (f != call.end())
                        function = &*f;
                }
                // The default covers a call with no function object or with arguments that aren't
                // a string. Text that fails to parse also ends as an empty object below, so the
                // call itself is kept with whatever id and name were readable.
                std::string arguments = "{}";
                if (function != nullptr) {
                    if (const std::string* name = string_member(*function, "name"))
                        use.name = *name;
                    if (const std::string* args = string_member(*function, "arguments"))
                        arguments = *args;
                }
                auto parsed = tolm::base::parse_json(arguments);
                use.input = parsed ? std::move(*parsed) : json::object();
                response.content.emplace_back(std::move(use));
            }
        }
    }
    const std::string* finish = string_member(choice, "finish_reason");
    // An absent finish reason counts as "stop", and so as a normal end of turn.
    response.stop_reason = map_finish_reason(finish != nullptr ? std::string_view(*finish) : "stop");
    auto usage = answer.find("usage");
    response.usage = parse_usage(usage != answer.end() ? &*usage : nullptr);
    return response;
}

UsageInfo parse_usage(const json* usage) {
    UsageInfo info;
    if (usage == nullptr || !usage->is_object())
        return info;
    std::uint64_t prompt = count_of(*usage, "prompt_tokens");
    std::uint64_t cached = 0;
    auto details = usage->find("prompt_tokens_details");
    // Capping at the prompt count keeps the unsigned subtraction below from wrapping. 100 prompt
    // and 30 cached tokens give 70 input and 30 cache reads; 100 and 150 give 0 and 100.
    if (details != usage->end() && details->is_object())
        cached = std::min(count_of(*details, "cached_tokens"), prompt);
    info.input_tokens = prompt - cached;
    info.output_tokens = count_of(*usage, "completion_tokens");
    info.cache_creation_input_tokens = 0;
    info.cache_read_input_tokens = cached;
    return info;
}

// The match is exact and case-sensitive. Any other text, "STOP" or an empty string included, is
// carried through unchanged in the "other" reason.
StopReason map_finish_reason(std::string_view reason) {
    if (reason == "stop")
        return StopReason::end_turn();
    if (reason == "length")
        return StopReason::max_tokens();
    if (reason == "tool_calls" || reason == "function_call")
        return StopReason::tool_use();
    if (reason == "content_filter")
        return StopReason::content_filtered();
    return StopReason::make_other(std::string(reason));
}

}  // namespace ostrel::api
