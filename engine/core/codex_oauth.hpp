// Fixed token limits of the Codex models whose catalogue entries understate them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::core {

struct CodexLimits {
    std::uint32_t context_window = 0;
    std::uint32_t input_budget = 0;  // the context window less the output limit
    std::uint32_t output_limit = 0;
    bool operator==(const CodexLimits&) const = default;
};

// 400000 / 272000 / 128000 for a model id that contains "gpt-5.5" (case-sensitive); nothing otherwise.
std::optional<CodexLimits> codex_limit_override(std::string_view model_id);

}  // namespace ostrel::core
