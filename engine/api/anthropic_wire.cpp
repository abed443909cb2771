/*
 * Turns typed Messages API requests into JSON bodies and reads the API's JSON answers back into
 * typed records. A request is assembled by the chained builder, which converts engine messages and
 * tools to wire records; CreateMessageRequest::to_json then walks the finished record and calls
 * one to_json overload for each nested type. In the other direction the read_ functions pass the
 * text to json_from_text, and the json_read overloads describe each record's keys to JsonRecord.
 * The order of keys in those descriptions matters, because a record may also arrive as a plain
 * array whose values are matched by position.
 */
#include "engine/api/anthropic_wire.hpp"

#include <cmath>

#include "engine/core/base_names.hpp"

namespace ostrel::api::anthropic {

using nlohmann::json;

namespace {

// A float goes out as the double it widens to; the API cannot take NaN or infinities.
json float_value(float v) {
    // The null is a value, so the key survives: a NaN top_p goes out as "top_p": null and is not
    // dropped.
    if (!std::isfinite(v))
        return nullptr;
    // Widening is exact but shows the float's rounding: 0.7F is written as 0.699999988079071, not
    // 0.7.
    return static_cast<double>(v);
}

}  // namespace

json to_json(const CacheControl& c) {
    return json{{"type", c.type}};
}

json to_json(const SystemBlock& b) {
    json out = json::object();
    out["type"] = b.type;
    out["text"] = b.text;
    // Without a marker the key is left out altogether; it is not written as null.
    if (b.cache_control)
        out["cache_control"] = to_json(*b.cache_control);
    return out;
}

json to_json(const SystemPrompt& s) {
    // get_if gives null for the block form, so std::get below is reached only when the variant
    // holds Blocks. The test is on the form, not on the length: an empty text is still written as
    // "".
    if (const auto* text = std::get_if<SystemPrompt::Text>(&s.value))
        return json(*text);
    json out = json::array();
    for (const auto& block : std::get<SystemPrompt::Blocks>(s.value))
        out.push_back(to_json(block));
    return out;
}

json to_json(const ApiMessage& m) {
    return json{{"role", m.role}, {"content", m.content}};
}

json to_json(const ApiToolDefinition& t) {
    json out = json::object();
    out["name"] = t.name;
    out["description"] = t.description;
    out["input_schema"] = t.input_schema;
    if (t.cache_control)
        out["cache_control"] = to_json(*t.cache_control);
    return out;
}

json to_json(const ThinkingConfig& t) {
    json out = json::object();
    out["type"] = t.type;
    // Zero means that no budget was given: enabled(0) writes just {"type":"enabled"}, and both
    // adaptive forms pass 0 to keep the key out.
    if (t.budget_tokens != 0)
        out["budget_tokens"] = t.budget_tokens;
    if (t.display)
        out["display"] = *t.display;
    return out;
}

json to_json(const OutputConfig& o) {
    return json{{"effort", o.effort}};
}

// Model, max_tokens, messages and stream are written on each call, so a request without messages
// still carries "messages": []. The other keys depend on their optional being set. The record is
// not changed, so it can be written more than once.
json CreateMessageRequest::to_json() const {
    json out = json::object();
    out["model"] = model;
    out["max_tokens"] = max_tokens;
    json list = json::array();
    // The namespace qualifier is required. Inside this member the plain name to_json finds the
    // member itself, which hides the free overloads.
    for (const auto& m : messages)
        list.push_back(anthropic::to_json(m));
    out["messages"] = std::move(list);
    if (system)
        out["system"] = anthropic::to_json(*system);
    // A list that is set but empty writes "tools": [], while an unset one writes no key.
    if (tools) {
        json defs = json::array();
        for (const auto& t : *tools)
            defs.push_back(anthropic::to_json(t));
        out["tools"] = std::move(defs);
    }
    if (temperature)
        out["temperature"] = float_value(*temperature);
    if (top_p)
        out["top_p"] = float_value(*top_p);
    if (top_k)
        out["top_k"] = *top_k;
    if (stop_sequences)
        out["stop_sequences"] = *stop_sequences;
    out["stream"] = stream;
    if (thinking)
        out["thinking"] = anthropic::to_json(*thinking);
    if (output_config)
        out["output_config"] = anthropic::to_json(*output_config);
    return out;
}

ApiMessage ApiMessage::from(const core::Message& message) {
    ApiMessage out;
    // Every role other than User becomes "assistant".
    out.role = message.role == core::Role::User ? "user" : "assistant";
    if (const auto* text = std::get_if<std::string>(&message.content)) {
        out.content = *text;
    } else {
        // A block the writer cannot represent leaves the content null; the message itself still goes out.
        try {
            // Only nlohmann's own exceptions are absorbed; anything else thrown here reaches the
            // caller.
            out.content = core::to_value(std::get<std::vector<core::ContentBlock>>(message.content));
        } catch (const json::exception&) {
            out.content = nullptr;
        }
    }
    return out;
}

// The cache marker starts unset, so the tool is written without "cache_control" unless a marker is
// put on the record later.
ApiToolDefinition ApiToolDefinition::from(const core::ToolDefinition& tool) {
    return ApiToolDefinition{tool.name, tool.description, tool.input_schema, std::nullopt};
}

ThinkingConfig ThinkingConfig::enabled(std::uint32_t budget_tokens) {
    return ThinkingConfig{"enabled", budget_tokens, std::nullopt};
}
ThinkingConfig ThinkingConfig::adaptive() {
    return ThinkingConfig{"adaptive", 0, std::nullopt};
}
ThinkingConfig ThinkingConfig::adaptive_summarized() {
    return ThinkingConfig{"adaptive", 0, "summarized"};
}

// ---- builder ----

CreateMessageRequestBuilder::CreateMessageRequestBuilder(std::string model, std::uint32_t max_tokens) {
    request_.model = std::move(model);
    request_.max_tokens = max_tokens;
}

// The setters work on an rvalue and return a new builder moved out of this one. A builder held in
// a named variable therefore needs std::move for each call, and the returned builder is the one to
// go on with.
CreateMessageRequestBuilder CreateMessageRequestBuilder::messages(std::vector<ApiMessage> list) && {
    request_.messages = std::move(list);
    return std::move(*this);
}

CreateMessageRequestBuilder CreateMessageRequestBuilder::messages(const std::vector<core::Message>& list) && {
    std::vector<ApiMessage> converted;
    converted.reserve(list.size());
    for (const auto& m : list)
        converted.push_back(ApiMessage::from(m));
    // The element type selects the ApiMessage overload above, so this call stores the list and
    // does not recurse.
    return std::move(*this).messages(std::move(converted));
}

CreateMessageRequestBuilder CreateMessageRequestBuilder::system(SystemPrompt prompt) && {
    request_.system = std::move(prompt);
    return std::move(*this);
}

// Storing the list sets the optional even when the list is empty, which is what makes "tools": []
// possible.
CreateMessageRequestBuilder CreateMessageRequestBuilder::tools(std::vector<ApiToolDefinition> list) && {
    request_.tools = std::move(list);
    return std::move(*this);
}

CreateMessageRequestBuilder CreateMessageRequestBuilder::tools(
    const std::vector<core::ToolDefinition>& list) && {
    std::vector<ApiToolDefinition> converted;
    converted.reserve(list.size());
    for (const auto& t : list)
        converted.push_back(ApiToolDefinition::from(t));
    return std::move(*this).tools(std::move(converted));
}

CreateMessageRequestBuilder CreateMessageRequestBuilder::thinking(ThinkingConfig config) && {
    request_.thinking = std::move(config);
    return std::move(*this);
}

// The word is copied into a string, so the view need not outlive the call. It is not checked
// against a list of known efforts.
CreateMessageRequestBuilder CreateMessageRequestBuilder::effort(std::string_view word) && {
    request_.output_config = OutputConfig{std::string(word)};
    return std::move(*this);
}

// Moves the request out, so the builder can be used for one build only.
CreateMessageRequest CreateMessageRequestBuilder::build() && {
    return std::move(request_);
}

// ---- readers ----

namespace {

// A count that may be left out or written as null: both read as 0.
tolm::base::JsonFieldReader count_or_zero(std::uint64_t& out) {
    // The reader keeps a reference to the count, so it has to run while the record is alive; both
    // callers run it within the same expression through read(node). Null is caught first because
    // the plain integer reader rejects it.
    return [&out](const JsonNode& n) -> JsonStatus {
        if (n.is_null()) {
            out = 0;
            return {};
        }
        return json_read(n, out);
    };
}

}  // namespace

// The two required counts skip the null handling, so "input_tokens": null is an error while a null
// cache count gives 0. By position, [3,4] reads as 3 input and 4 output tokens with both cache
// counts 0.
JsonStatus read_usage(const JsonNode& node, core::UsageInfo& u) {
    return JsonRecord("UsageInfo")
        .required("input_tokens", u.input_tokens)
        .required("output_tokens", u.output_tokens)
        .defaulted("cache_creation_input_tokens", count_or_zero(u.cache_creation_input_tokens))
        .defaulted("cache_read_input_tokens", count_or_zero(u.cache_read_input_tokens))
        .read(node);
}

// Here output_tokens is listed first, so in array form it is the first element, unlike in
// read_usage. Swapping the two readers would mix up the counts.
JsonStatus read_delta_usage(const JsonNode& node, core::UsageInfo& u) {
    return JsonRecord("UsageInfo")
        .required("output_tokens", u.output_tokens)
        .defaulted("input_tokens", count_or_zero(u.input_tokens))
        .defaulted("cache_creation_input_tokens", count_or_zero(u.cache_creation_input_tokens))
        .defaulted("cache_read_input_tokens", count_or_zero(u.cache_read_input_tokens))
        .read(node);
}

// The lambda selects read_usage, since a UsageInfo has two readers with different required keys. A
// stop_reason or stop_sequence that is absent or null stays unset.
JsonStatus json_read(const JsonNode& node, CreateMessageResponse& out) {
    return JsonRecord("CreateMessageResponse")
        .required("id", out.id)
        .required("type", out.type)
        .required("role", out.role)
        .required("content", out.content)
        .required("model", out.model)
        .optional("stop_reason", out.stop_reason)
        .optional("stop_sequence", out.stop_sequence)
        .required("usage", [&out](const JsonNode& n) { return read_usage(n, out.usage); })
        .read(node);
}

JsonStatus json_read(const JsonNode& node, ApiErrorDetail& out) {
    return JsonRecord("ApiErrorDetail")
        .required("type", out.type)
        .required("message", out.message)
        .read(node);
}

JsonStatus json_read(const JsonNode& node, ApiErrorResponse& out) {
    return JsonRecord("ApiErrorResponse").required("type", out.type).required("error", out.error).read(node);
}

// Only the id is required, but one entry without it fails the reading of the whole list.
JsonStatus json_read(const JsonNode& node, AvailableModel& out) {
    return JsonRecord("AvailableModel")
        .required("id", out.id)
        .optional("display_name", out.display_name)
        .optional("created_at", out.created_at)
        .read(node);
}

JsonStatus json_read(const JsonNode& node, ModelsResponse& out) {
    return JsonRecord("ModelsResponse").required("data", out.data).read(node);
}

// The text must hold one complete value: characters after the closing brace are an error, not
// ignored.
tolm::base::Result<CreateMessageResponse, tolm::base::JsonError> read_create_message_response(
    std::string_view text) {
    return tolm::base::json_from_text<CreateMessageResponse>(text);
}

tolm::base::Result<ApiErrorResponse, tolm::base::JsonError> read_api_error_response(std::string_view text) {
    return tolm::base::json_from_text<ApiErrorResponse>(text);
}

tolm::base::Result<ModelsResponse, tolm::base::JsonError> read_models_response(std::string_view bytes) {
    return tolm::base::json_from_text<ModelsResponse>(bytes);
}

}  // namespace ostrel::api::anthropic
