// The engine's system prompt of one model turn, assembled from the run's inputs: a part that stays the same
// from turn to turn (identity, the fixed guidance sections filtered by the declared tools, custom
// instructions, instruction files, skills) and, after the marker "__SYSTEM_PROMPT_DYNAMIC_BOUNDARY__", a
// part that changes (environment, sandbox state, permission mode, extra text, output style, memory, appended
// text). The marker lets a caller cut the text again so that the first part can be cached by the model
// service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/prompt_types.hpp"

namespace ostrel::core::system_prompt {

inline constexpr std::string_view kDynamicBoundary = "__SYSTEM_PROMPT_DYNAMIC_BOUNDARY__";
inline constexpr std::string_view kIdentityLine =
    "You are Ostrel, a coding agent that runs in the user's terminal. You help by reading files, running "
    "commands, editing code, and writing new files.";

// A skill offered in the prompt; only the first line of its description is shown.
struct SkillListing {
    std::string name;
    std::string description;
    bool operator==(const SkillListing&) const = default;
};

// One of the user's standing instruction files.
struct InstructionFile {
    std::string path;
    std::string content;
    bool operator==(const InstructionFile&) const = default;
};

struct SystemPromptOptions {
    std::vector<std::string> workspace_roots;
    std::string memory;  // empty: no memory block
    std::vector<SkillListing> skills;
    std::vector<InstructionFile> instruction_files;
    std::optional<std::string> output_style_prompt;  // wins over output_style unless blank
    std::optional<std::string> working_directory;
    std::optional<std::string> extra_prompt;
    std::optional<std::string> custom_system_prompt;
    std::optional<std::string> append_system_prompt;
    std::optional<std::string> further_section;
    std::optional<std::vector<std::string>> declared_tools;  // absent: no filtering by tool
    std::optional<std::string> sandbox_section;
    std::optional<PermissionMode> permission_mode;
    OutputStyle output_style = OutputStyle::Default;
    bool replace_with_custom = false;
    bool skip_environment = false;
    bool operator==(const SystemPromptOptions&) const = default;
};

// The whole prompt, the marker between its two parts. Never fails; reads SHELL and TZ, the operating system's
// name and version (asked once per process) and whether the working directory holds ".git".
std::string build_system_prompt(const SystemPromptOptions& options);
// Something that assembles the prompt text from the options (build_system_prompt, or a stand-in in tests).
using PromptAssembler = std::function<std::string(const SystemPromptOptions&)>;

// (text before the first marker, trailing white space removed; text after it, leading white space removed);
// without a marker (the whole text, "").
std::pair<std::string, std::string> split_at_dynamic_boundary(std::string_view prompt);

// "&" then "<" then ">" as entities.
std::string escape_skill_text(std::string_view text);
std::optional<std::string> render_instruction_files(const std::vector<InstructionFile>& files);
// Nothing without listings, or when the declared tools leave out "Skill"; descriptions cut to their first
// line and 250 characters, the listing to 12000 bytes (the rest by name only).
std::optional<std::string> render_available_skills(
    const std::vector<SkillListing>& skills, const std::optional<std::vector<std::string>>& declared_tools);
// The built-in sentence of a style (empty for Default).
std::string_view output_style_text(OutputStyle style);
std::string_view permission_mode_paragraph(PermissionMode mode);
// "zsh", "bash" or "fish" when SHELL names one, else its value; "unknown" when unset, empty or not UTF-8.
std::string shell_name();

}  // namespace ostrel::core::system_prompt
