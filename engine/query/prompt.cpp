#include "engine/query/prompt.hpp"

#include "base/utf8.hpp"

namespace ostrel::query {

namespace {

void add_part(std::string& out, std::string_view part) {
    if (part.empty())
        return;
    if (!out.empty())
        out += "\n";
    out += part;
}

}  // namespace

std::vector<api::anthropic::SystemBlock> build_system_prompt(const QueryConfig& turn) {
    std::string stable(kIdentityLine);
    if (turn.custom_system_prompt)
        add_part(stable,
                 "\n<custom_instructions>\n" + *turn.custom_system_prompt + "\n</custom_instructions>");
    for (const auto& file : turn.instruction_files)
        add_part(stable, "\n## " + file.path + "\n" + file.content);
    for (const auto& skill : turn.skills)
        add_part(stable, "- " + skill.name + ": " + skill.description);

    std::string dynamic;
    if (turn.working_directory)
        add_part(dynamic, "Working directory: " + *turn.working_directory);
    if (turn.sandbox_state)
        add_part(dynamic, *turn.sandbox_state);
    if (turn.prompt_extra && !tolm::base::utf8::trim(*turn.prompt_extra).empty())
        add_part(dynamic, *turn.prompt_extra);
    if (turn.output_style_prompt && !tolm::base::utf8::trim(*turn.output_style_prompt).empty())
        add_part(dynamic, "\n## Output Style\n" + *turn.output_style_prompt);
    if (!turn.memory_section.empty())
        add_part(dynamic, "\n<memory>\n" + turn.memory_section + "\n</memory>");
    if (turn.append_system_prompt)
        add_part(dynamic, *turn.append_system_prompt);

    std::vector<api::anthropic::SystemBlock> blocks;
    for (auto* part : {&stable, &dynamic}) {
        const std::string_view trimmed = tolm::base::utf8::trim(*part);
        if (!trimmed.empty())
            blocks.push_back(api::anthropic::SystemBlock{"text", std::string(trimmed), std::nullopt});
    }
    return blocks;
}

std::string system_prompt_text(const std::vector<api::anthropic::SystemBlock>& blocks) {
    std::string out;
    for (const auto& b : blocks) {
        if (!out.empty())
            out += "\n\n";
        out += b.text;
    }
    return out;
}

}  // namespace ostrel::query
