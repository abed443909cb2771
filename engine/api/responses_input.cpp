/*
 * Translates between the engine's messages and the JSON of the OpenAI Responses API, in both
 * directions. For a request, to_responses_input_with flattens the conversation into one list of
 * items: text, images and documents gather into messages, while tool calls, tool results and
 * reasoning become items of their own, with Flush keeping the two kinds in their original order.
 * apply_responses_provider_options lays caller options over a request body. For an answer,
 * parse_responses_answer walks the output list and builds content blocks, a stop reason and token
 * counts. No state is kept between calls.
 */
#include "engine/api/responses_input.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "base/json.hpp"
#include "engine/api/accumulator.hpp"

namespace ostrel::api {

namespace {

using core::ContentBlock;

nlohmann::json part(const char* type, const std::string& text) {
    return nlohmann::json{{"type", type}, {"text", text}};
}

nlohmann::json message_item(const char* role, nlohmann::json content) {
    return nlohmann::json{{"role", role}, {"content", std::move(content)}};
}

// dump() throws on strings that are not valid UTF-8. The fallback keeps one such value from
// failing the whole request.
std::string compact(const nlohmann::json& value, const char* fallback) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

// Reduces a tool result to the single string the output field takes. Text blocks are joined with
// newlines and other blocks are dropped, so text "a", an image and text "b" give "a", a newline
// and "b". When no text comes out, the whole block list is sent as JSON instead, so a result made
// only of images still says something.
std::string tool_result_output(const core::ToolResultContent& content) {
    if (content.is_text())
        return content.text();
    std::string joined;
    // A flag rather than a test for an empty string, so an empty first text still gets its
    // separator: "" and "b" give a newline followed by "b".
    bool first = true;
    for (const auto& block : content.blocks()) {
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            if (!first)
                joined += "\n";
            joined += text->text;
            first = false;
        }
    }
    if (!joined.empty())
        return joined;
    try {
        std::string out;
        core::write_compact(content.blocks(), out);
        return out;
    } catch (const std::exception&) {
        return "[]";
    }
}

// Collects content parts and, when called, emits them as one message. It must be called before a
// standalone item is pushed, or earlier text would land after that item, and once more at the end,
// since nothing is emitted on destruction. Text, tool result, text thus becomes three items in
// that order. It refers to the caller's list, which must outlive it.
struct Flush {
    std::vector<nlohmann::json>& items;
    const char* role;
    nlohmann::json pending = nlohmann::json::array();
    void operator()() {
        // Two standalone items in a row have nothing between them, and this avoids a message with
        // empty content.
        if (!pending.empty()) {
            items.push_back(message_item(role, std::move(pending)));
            // The move took the old array, so a fresh one is needed for the next run of parts.
            pending = nlohmann::json::array();
        }
    }
};

// Block kinds not handled here are dropped without an error.
void user_blocks(const std::vector<ContentBlock>& blocks, std::vector<nlohmann::json>& items) {
    Flush flush{items, "user"};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ContentBlock& block = blocks[i];
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            flush.pending.push_back(part("input_text", text->text));
        } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
            const auto& s = image->source;
            // A URL is passed on as it is and wins over inline data. Otherwise a data URL is
            // built: type image/jpeg with data "AAAA" gives "data:image/jpeg;base64,AAAA". An
            // image without a type is labelled image/png.
            std::string url = s.url ? *s.url
                                    : fmt::format("data:{};base64,{}", s.media_type.value_or("image/png"),
                                                  s.data.value_or(""));
            flush.pending.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
        } else if (const auto* doc = block.get_if<ContentBlock::Document>()) {
            const auto& s = doc->source;
            // Only PDF documents are sent. One of another type, or with neither URL nor data, adds
            // nothing to the message.
            if (s.media_type != "application/pdf")
                continue;
            if (s.url)
                flush.pending.push_back({{"type", "input_file"}, {"file_url", *s.url}});
            else if (s.data)
                flush.pending.push_back({{"type", "input_file"},
                                         {"filename", fmt::format("document-{}.pdf", i)},
                                         {"file_data", "data:application/pdf;base64," + *s.data}});
        } else if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
            flush();
            items.push_back({{"type", "function_call_output"},
                             {"call_id", result->tool_use_id},
                             {"output", tool_result_output(result->content)}});
        }
    }
    flush();
}

// The counterpart for assistant turns, where tool calls and reasoning interrupt the running
// message.
void assistant_blocks(const std::vector<ContentBlock>& blocks, core::ResponsesReasoningProvider provider,
                      std::vector<nlohmann::json>& items) {
    Flush flush{items, "assistant"};
    for (const ContentBlock& block : blocks) {
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            flush.pending.push_back(part("output_text", text->text));
        } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
            flush();
            // The tool use id becomes call_id, the same value that user_blocks writes on the
            // matching result. Arguments travel as JSON text inside a string, not as a nested
            // object.
            items.push_back({{"type", "function_call"},
                             {"call_id", use->id},
                             {"name", use->name},
                             {"arguments", compact(use->input, "{}")}});
        } else if (const auto* reasoning = block.get_if<ContentBlock::ResponsesReasoning>()) {
            // Reasoning that came from another provider is left out. The skip happens before the
            // flush, so the text on either side stays in one message.
            if (reasoning->provider != provider)
                continue;
            flush();
            // The summary array is written even when empty, while id and encrypted_content appear
            // only when the block has them.
            nlohmann::json item{{"type", "reasoning"}, {"summary", nlohmann::json::array()}};
            if (!reasoning->summary.empty())
                item["summary"].push_back(part("summary_text", reasoning->summary));
            if (reasoning->item_id)
                item["id"] = *reasoning->item_id;
            if (reasoning->encrypted_content)
                item["encrypted_content"] = *reasoning->encrypted_content;
            items.push_back(std::move(item));
        }
    }
    flush();
}

}  // namespace

// The system prompt, if there is one, becomes the first item, and messages follow in order. One
// message can produce several items, or none when all its blocks are dropped.
std::vector<nlohmann::json> to_responses_input_with(const ProviderRequest& request,
                                                    core::ResponsesReasoningProvider reasoning_provider) {
    std::vector<nlohmann::json> items;
    if (request.system_prompt) {
        std::string text = system_prompt_lines(*request.system_prompt);
        items.push_back(message_item("system", nlohmann::json::array({part("input_text", text)})));
    }
    for (const auto& message : request.messages) {
        // Any role other than User is sent as assistant. The role also decides the part type,
        // input_text or output_text.
        const bool user = message.role == core::Role::User;
        if (const auto* text = std::get_if<std::string>(&message.content)) {
            items.push_back(
                message_item(user ? "user" : "assistant",
                             nlohmann::json::array({part(user ? "input_text" : "output_text", *text)})));
            continue;
        }
        const auto& blocks = std::get<std::vector<ContentBlock>>(message.content);
        if (user)
            user_blocks(blocks, items);
        else
            assistant_blocks(blocks, reasoning_provider, items);
    }
    return items;
}

// Options win over fields already in the body, and anything but an object leaves the body
// unchanged. For example, reasoningEffort "high" with textVerbosity "low" sets reasoning to an
// object with effort "high" and text to an object with verbosity "low".
void apply_responses_provider_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!options.is_object())
        return;
    auto effort = options.find("reasoningEffort");
    auto summary = options.find("reasoningSummary");
    if (effort != options.end() || summary != options.end()) {
        // Built afresh, so it replaces a reasoning object already in the body instead of merging
        // with it.
        nlohmann::json reasoning = nlohmann::json::object();
        if (effort != options.end())
            reasoning["effort"] = *effort;
        if (summary != options.end())
            reasoning["summary"] = *summary;
        body["reasoning"] = std::move(reasoning);
    }
    if (auto verbosity = options.find("textVerbosity"); verbosity != options.end())
        body["text"] = nlohmann::json{{"verbosity", *verbosity}};
    if (auto include = options.find("include"); include != options.end())
        body["include"] = *include;
    // Remaining options are copied under their own names. This runs last, so a literal "reasoning"
    // or "text" option replaces the object built above. thinking_budget is dropped on purpose of
    // this list and never reaches the body.
    for (const auto& [key, value] : options.items()) {
        if (key == "include" || key == "reasoningEffort" || key == "reasoningSummary" ||
            key == "textVerbosity" || key == "thinking_budget")
            continue;
        body[key] = value;
    }
}

namespace {

// Reads a token count without ever failing: a null pointer, a non-object, an absent key, or a
// negative or fractional number all give 0.
std::uint64_t count_at(const nlohmann::json* object, std::string_view key) {
    if (object == nullptr || !object->is_object())
        return 0;
    auto it = object->find(key);
    return it != object->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

void message_parts(const nlohmann::json& item, std::vector<ContentBlock>& out) {
    auto content = item.find("content");
    if (content == item.end() || !content->is_array())
        return;
    // The loop variable hides the helper function part() inside this loop.
    for (const auto& part : *content) {
        if (!part.is_object())
            continue;
        const std::string* type = tolm::base::json_text_member(part, "type");
        const std::string* text = tolm::base::json_text_member(part, "text");
        if (type != nullptr && (*type == "text" || *type == "output_text") && text != nullptr &&
            !text->empty())
            out.push_back(ContentBlock::text(*text));
    }
}

ContentBlock function_call(const nlohmann::json& item) {
    ContentBlock::ToolUse use;
    auto call_id = item.find("call_id");
    // The choice depends on presence alone: once call_id exists, id is not consulted, and a
    // call_id that is not a string leaves the id empty.
    const auto id_it = call_id != item.end() ? call_id : item.find("id");
    if (id_it != item.end() && id_it->is_string())
        use.id = id_it->get<std::string>();
    if (const std::string* name = tolm::base::json_text_member(item, "name"))
        use.name = *name;
    const std::string* arguments = tolm::base::json_text_member(item, "arguments");
    // Absent arguments are read as "{}", and text that does not parse becomes an empty object, so
    // a malformed call still yields a tool use. Valid JSON of another shape, such as an array, is
    // passed on unchanged.
    auto input = tolm::base::parse_json(arguments != nullptr ? std::string_view(*arguments) : "{}");
    use.input = input ? std::move(*input) : nlohmann::json::object();
    return ContentBlock(std::move(use));
}

// A custom tool call carries free text instead of JSON arguments. The text is wrapped as the
// "patch" member of an object, whatever the tool's name.
ContentBlock custom_tool_call(const nlohmann::json& item) {
    ContentBlock::ToolUse use;
    if (const std::string* id = tolm::base::json_text_member(item, "call_id"))
        use.id = *id;
    else if (const std::string* plain = tolm::base::json_text_member(item, "id"))
        use.id = *plain;
    if (const std::string* name = tolm::base::json_text_member(item, "name"))
        use.name = *name == "apply_patch" ? "ApplyPatch" : *name;
    const std::string* input = tolm::base::json_text_member(item, "input");
    use.input = nlohmann::json{{"patch", input != nullptr ? *input : ""}};
    return ContentBlock(std::move(use));
}

}  // namespace

// Fails only when the answer has no output array; the error then carries the configured message
// and the answer's JSON. Odd items inside the array are skipped, and absent fields get defaults,
// such as "unknown" for the id.
Result<ProviderResponse, ProviderError> parse_responses_answer(const nlohmann::json& answer,
                                                               const ProviderId& provider,
                                                               const ResponsesAnswerRules& rules) {
    const nlohmann::json* output = nullptr;
    if (answer.is_object())
        if (auto it = answer.find("output"); it != answer.end() && it->is_array())
            output = &*it;
    if (output == nullptr)
        return tolm::base::err(ProviderError{
            provider,
            ProviderError::Other{std::nullopt, std::string(rules.no_output_message), answer.dump()}});
    ProviderResponse out;
    const std::string* id = tolm::base::json_text_member(answer, "id");
    out.id = id != nullptr ? *id : "unknown";
    const std::string* model = tolm::base::json_text_member(answer, "model");
    out.model = model != nullptr ? *model : std::string(rules.default_model);
    // Any tool call decides the stop reason, so an answer that has both a call and
    // incomplete_details still reports tool use.
    bool tool_call = false;
    for (const auto& item : *output) {
        if (!item.is_object())
            continue;
        const std::string* kind = tolm::base::json_text_member(item, "type");
        if (kind == nullptr)
            continue;
        if (*kind == "message") {
            message_parts(item, out.content);
        } else if (*kind == "reasoning") {
            out.content.push_back(responses_reasoning_block(item, rules.reasoning_provider));
        } else if (*kind == "function_call") {
            out.content.push_back(function_call(item));
            tool_call = true;
        } else if (*kind == "custom_tool_call" && rules.custom_tool_calls) {
            out.content.push_back(custom_tool_call(item));
            tool_call = true;
        }
    }
    if (tool_call) {
        out.stop_reason = StopReason::tool_use();
    } else {
        std::string reason;
        if (auto details = answer.find("incomplete_details"); details != answer.end() && details->is_object())
            if (const std::string* r = tolm::base::json_text_member(*details, "reason"))
                reason = *r;
        // No reason means a normal end of turn. A reason other than the two known ones is kept as
        // text, so callers can still see it.
        out.stop_reason = reason == "max_output_tokens" ? StopReason::max_tokens()
                          : reason == "content_filter"  ? StopReason::content_filtered()
                          : reason.empty()              ? StopReason::end_turn()
                                                        : StopReason::make_other(reason);
    }
    const nlohmann::json* usage = nullptr;
    if (auto it = answer.find("usage"); it != answer.end())
        usage = &*it;
    // input_tokens is taken as reported and the cached count is stored beside it, not subtracted:
    // 100 input tokens with 80 cached give 100 and 80.
    out.usage.input_tokens = count_at(usage, "input_tokens");
    out.usage.output_tokens = count_at(usage, "output_tokens");
    if (rules.cached_tokens && usage != nullptr && usage->is_object())
        if (auto details = usage->find("input_tokens_details"); details != usage->end())
            out.usage.cache_read_input_tokens = count_at(&*details, "cached_tokens");
    return out;
}

}  // namespace ostrel::api
