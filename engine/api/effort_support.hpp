// Thinking setting and output effort word by Anthropic model generation: 4.6 and later take adaptive
// (summarised) thinking and an effort word; earlier generations, and ids that name no generation, take a
// fixed thinking budget when thinking is wanted and no effort word.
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

}  // namespace ostrel::api::effort_support
