/*
 * Turns one run's settings into the texts that instruct the model. The main path copies the
 * prompt-related settings into an options object, hands that to the assembler, and cuts the
 * resulting text into a stable and a dynamic block, which can later be joined again into one plain
 * string. The memory text enters earlier: it is computed from the engine configuration while the
 * QueryConfig is built, and from then on travels as an ordinary field. The manager and ultracode
 * instructions are separate strings that the main path does not add by itself. Nothing here keeps
 * state between calls except the ultracode text, which is built once.
 */
#include "engine/query/prompt.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "engine/core/memdir.hpp"

namespace ostrel::query {

// The one place where run settings reach the assembler: a new prompt setting has no effect until
// it is copied here as well. Several fields change name on the way, for instance
// additional_directories becomes workspace_roots and sandbox_state becomes sandbox_section.
// managed_agents and effort are not passed on, so the assembled text cannot depend on them through
// these options.
core::system_prompt::SystemPromptOptions prompt_options(const QueryConfig& turn) {
    core::system_prompt::SystemPromptOptions o;
    o.workspace_roots = turn.additional_directories;
    o.memory = turn.memory_section;
    o.skills = turn.skills;
    o.instruction_files = turn.instruction_files;
    o.output_style_prompt = turn.output_style_prompt;
    o.working_directory = turn.working_directory;
    o.extra_prompt = turn.prompt_extra;
    o.custom_system_prompt = turn.custom_system_prompt;
    o.append_system_prompt = turn.append_system_prompt;
    o.declared_tools = turn.declared_tools;
    o.sandbox_section = turn.sandbox_state;
    o.permission_mode = turn.permission_mode;
    o.output_style = turn.output_style;
    return o;
}

std::vector<api::anthropic::SystemBlock> build_system_prompt(
    const QueryConfig& turn, const core::system_prompt::PromptAssembler& assemble) {
    // The assembler runs once per call, and both parts come from that same text. They are locals
    // of this function, which is why the loop below may move their strings out.
    auto [stable, dynamic] = core::system_prompt::split_at_dynamic_boundary(assemble(prompt_options(turn)));
    std::vector<api::anthropic::SystemBlock> blocks;
    // Iterating over pointers lets each string be moved rather than copied. The order of the list
    // is the order of the blocks, so the stable part must stay first. With a stable part and an
    // empty dynamic one the result is a single block; with both empty it is an empty vector, which
    // callers have to accept.
    for (auto* part : {&stable, &dynamic})
        if (!part->empty())
            blocks.push_back(api::anthropic::SystemBlock{"text", std::move(*part), std::nullopt});
    return blocks;
}

std::string memory_content_for_config(const core::Config& config) {
    // Both conditions must hold before the directory is dereferenced in the return below;
    // project_dir is optional, and reading it when unset would be undefined behaviour. The empty
    // text returned otherwise ends up in memory_section and from there in the prompt options.
    if (!core::memdir::is_auto_memory_enabled(config.auto_memory_enabled) || !config.project_dir)
        return {};
    return core::memdir::build_memory_prompt_content(core::memdir::memory_store_dir(*config.project_dir));
}

// Fills a fixed template with the executor limits. The isolation and budget sentences are chosen
// first, so that the template itself needs no branches.
std::string managed_agent_system_prompt(const core::ManagedAgentConfig& m) {
    const std::string isolation = m.executor_isolation ? "Each executor runs in an isolated git worktree."
                                                       : "Executors share the working directory.";
    // Tests whether a budget is present, not whether it is above zero: a budget of 0 still prints
    // "$0.00". Two decimals are forced, so 12.5 reads "$12.50".
    const std::string budget =
        m.total_budget_usd
            ? fmt::format("Total session budget: ${:.2f}. Monitor your spend carefully.", *m.total_budget_usd)
            : std::string("No hard budget cap set. Be cost-conscious.");
    // Arguments are addressed by number because the model, the turn limit and the parallel limit
    // each appear twice. Keep every placeholder numbered, since fmt rejects a mix of {} and {0},
    // and write a literal brace in this text as a doubled one.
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
        // The separator depends on the text gathered so far, not on the block's index, so empty
        // blocks at the front add no blank lines. "A" and "B" give "A\n\nB", whereas an empty
        // block between them would give four line breaks; build_system_prompt avoids that by
        // dropping empty parts.
        if (!out.empty())
            out += "\n\n";
        out += b.text;
    }
    return out;
}

// The returned reference stays valid until program exit, so callers need not copy the text.
const std::string& ultracode_system_prompt_addendum() {
    // Initialised on the first call, which the language makes thread-safe. The first piece is
    // wrapped in std::string because two literals cannot be added with +. Everything in the raw
    // literal is sent verbatim, including line breaks and any indentation, and it does not pass
    // through fmt, so braces need no doubling there.
    static const std::string text =
        std::string(
            "\n## Ultracode Mode\nYou are operating at **ultracode** effort for this turn: use the model's "
            "maximum reasoning and follow the operating procedure below.\n\n") +
        R"PROCEDURE(# Ultracode

You are operating in **ultracode** mode: a disciplined, supervised workflow for
serious coding work. Plan the work, split it into packets, delegate packets when
that genuinely helps, integrate the results in this parent session, and verify
them. Use the smallest workflow that can prove the result; do not manufacture
ceremony for small tasks.

## Contract

- Ultracode is an Ostrel operating procedure, not a separate runtime. System,
  developer and user rules win over it.
- Do NOT commit, push, publish, deploy or delete anything unless asked.
- Ask one clear approval question before any destructive or irreversible action
  (mass rename or delete, force-push, migrations, production data, credentials,
  secrets or billing, broad codemods, large agent fan-out). Until approved,
  continue only with safe read-only or draft work.
- Never delegate to avoid understanding the integration path. The parent session
  owns integration, verification and the final answer.

## 1. Classify the task

State briefly:
- **type**: research | code change | bug fix | migration | audit | docs | design | QA | release
- **risk**: low | medium | high
- **blast radius**: single file | module | repo-wide | external system
- **verification**: none | command | tests | build | manual checklist
- **delegation**: useful | not useful

Then pick one mode.

## 2. Pick a mode

### Direct
Small, clear, tightly coupled tasks. Just do it, run the narrowest useful check,
and write no artifacts.

### Workflow
Multi-phase or risky work where delegation does not help. Write a concrete plan:
goal, success criteria, constraints, risk, packets and verification. Run the
packets as isolated passes in this session. Keep scratch notes under
`.workflow/ultracode/<slug>/` only when they reduce risk.

### Delegated (default for non-trivial ultracode work)
Bounded, non-overlapping, independent packets go to subagents. Keep the blocking
critical path in the parent.

## 3. Delegated mode -- ostrel native primitives

- `Agent`: one bounded packet. Use `isolation: "worktree"` for write-heavy
  packets and `run_in_background: true` to fan out.
- `TeamCreate` / `TeamDelete`: a named swarm with restricted tool lists and
  aggregated output.
- `TaskCreate`, `TaskGet`, `TaskUpdate`, `TaskList`, `TaskStop`: background work
  items.

Rules:
- Plan first and split before spawning anything.
- Default to **2-4** subagents; do not go beyond **~5** in total without the
  user's approval.
- At most one broad implementation wave and one review wave unless approved.
- Prefer delegation for read-heavy work (search, audit, survey).
- Write-capable agents only with disjoint file ownership. Tell each one:
  "You are not alone in the codebase. Do not
  revert edits made by others; adapt to nearby changes." Give each a concrete
  objective, explicit ownership and the shape of the expected output.
- Wait on an agent only when its result blocks the next step.
- When agents are unavailable, fall back to Workflow mode and say why.

## 4. Integrate (parent-owned)

Read each result. Check claimed edits against the files. Resolve disagreements
with source, tests or docs. Reject outputs without evidence. Never paste raw
agent logs as the final answer.

## 5. Verify (scaled by risk)

- **low**: inspect the diff and run a targeted test.
- **medium**: targeted tests, typecheck or lint, and the affected build.
- **high**: full tests where practical, build, smoke test, and an independent
  review pass.

Mark each check pass | fail | skipped (with the reason). Finish with the outcome,
the key files changed, the verification run and the remaining risk.

## Composing with /goal (multi-turn)

Ultracode works with the continuation and goal mode (`/goal <objective>`): the
goal loop keeps working across turns while ultracode governs how each turn plans,
delegates, integrates and verifies. Ultracode itself is scoped to the current
turn.

## Your task

The task is the user's latest message in this conversation.)PROCEDURE";
    return text;
}

}  // namespace ostrel::query
