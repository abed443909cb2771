/*
 * Matches by substring, so prefixed or suffixed ids qualify too; the limits satisfy 400000 -
 * 128000 = 272000.
 */
#include "engine/core/codex_oauth.hpp"

namespace ostrel::core {

std::optional<CodexLimits> codex_limit_override(std::string_view model_id) {
    if (model_id.find("gpt-5.5") == std::string_view::npos)
        return std::nullopt;
    return CodexLimits{400000, 272000, 128000};
}

}  // namespace ostrel::core
