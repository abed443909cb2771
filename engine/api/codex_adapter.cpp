/*
 * Translates in both directions between a Messages API request or response and the chat-completion
 * form. anthropic_to_openai_request builds the outgoing body, parse_openai_response reduces the
 * answer to a CodexAnswer, and build_anthropic_response wraps that in a response with a fresh id.
 * Reading the answer tests each JSON type before use, so an unexpected shape leaves a default in
 * place and does not throw.
 */
#include "engine/api/codex_adapter.hpp"

#include <chrono>
#include <cmath>

#include "base/utf8.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;

// JSON has no infinity or NaN, so these become null. A finite float is widened exactly, which is
// why 0.7F prints as 0.699999988079071.
json float_or_null(float value) {
    return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr);
}

std::string system_text(const anthropic::SystemPrompt& prompt) {
    if (const auto* text = std::get_if<anthropic::SystemPrompt::Text>(&prompt.value))
        return *text;
    std::string joined;
    const auto& blocks = std::get<anthropic::SystemPrompt::Blocks>(prompt.value);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The separator goes between blocks, so "a" and "b" give "a\nb" and an empty list gives an
        // empty string.
        if (i > 0)
            joined += '\n';
        joined += blocks[i].text;
    }
    return joined;
}

// A count may be stored as signed or unsigned; the signed form is accepted when it is not
// negative. A missing key, -1 and 1.5 all give 0.
std::uint64_t count_at(const json& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer() ||
        (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return 0;
    return it->get<std::uint64_t>();
}

// Nanoseconds since the epoch as lower-case hexadecimal; 128 bits hold any clock value.
std::string hex_nanoseconds(std::chrono::system_clock::time_point now) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (since < 0)
        return "unknown";
    auto value = static_cast<unsigned __int128>(since);
    std::string digits;
    // Digits come out lowest first and are put in front: 26 gives 'a', then '1', hence "1a". The
    // do loop runs at least once, so 0 gives "0" and not an empty string.
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

}  // namespace

json anthropic_to_openai_request(const anthropic::CreateMessageRequest& request) {
    json messages = json::array();
    if (request.system)
        messages.push_back(json{{"role", "system"}, {"content", system_text(*request.system)}});
    for (const auto& message : request.messages)
        messages.push_back(
            json{{"role", tolm::base::utf8::to_ascii_lower(message.role)}, {"content", message.content}});
    json body = json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    body["max_tokens"] = request.max_tokens;
    body["stream"] = request.stream;
    if (request.temperature)
        body["temperature"] = float_or_null(*request.temperature);
    if (request.top_p)
        body["top_p"] = float_or_null(*request.top_p);
    return body;
}

CodexAnswer parse_openai_response(const json& answer) {
    CodexAnswer out;
    if (!answer.is_object())
        return out;
    // Later choices are ignored; the first one supplies both the text and the stop reason.
    if (auto choices = answer.find("choices");
        choices != answer.end() && choices->is_array() && !choices->empty()) {
        const json& first = choices->front();
        if (first.is_object()) {
            if (auto message = first.find("message"); message != first.end() && message->is_object())
                if (auto content = message->find("content");
                    content != message->end() && content->is_string())
                    out.text = content->get<std::string>();
            if (auto reason = first.find("finish_reason"); reason != first.end() && reason->is_string()) {
                // The comparison is exact and case-sensitive; a word not matched here leaves
                // stop_reason at its default.
                const auto& word = reason->get_ref<const std::string&>();
                if (word == "function_call")
                    out.stop_reason = "tool_use";
                else if (word == "length")
                    out.stop_reason = "max_tokens";
            }
        }
    }
    if (auto usage = answer.find("usage"); usage != answer.end() && usage->is_object()) {
        out.prompt_tokens = count_at(*usage, "prompt_tokens");
        out.completion_tokens = count_at(*usage, "completion_tokens");
    }
    return out;
}

anthropic::CreateMessageResponse build_anthropic_response(const CodexAnswer& answer, std::string_view model) {
    anthropic::CreateMessageResponse response;
    // The id comes from the clock alone, so two responses differ only if the clock moved between
    // them.
    response.id = "msg_" + hex_nanoseconds(std::chrono::system_clock::now());
    response.type = "message";
    response.role = "assistant";
    response.content.push_back(json{{"text", answer.text}, {"type", "text"}});
    response.model = std::string(model);
    response.stop_reason = answer.stop_reason;
    response.usage.input_tokens = answer.prompt_tokens;
    response.usage.output_tokens = answer.completion_tokens;
    return response;
}

}  // namespace ostrel::api
