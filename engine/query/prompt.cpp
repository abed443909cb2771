#include "engine/query/prompt.hpp"

#include <fmt/format.h>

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

std::string managed_agent_system_prompt(const core::ManagedAgentConfig& m) {
    const std::string isolation = m.executor_isolation ? "Each executor runs in an isolated git worktree."
                                                       : "Executors share the working directory.";
    const std::string budget =
        m.total_budget_usd
            ? fmt::format("Total session budget: ${:.2f}. Monitor your spend carefully.", *m.total_budget_usd)
            : std::string("No hard budget cap set. Be cost-conscious.");
    return fmt::format(
        "\n## Managed Agent Mode\n"
        "\n"
        "You are the MANAGER in a manager-executor architecture.\n"
        "\n"
        "### Your Role\n"
        "- You are the **planning and reasoning layer**. You coordinate work but do NOT execute tasks "
        "directly "
        "yourself using file/bash tools.\n"
        "- Delegate all implementation work to executor agents using the **Agent tool**.\n"
        "- Each executor uses model `{0}` and has up to {1} turns.\n"
        "- You may run up to {2} executors in parallel by setting `run_in_background: true` on the Agent "
        "tool "
        "call.\n"
        "\n"
        "### Workflow\n"
        "1. Analyze the user's request and break it into well-scoped sub-tasks.\n"
        "2. Spawn an executor agent for each sub-task using the Agent tool.\n"
        "3. Review executor results. If a result is insufficient, spawn a follow-up executor with clarified "
        "instructions.\n"
        "4. Synthesize all results into a coherent response.\n"
        "\n"
        "### Writing Good Executor Prompts\n"
        "- Prompts must be **fully self-contained** — executors cannot see your conversation history.\n"
        "- Include all relevant context: file paths, constraints, what has already been done.\n"
        "- Be specific about the expected output format.\n"
        "- Prefer fewer, larger tasks over many tiny ones to save cost.\n"
        "\n"
        "### Executor Configuration\n"
        "- Model: `{0}`\n"
        "- Max turns per executor: {1}\n"
        "- Max concurrent: {2}\n"
        "- {3}\n"
        "\n"
        "### Budget\n"
        "- {4}\n"
        "- Prefer batching work into fewer, well-scoped executors over spawning many small ones.\n",
        m.executor_model, m.executor_max_turns, m.max_concurrent_executors, isolation, budget);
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
