#include "engine/core/system_prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/markup.hpp"

namespace ostrel::core::system_prompt {

namespace {

namespace utf8 = tolm::base::utf8;

constexpr std::size_t kSkillDescriptionChars = 250;
constexpr std::size_t kSkillListingBytes = 12000;

bool declares(const std::optional<std::vector<std::string>>& declared, std::string_view tool) {
    return declared && std::find(declared->begin(), declared->end(), tool) != declared->end();
}

// The operating system's name and version, as `uname -s -r` prints it; asked once, it does not change while
// the program runs.
const std::string& os_version() {
    static const std::string version = [] {
        tolm::base::ProcessOptions options;
        options.search_path = tolm::base::search_path_from_env();
        auto out = tolm::base::run("uname", {"-s", "-r"}, options);
        if (!out || !utf8::is_valid(out->stdout_bytes))
            return std::string("linux");
        return std::string(utf8::trim(out->stdout_bytes));
    }();
    return version;
}

std::string local_date_and_zone(std::string& zone) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    const char* tz = std::getenv("TZ");
    if (tz && *tz) {
        zone = tz;
    } else {
        char offset[8];
        std::strftime(offset, sizeof offset, "%z", &local);  // +hhmm
        const std::string o(offset);
        zone = o.size() == 5 ? "UTC" + o.substr(0, 3) + ":" + o.substr(3) : "UTC" + o;
    }
    return date;
}

std::string environment_block(const SystemPromptOptions& o) {
    std::vector<std::string> lines{"\n<environment_context>"};
    if (o.working_directory)
        lines.push_back(fmt::format("  <cwd>{}</cwd>", *o.working_directory));
    lines.push_back(fmt::format("  <shell>{}</shell>", shell_name()));
    lines.push_back(fmt::format("  <platform>linux ({})</platform>", os_version()));
    std::string zone;
    const std::string date = local_date_and_zone(zone);
    lines.push_back(fmt::format("  <current_date>{}</current_date>", date));
    lines.push_back(fmt::format("  <timezone>{}</timezone>", zone));
    std::error_code ec;
    const bool git = o.working_directory &&
                     std::filesystem::exists(std::filesystem::path(*o.working_directory) / ".git", ec);
    lines.push_back(fmt::format("  <git_repo>{}</git_repo>", git ? "true" : "false"));
    if (const std::string roots = fmt::format("{}", fmt::join(o.workspace_roots, ", ")); !roots.empty())
        lines.push_back(fmt::format("  <workspace_roots>{}</workspace_roots>", roots));
    if (o.permission_mode)
        lines.push_back(
            fmt::format("  <permission_mode>{}</permission_mode>", to_string(*o.permission_mode)));
    lines.push_back("</environment_context>");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

std::string shell_name() {
    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell || !utf8::is_valid(shell))
        return "unknown";
    const std::string_view s(shell);
    for (std::string_view name : {"zsh", "bash", "fish"})
        if (s.find(name) != std::string_view::npos)
            return std::string(name);
    return std::string(s);
}

std::string_view output_style_text(OutputStyle style) {
    switch (style) {
        case OutputStyle::Default:
            return "";
        case OutputStyle::Explanatory:
            return "When explaining code or concepts, be thorough and educational. Include reasoning, "
                   "alternatives considered, and potential pitfalls. Err on the side of over-explaining.";
        case OutputStyle::Learning:
            return "This user is learning. Explain concepts as you implement them. Point out patterns, best "
                   "practices, and why you made each decision. Use analogies when helpful.";
        case OutputStyle::Concise:
            return "Be maximally concise. Skip preamble, summaries, and filler. Lead with the answer. One "
                   "sentence is better than three.";
        case OutputStyle::Formal:
            return "Maintain a formal, professional tone. Use precise technical language.";
        case OutputStyle::Casual:
            return "Use a casual, conversational tone.";
    }
    return "";
}

std::string_view permission_mode_paragraph(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::Default:
            return "Current permission mode: `default`. Reading files inside the workspace is allowed; "
                   "edits, "
                   "writes, shell commands and network access ask the user first unless a saved approval "
                   "covers them (in non-interactive runs, where no one can answer, they are denied).";
        case PermissionMode::AcceptEdits:
            return "Current permission mode: `acceptEdits`. Edits and writes (Edit, Write, NotebookEdit, "
                   "BatchEdit, ApplyPatch) to files inside the workspace are approved automatically; targets "
                   "outside the workspace, shell commands and network access still ask unless a saved "
                   "approval "
                   "covers them.";
        case PermissionMode::BypassPermissions:
            return "Current permission mode: `bypassPermissions`. Tool calls run without approval prompts, "
                   "so "
                   "exercise the caution the user has delegated to you, except calls covered by a deny rule "
                   "(`disallowed_tools`), which are refused in every mode.";
        case PermissionMode::Plan:
            return "Current permission mode: `plan`. Read-only: investigate and propose a plan; tools that "
                   "write, execute commands or reach the network are denied.";
    }
    return "";
}

std::string escape_skill_text(std::string_view text) {
    return escape_markup(text);
}

std::optional<std::string> render_instruction_files(const std::vector<InstructionFile>& files) {
    if (files.empty())
        return std::nullopt;
    std::vector<std::string> pieces;
    for (const auto& f : files)
        pieces.push_back(fmt::format("Instructions from: {}\n{}", f.path, f.content));
    return fmt::format(
        "\n## Instruction files\n\nThe user's standing instructions, from AGENTS.md / OSTREL.md files: the "
        "global file first, then from the repository root down to the working directory. Follow them. When "
        "two "
        "conflict, the later (more specific) file wins; instructions the user gives in the conversation win "
        "over all of them.\n\n{}",
        fmt::join(pieces, "\n\n"));
}

std::optional<std::string> render_available_skills(
    const std::vector<SkillListing>& skills, const std::optional<std::vector<std::string>>& declared_tools) {
    if (skills.empty() || (declared_tools && !declares(declared_tools, "Skill")))
        return std::nullopt;
    std::string listing;
    std::vector<std::string> overflow;
    for (const auto& skill : skills) {
        std::string name = escape_skill_text(skill.name);
        if (!overflow.empty()) {
            overflow.push_back(std::move(name));
            continue;
        }
        std::string_view first = skill.description;
        first = first.substr(0, first.find('\n'));
        if (!first.empty() && first.back() == '\r')
            first.remove_suffix(1);
        first = utf8::trim(first);
        std::string line;
        if (first.empty()) {
            line = fmt::format("- {}\n", name);
        } else {
            std::string description(utf8::truncate(first, kSkillDescriptionChars));
            if (description.size() < first.size())
                description += "...";
            line = fmt::format("- {}: {}\n", name, escape_skill_text(description));
        }
        if (listing.size() + line.size() <= kSkillListingBytes)
            listing += line;
        else
            overflow.push_back(std::move(name));
    }
    if (!overflow.empty())
        listing += fmt::format("- Also available (descriptions omitted for length): {}\n",
                               fmt::join(overflow, ", "));
    return "\n## Skills\n\nSkills are packaged instructions for specific tasks. When a task matches a "
           "skill's "
           "description, load it with the Skill tool (skill=\"<name>\") before starting and follow the "
           "instructions it returns. A skill the user already ran as a slash command does not need to be "
           "loaded "
           "again.\n\n<available_skills>\n" +
           listing + "</available_skills>";
}

std::string build_system_prompt(const SystemPromptOptions& o) {
    if (o.replace_with_custom && o.custom_system_prompt)
        return *o.custom_system_prompt + "\n" + std::string(kDynamicBoundary);

    std::vector<std::string> items{std::string(kIdentityLine)};
    if (o.custom_system_prompt)
        items.push_back(
            fmt::format("\n<custom_instructions>\n{}\n</custom_instructions>", *o.custom_system_prompt));
    if (auto files = render_instruction_files(o.instruction_files))
        items.push_back(std::move(*files));
    if (auto skills = render_available_skills(o.skills, o.declared_tools))
        items.push_back(std::move(*skills));
    for (auto& item : items)
        while (!item.empty() && item.back() == '\n')
            item.pop_back();
    items.emplace_back(kDynamicBoundary);

    if (!o.skip_environment)
        items.push_back(environment_block(o));
    if (o.sandbox_section)
        items.push_back("\n" + *o.sandbox_section);
    if (o.permission_mode)
        items.push_back("\n" + std::string(permission_mode_paragraph(*o.permission_mode)));
    if (o.extra_prompt && !utf8::trim(*o.extra_prompt).empty())
        items.push_back(*o.extra_prompt);
    if (o.output_style_prompt && !utf8::trim(*o.output_style_prompt).empty())
        items.push_back("\n## Output Style\n" + *o.output_style_prompt);
    else if (o.output_style != OutputStyle::Default)
        items.push_back("\n## Output Style\n" + std::string(output_style_text(o.output_style)));
    if (!o.memory.empty())
        items.push_back("\n<memory>\n" + o.memory + "\n</memory>");
    if (o.further_section)
        items.push_back(*o.further_section);
    if (o.append_system_prompt)
        items.push_back("\n" + *o.append_system_prompt);
    return fmt::format("{}", fmt::join(items, "\n"));
}

std::pair<std::string, std::string> split_at_dynamic_boundary(std::string_view prompt) {
    const auto at = prompt.find(kDynamicBoundary);
    if (at == std::string_view::npos)
        return {std::string(prompt), std::string()};
    return {std::string(utf8::trim_end(prompt.substr(0, at))),
            std::string(utf8::trim_start(prompt.substr(at + kDynamicBoundary.size())))};
}

}  // namespace ostrel::core::system_prompt
