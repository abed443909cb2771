// What the two Responses-API providers (Codex and Copilot) share: the engine conversation as Responses input
// items, and a request's provider options applied to a Responses body. A reasoning block goes back only to
// the provider that produced it.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {

// The system prompt (when there is one) as a system message, then each message in order: text and
// attachments as message items, tool calls and tool results as items of their own between them, and the
// reasoning blocks of `reasoning_provider`. Never fails.
std::vector<nlohmann::json> to_responses_input_with(const ProviderRequest& request,
                                                    core::ResponsesReasoningProvider reasoning_provider);

// "reasoningEffort"/"reasoningSummary" become "reasoning", "textVerbosity" becomes "text", "include" is kept,
// "thinking_budget" is dropped and every other key is copied to the top level. Options that are not an
// object change nothing.
void apply_responses_provider_options(nlohmann::json& body, const nlohmann::json& options);

}  // namespace ostrel::api
