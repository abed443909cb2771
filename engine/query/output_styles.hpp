// The built-in output styles a user's message can switch to for one turn by naming a persona ("rocky",
// "caveman", or "normal" for the default), and the turn's style that follows from the configuration and the
// last user message. User-defined style files are the configuration's business and are not looked at here.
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

struct OutputStyleDef {
    std::string name;
    std::string label;
    std::string description;
    std::string prompt;  // blank: no output-style section
};

// default, concise, explanatory, learning, caveman, rocky.
const std::vector<OutputStyleDef>& builtin_styles();
const OutputStyleDef* find_style(const std::vector<OutputStyleDef>& styles, std::string_view name);

// The style named by the persona keyword that occurs last in the text ("normal" names "default"); nothing
// when none occurs.
std::optional<std::string> inline_persona_style(std::string_view text);

// The configured style and prompt, unless the last user message names a persona: "default" then gives the
// default style without a prompt, another name the default style with that built-in style's prompt.
std::pair<core::OutputStyle, std::optional<std::string>> effective_output_style_for_turn(
    const QueryConfig& config, const std::vector<core::Message>& history);

}  // namespace ostrel::query
