/*
 * Holds the built-in skills as compile-time text and fills a chosen template with the user's
 * arguments. The raw-string templates and the alias arrays come first, because the table of
 * records further down views them and owns no text itself. A record from the span that all()
 * returns goes to expand_prompt with the arguments; expand_prompt copies the template and
 * substitutes its placeholders through replace_every. The data is constant with static storage, so
 * views into it stay valid for the whole run.
 */
#include "engine/core/bundled_skills.hpp"

#include <array>

namespace ostrel::core::bundled_skills {

namespace {

// The suffix placeholder closes the text without a full stop: with the arguments "only the parser"
// the last line ends "left as it was: only the parser", and without arguments it ends after "was".
// A raw string stops at the first closing parenthesis followed by a double quote, so that pair
// cannot appear inside a template.
constexpr std::string_view kSimplify = R"(# Simplify: Code Review and Cleanup

Review the code changed in this session for reuse, quality and efficiency, then fix what you find.

## 1. Find the changes

Run `git diff` (or `git diff HEAD` when changes are staged) to see what changed. When there is no git
change, review the files you edited earlier in this conversation.

## 2. Launch three review agents in parallel

Use the Agent tool to launch all three agents in one message. Give each the full diff.

- **Code reuse**: look for new code that duplicates existing helpers or utilities of the codebase, and
  for hand-written logic that an existing function already provides.
- **Code quality**: look for redundant state, parameter sprawl, copy-and-paste with small variations,
  leaky abstractions, stringly-typed code where a type exists, and needless comments that restate the
  code.
- **Efficiency**: look for unnecessary work or repeated computation, missed concurrency, work on hot
  paths that could move, memory that grows without bound, and overly broad operations (reading whole
  files or lists when a part would do).

## 3. Fix the findings

Wait for all three agents. Fix each finding directly. When a finding is a false positive, note it and
move on. Finish with a short summary of what was fixed and what was left as it was$ARGUMENTS_SUFFIX)";

// The suffix follows the approval rule directly, so arguments read as a continuation of that last
// sentence. Without arguments the sentence simply ends there.
constexpr std::string_view kRemember = R"(# Memory Review

Review the auto-memory entries and propose where each belongs.

1. Read AGENTS.md and AGENTS.local.md in the project root (either may be missing).
2. Classify each auto-memory entry:
   - **AGENTS.md**: project conventions every contributor should follow.
   - **AGENTS.local.md**: personal instructions for this user only.
   - **Stay in auto-memory**: working notes that are useful but not instructions.
3. Find duplicates (an entry already covered by one of the files), outdated entries and conflicts
   between entries and the files.
4. Present a report grouped under these headings: Promotions, Cleanup, Ambiguous, No action needed.

Do not change any file before the user approves the proposals$ARGUMENTS_SUFFIX)";

// Takes the plain placeholder after a colon of its own. With no arguments the colon stays and
// nothing follows it, which is where the suffix form used by other templates differs.
constexpr std::string_view kDebug = R"(# Debug Skill

Help diagnose the issue the user describes: $ARGUMENTS

## Approach

1. **Reproduce**: find the smallest way to trigger the problem.
2. **Locate**: narrow down where it happens (logs, stack traces, bisecting the input).
3. **Hypothesize**: list 2–3 likely causes, most likely first.
4. **Test**: check each hypothesis with a targeted experiment.
5. **Fix**: change the root cause, not the symptom.
6. **Verify**: confirm the fix and that nothing else broke.

## Settings

Debug logging and other behaviour are configured in the settings files:
- user: ~/.ostrel/settings.json
- project: .ostrel/settings.json
- local: .ostrel/settings.local.json)";

// The suffix sits in the middle of a sentence: "the build fails" gives "The user is stuck: the
// build fails. Help them get unstuck:", and no arguments give "The user is stuck. Help them get
// unstuck:". The plain placeholder would leave no separator before the arguments.
constexpr std::string_view kStuck = R"(The user is stuck$ARGUMENTS_SUFFIX. Help them get unstuck:

1. Clarify what they are trying to achieve.
2. Find out why they are stuck: missing information, an error, or unclear next steps.
3. Suggest 2–3 concrete next steps, ordered by likelihood of success.
4. For a technical blocker, give debugging steps or a workaround.
5. Ask clarifying questions when the goal is still unclear.

Be direct and actionable.)";

// The "PR: <url>" line is a small contract inside the prompt: phase 2 tells each agent to end with
// it and then tells the coordinator to parse it. Change both mentions together.
constexpr std::string_view kBatch = R"(# Batch: Parallel Work Orchestration

User instruction: $ARGUMENTS

## Phase 1: plan (in plan mode)

1. Research the codebase with subagents to understand the scope of the change.
2. Split the work into 5–30 independent units that can each be done and reviewed on their own.
3. Write an end-to-end test recipe that shows each unit works.
4. Write the plan: the units, the files each touches, the test recipe. Wait for the user's approval.

## Phase 2: execute (after approval)

1. Launch one background agent per unit with the Agent tool, all in one message, each with
   `isolation: "worktree"` and `run_in_background: true`. Each agent implements its unit, runs the test
   recipe, opens a PR and ends its answer with a line `PR: <url>`.
2. As results arrive, parse each `PR: <url>` line and keep a status table (unit, status, PR).
3. When every agent is done, print the final table and a short summary of what failed and why.)";

// The arguments land in the heading, so they name the thing to be checked for all the steps that
// follow.
constexpr std::string_view kVerify = R"(# Verify: $ARGUMENTS

Check that the code or behaviour is correct:

1. Read the relevant code and understand what it is meant to do.
2. Check it against the requirements.
3. Consider edge cases: empty input, limits, errors, concurrency.
4. Run the tests that cover it (or write a quick check when there are none).
5. Look for common pitfalls: off-by-one errors, unhandled errors, resource leaks.
6. Report what passed, what failed and what is uncertain.)";

// The event names and the hook shape repeat what config.cpp accepts: its kHookEvents table holds
// the same ten names, and parse_hook_map skips any other name with a warning. A new event has to
// be added in both places.
constexpr std::string_view kUpdateConfig = R"(# Update Config Skill

Configure Ostrel through its settings files. Later files override earlier ones:
1. global: ~/.ostrel/settings.json
2. project: .ostrel/settings.json (hooks, permissions and other global-only keys are ignored here)
3. local: .ostrel/settings.local.json

Always read a file before writing it and merge your change into what is there; never replace the whole
file.

## Hooks

Hooks live only in the global file, under "hooks". The events are PreToolUse, PostToolUse,
UserPromptSubmit, Stop, SubagentStop, SessionStart, SessionEnd, Notification, PreCompact and
PostModelTurn. Each event holds a list of matchers, each with an optional "matcher" and a list of
"hooks" ({"type": "command", "command": "...", "timeout": seconds}).

The hook protocol: the command gets the event as JSON on standard input. Exit code 2 blocks, with
standard error as the reason. Standard output may be JSON with `decision` (allow, deny or ask),
`reason`, `updatedInput` and `additionalContext`.

User request: $ARGUMENTS)";

// Model ids and package names are plain prose here; no code in this file reads them, so they
// change only by editing this text.
constexpr std::string_view kAnthropicApi = R"(# Build an Anthropic API Integration

User request: $ARGUMENTS

## Default models

- Most capable: claude-opus-4-6
- Balanced: claude-sonnet-4-6
- Fast: claude-haiku-4-5-20251001

## Quick start: Python

```
pip install anthropic
```
```python
import anthropic
client = anthropic.Anthropic()
```

## Quick start: TypeScript

```
npm install @anthropic-ai/sdk
```
```typescript
import Anthropic from "@anthropic-ai/sdk";
const client = new Anthropic();
```

## Features

- Streaming
- Tool use
- Extended thinking
- Prompt caching
- Vision
- Files API
- Batch processing)";

constexpr std::string_view kLoop = R"(# /loop — schedule a recurring prompt

Parse the input into an interval and a prompt:
1. A leading token that matches `^\d+[smhd]$` is the interval; the rest is the prompt.
2. Otherwise a trailing clause "every <N><unit>" is the interval.
3. Otherwise the interval is 10m.

When the prompt is empty, show the usage `/loop [interval] <prompt>` and stop.

Convert the interval to a cron expression:
- Nm: `*/N * * * *` (N ≤ 59)
- Nh: `0 */N * * *` (N ≤ 23)
- Nd: `0 0 */N * *`
- seconds are rounded up to a whole minute.

Call CronCreate with the cron expression and the prompt, confirm the schedule to the user, and run the
prompt once immediately.

Input: $ARGUMENTS)";

// The aliases are named arrays because BundledSkill keeps a span, which does not own its elements.
// A temporary list written inside the table would be gone while the span still pointed at it.
constexpr std::array<std::string_view, 2> kRememberAliases = {"mem", "save"};
constexpr std::array<std::string_view, 1> kDebugAliases = {"diagnose"};
constexpr std::array<std::string_view, 2> kStuckAliases = {"help-me", "unblock"};
constexpr std::array<std::string_view, 2> kVerifyAliases = {"check", "validate"};
constexpr std::array<std::string_view, 2> kUpdateConfigAliases = {"config-update", "settings"};
constexpr std::array<std::string_view, 2> kAnthropicApiAliases = {"api", "anthropic-sdk"};

// The array size is written out, so adding a skill means raising the 9 as well. Empty braces in
// the third position give a skill no aliases. The order here is the order in which all() presents
// the skills.
constexpr std::array<BundledSkill, 9> kBundledSkills = {{
    {"simplify",
     "Review changed code for reuse, quality, and efficiency, then fix any issues found.",
     {},
     kSimplify},
    {"remember",
     "Review auto-memory entries and propose promotions to AGENTS.md, AGENTS.local.md, or shared memory.",
     kRememberAliases, kRemember},
    {"debug", "Enable debug logging for this session and help diagnose issues.", kDebugAliases, kDebug},
    {"stuck", "Help get unstuck when you don't know how to proceed.", kStuckAliases, kStuck},
    {"batch",
     "Research and plan a large-scale change, then execute it in parallel across isolated worktree agents "
     "that "
     "each open a PR.",
     {},
     kBatch},
    {"verify", "Verify that code or behaviour is correct.", kVerifyAliases, kVerify},
    {"update-config",
     "Configure Ostrel settings (hooks, permissions, env vars, behaviours) via settings.json.",
     kUpdateConfigAliases, kUpdateConfig},
    {"anthropic-api", "Build apps with the Anthropic API or Anthropic SDK.", kAnthropicApiAliases,
     kAnthropicApi},
    {"loop", "Run a prompt or slash command on a recurring interval.", {}, kLoop},
}};

// Replaces in place from left to right and resumes the search after the inserted text, so a
// replacement that itself contains the searched text is not expanded again in the same pass and
// cannot loop. The searched text must not be empty, since an empty one is found at every position.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::span<const BundledSkill> all() {
    return kBundledSkills;
}

// Works on a copy of the template, so the shared constant stays untouched and the same skill can
// be expanded again with other arguments.
std::string expand_prompt(const BundledSkill& skill, std::string_view arguments) {
    std::string text(skill.template_text);
    const std::string suffix = arguments.empty() ? std::string() : ": " + std::string(arguments);
    // The longer name has to go first, because "$ARGUMENTS" is also the beginning of
    // "$ARGUMENTS_SUFFIX". In the other order "stuck$ARGUMENTS_SUFFIX" with the arguments "on
    // tests" would become "stuckon tests_SUFFIX".
    replace_every(text, "$ARGUMENTS_SUFFIX", suffix);
    replace_every(text, "$ARGUMENTS", arguments);
    return text;
}

}  // namespace ostrel::core::bundled_skills
