// Caller-given per-provider options merged into vendor request bodies, and the cleaning of messages for
// Anthropic-format endpoints. JSON objects are sorted maps, so option keys are visited in byte order and a
// later key wins when two land on one body key.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {

// Deep merge: objects meeting objects merge, everything else is replaced.
void merge_maps(nlohmann::json& target, const nlohmann::json& source);
// Generation settings go into "generationConfig", other keys to the top level (an option named
// "generationConfig" replaces that whole object).
void merge_google_options(nlohmann::json& body, const nlohmann::json& options);
void merge_bedrock_options(nlohmann::json& body, const nlohmann::json& options);
// Shallow: "textVerbosity" is written as "verbosity", "reasoningEffort" as "reasoning_effort".
void merge_openai_compatible_options(nlohmann::json& body, const nlohmann::json& options);

// Drops reasoning an Anthropic endpoint cannot take (Responses reasoning, unsigned thinking) and empty
// blocks and messages; rewrites tool ids to letters, digits, "-" and "_".
std::vector<Message> normalize_anthropic_messages(const std::vector<Message>& messages);

// The message without its empty text and thinking blocks; none when no block is left, or when it is an empty
// plain text.
std::optional<Message> remove_empty_message(const Message& message);

}  // namespace ostrel::api
