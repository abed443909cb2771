// The one mapping between the engine's messages, tools and usage and the OpenAI Chat Completions shapes.
// Shared by every Chat-Completions-shaped provider (OpenAI, Azure, the compatible vendors). Stateless, no
// I/O; malformed members fall back to empty or zero values instead of failing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {

// The system message first (when a prompt is given), then every engine message in order.
std::vector<nlohmann::json> to_openai_messages(const std::vector<Message>& messages,
                                               const std::optional<SystemPrompt>& system_prompt);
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
