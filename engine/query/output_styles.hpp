// The output style of one turn: a user's message can switch to a built-in persona style for that turn by
// naming it ("rocky", "caveman", or "normal" for the default); otherwise the configured style holds. The
// styles themselves are engine/core's (output_styles.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/prompt_types.hpp"
#include "engine/core/types.hpp"
#include "engine/query/query.hpp"

namespace ostrel::query {

// The style named by the persona keyword that occurs last in the text ("normal" names "default"); nothing
// when none occurs.
std::optional<std::string> inline_persona_style(std::string_view text);

// The configured style and prompt, unless the last user message names a persona: "default" then gives the
// default style without a prompt, another name the default style with that built-in style's prompt.
std::pair<core::OutputStyle, std::optional<std::string>> effective_output_style_for_turn(
    const QueryConfig& config, const std::vector<core::Message>& history);

}  // namespace ostrel::query
