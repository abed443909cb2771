// Thinking setting and output effort word by Anthropic model generation: 4.6 and later take adaptive
// (summarised) thinking and an effort word; earlier generations, and ids that name no generation, take a
// fixed thinking budget when thinking is wanted (below the request's output limit) and no effort word. Also
// whether a model takes thinking at all: not when the catalogue lists it without; otherwise until its service
// refuses it, and from then on it is sent none for the rest of the process, in one table shared by every
// caller (the conversation loop and the AI service test), as the output limit a service named is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/anthropic_wire.hpp"
#include "engine/core/prompt_types.hpp"

namespace ostrel::api::effort_support {

// (major, minor), compared lexicographically.
struct ModelGeneration {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    auto operator<=>(const ModelGeneration&) const = default;
};

struct AnthropicReasoning {
    std::optional<anthropic::ThinkingConfig> thinking;
    std::optional<std::string> effort;  // "low", "medium", "high", "xhigh" or "max"
    bool operator==(const AnthropicReasoning&) const = default;
};

// The generation named in a model id ("claude-opus-4-6" is 4.6, "claude-3-7-sonnet" 3.7,
// "claude-sonnet-4-20250514" 4.0); nothing when the id names none or its major number does not fit 32 bits.
std::optional<ModelGeneration> model_generation(std::string_view model_id);

AnthropicReasoning anthropic_reasoning(std::string_view model_id, std::optional<core::EffortLevel> effort,
                                       bool thinking_wanted, std::uint32_t budget_tokens);

// Whether an effort asks for thinking, and its budget: none, low and no effort ask for none; minimal 1024,
// medium 5000, high 10000, xhigh 16000, max and ultracode 20000 tokens.
struct ThinkingSwitch {
    bool on = false;
    std::uint32_t budget = 0;
    bool operator==(const ThinkingSwitch&) const = default;
};
ThinkingSwitch thinking_switch(std::optional<core::EffortLevel> effort);

// The least thinking budget the Messages protocol takes.
inline constexpr std::uint32_t kMinThinkingBudget = 1024;

// The thinking of a Messages request that asks for at most `max_tokens` output tokens, thinking included,
// which the protocol takes only with a budget below that limit: the wanted budget where it is below it; else
// half the limit, so that the answer keeps the other half; no thinking where that half is below the least
// budget. A model whose output limit is small (4096) still thinks, and answers.
ThinkingSwitch within_output_limit(ThinkingSwitch wanted, std::uint32_t max_tokens);

// Whether `model` may be sent thinking: not when the catalogue lists it without reasoning, nor once a service
// refused thinking for it in this process.
bool takes_thinking(std::optional<bool> catalogue_reasoning, std::string_view model);
// Keeps that `model` takes no thinking.
void remember_thinking_refused(std::string_view model);

// What a request to `model` (as the user wrote it) asking for `max_tokens` output tokens carries:
// anthropic_reasoning of its lower-cased id with the wanted thinking within that limit, without the
// thinking when the model takes none (takes_thinking).
AnthropicReasoning request_reasoning(std::string_view model, std::optional<core::EffortLevel> effort,
                                     ThinkingSwitch wanted, std::optional<bool> catalogue_reasoning,
                                     std::uint32_t max_tokens);

}  // namespace ostrel::api::effort_support
