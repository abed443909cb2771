// What the two Responses-API providers (Codex and Copilot) share: the engine conversation as Responses input
// items, a request's provider options applied to a Responses body, and a whole Responses answer read back.
// A reasoning block goes back only to the provider that produced it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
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

// How the two providers read a whole answer differently.
struct ResponsesAnswerRules {
    core::ResponsesReasoningProvider reasoning_provider = core::ResponsesReasoningProvider::Copilot;
    std::string_view default_model;      // when "model" is not a text
    std::string_view no_output_message;  // the error when "output" is not an array
    bool custom_tool_calls = false;      // "custom_tool_call" items become tool calls (input under "patch")
    bool cached_tokens = false;          // usage reads "input_tokens_details"."cached_tokens"
};

// Text parts, reasoning items and (custom) function calls in output order; the stop reason (tool use, else
// "incomplete_details"."reason", else end of turn) and the usage. rate_limits is left absent.
Result<ProviderResponse, ProviderError> parse_responses_answer(const nlohmann::json& answer,
                                                               const ProviderId& provider,
                                                               const ResponsesAnswerRules& rules);

}  // namespace ostrel::api
