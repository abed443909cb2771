// The Codex road's translations: a Messages API request becomes the chat-completion body of the Codex
// responses endpoint, and that endpoint's answer becomes a Messages API response. Only the envelope is
// translated (message contents pass through as they are; tools, thinking and cache markers are not carried)
// and the answer is read as text only. Pure functions: nothing here sends or fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/api/anthropic_wire.hpp"

namespace ostrel::api {

// "model", "messages" (the system prompt first, roles lower-cased, contents unchanged), "max_tokens",
// "stream" as the request has it, and "temperature" and "top_p" when set.
nlohmann::json anthropic_to_openai_request(const anthropic::CreateMessageRequest& request);

struct CodexAnswer {
    std::string text;
    std::string stop_reason = "end_turn";  // "end_turn", "tool_use" or "max_tokens"
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    bool operator==(const CodexAnswer&) const = default;
};

// What is missing or malformed gets its default.
CodexAnswer parse_openai_response(const nlohmann::json& answer);

// A response with one text block, an id of "msg_" and the clock's nanoseconds in hexadecimal, and the
// given model.
anthropic::CreateMessageResponse build_anthropic_response(const CodexAnswer& answer, std::string_view model);

}  // namespace ostrel::api
