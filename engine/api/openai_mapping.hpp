// The one mapping between the engine's messages, tools and usage and the OpenAI Chat Completions shapes.
// Shared by every Chat-Completions-shaped provider (OpenAI, Azure, the compatible vendors). Stateless, no
// I/O; malformed members fall back to empty or zero values instead of failing.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {

// Takes the Chat Completions messages of a request one at a time.
using OpenAiMessageSink = std::function<void(nlohmann::json&&)>;

// The system message first (when a prompt is given), then every engine message in order.
std::vector<nlohmann::json> to_openai_messages(const std::vector<Message>& messages,
                                               const std::optional<SystemPrompt>& system_prompt);
// The same messages handed to `sink` in order, each made only once the one before has been handed on, so
// that a request body can be written without holding the whole conversation as JSON values.
void for_each_openai_message(const std::vector<Message>& messages,
                             const std::optional<SystemPrompt>& system_prompt, const OpenAiMessageSink& sink);
// The compact text of `body` (an object without "messages") with a "messages" array that `write_messages`
// fills through the sink it gets, in the place the key sorts to: the same text as dumping the body with
// that array in it, made without the array's values all held at once. A body that holds "messages" itself
// (a provider option that sets it) is dumped as it is.
std::string dump_chat_body(const nlohmann::json& body,
                           const std::function<void(const OpenAiMessageSink&)>& write_messages);
// One user message's blocks: text and image parts, split around tool results.
void append_user_messages(const std::vector<ContentBlock>& blocks, std::vector<nlohmann::json>& out);
// A "tool" message for a tool-result block; nothing for any other block.
std::optional<nlohmann::json> tool_result_to_openai_message(const ContentBlock& block);
// Tool entries after the provider's schema dialect has rewritten each input schema.
std::vector<nlohmann::json> to_openai_tools(std::string_view provider_id,
                                            const std::vector<ToolDefinition>& tools);
// A finished (non-streamed) answer. Fails only when "choices" is missing or empty or has no "message".
Result<ProviderResponse, ProviderError> parse_non_streaming_response(const nlohmann::json& answer,
                                                                     const ProviderId& provider);
// The usage object; anything but an object gives zeros. Cached tokens are taken out of the input count.
UsageInfo parse_usage(const nlohmann::json* usage);
StopReason map_finish_reason(std::string_view reason);

}  // namespace ostrel::api
