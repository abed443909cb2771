// Output styles: named prompt texts that change how the agent writes (tone, length, persona) and that the
// system prompt carries in its "## Output Style" section. Six are built in; users add their own as ".json"
// or ".md" files in the "output-styles" directory of the engine home. Built-in styles come first, so a user
// file can never replace one of them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/prompt_types.hpp"

namespace ostrel::core::output_styles {

struct OutputStyleDef {
    std::string name;  // compared exactly
    std::string label;
    std::string description;
    std::string prompt;  // blank: no output-style section
    bool operator==(const OutputStyleDef&) const = default;
};

// default, concise, explanatory, learning, caveman, rocky.
const std::vector<OutputStyleDef>& builtin_styles();

// The styles of the ".json" and ".md" files of `dir`, sorted by name (stable). Never fails: a missing
// directory gives nothing, a file that cannot be read, is not UTF-8 or does not parse is skipped.
std::vector<OutputStyleDef> load_output_styles_dir(const std::filesystem::path& dir);

// builtin_styles, then load_output_styles_dir of `base_dir`/"output-styles".
std::vector<OutputStyleDef> all_styles(const std::filesystem::path& base_dir);

// The first style named exactly `name`, or nothing.
const OutputStyleDef* find_style(const std::vector<OutputStyleDef>& styles, std::string_view name);

// The catalogue the configuration resolves its "output_style" through (all_styles of the engine home).
const OutputStyleCatalog& style_catalog();

}  // namespace ostrel::core::output_styles
