/*
 * Builds the system prompt as a list of text items that are joined with newlines at the end.
 * build_system_prompt first collects the sections meant to stay the same between turns, strips
 * their trailing newlines, adds the marker, and then appends the sections that depend on the
 * current state. The helpers above it render single sections from constant text, the declared
 * tools, the skills or the process environment. split_at_dynamic_boundary undoes the join at the
 * marker. Nearly all sections start with a newline of their own, which becomes the blank line
 * before them, so a new section should follow the same pattern.
 */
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

// Applied to the description before escaping and without the "..." that marks a cut.
constexpr std::size_t kSkillDescriptionChars = 250;
// Counts the finished lines after escaping, in bytes. The closing line that lists the remaining
// names is added on top of this limit.
constexpr std::size_t kSkillListingBytes = 12000;

// Gives false both for an absent list and for a tool that is not in it. Callers for whom an absent
// list means "no filtering" must test for that themselves before calling. The comparison is exact,
// including case.
bool declares(const std::optional<std::vector<std::string>>& declared, std::string_view tool) {
    return declared && std::find(declared->begin(), declared->end(), tool) != declared->end();
}

// The operating system's name and version, as `uname -s -r` prints it; asked once, it does not change while
// the program runs.
const std::string& os_version() {
    // Initialisation of a local static runs once even when several threads arrive together. The
    // fallback is kept in the same way, so a failed first call is not repeated later.
    static const std::string version = [] {
        tolm::base::ProcessOptions options;
        options.search_path = tolm::base::search_path_from_env();
        auto out = tolm::base::run("uname", {"-s", "-r"}, options);
        // Output that is not UTF-8 is treated like a failed run, so that broken bytes cannot get
        // into the prompt text.
        if (!out || !utf8::is_valid(out->stdout_bytes))
            return std::string("linux");
        // Trimming removes the newline that uname prints, which would otherwise split the platform
        // line of the environment block.
        return std::string(utf8::trim(out->stdout_bytes));
    }();
    return version;
}

// Returns the date and hands back the zone through the parameter, which is overwritten on both
// paths. Both values come from the same moment, so the offset is the one in force on that date,
// daylight saving included.
std::string local_date_and_zone(std::string& zone) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A date such as "2024-05-01" needs 10 characters and the terminating zero.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    const char* tz = std::getenv("TZ");
    // A TZ that is set but empty is treated as unset. Any other value is used as it stands, for
    // example "Europe/Paris", without a check that it names a real zone.
    if (tz && *tz) {
        zone = tz;
    } else {
        char offset[8];
        std::strftime(offset, sizeof offset, "%z", &local);  // +hhmm
        const std::string o(offset);
        // Puts a colon into the offset: "+0530" is 5 characters long, splits into "+05" and "30",
        // and becomes "UTC+05:30". Text of any other length is appended unchanged.
        zone = o.size() == 5 ? "UTC" + o.substr(0, 3) + ":" + o.substr(3) : "UTC" + o;
    }
    return date;
}

// The known tools: the capability line a declared tool gets, in this order.
constexpr std::pair<std::string_view, std::string_view> kKnownTools[] = {
    {"Read", "Read file contents"},
    {"Write", "Create or overwrite files"},
    {"Edit", "Make precise edits with exact text replacement"},
    {"BatchEdit", "Apply several exact text replacements in one atomic call"},
    {"ApplyPatch", "Apply a unified diff to one or more files"},
    {"Glob", "Find files by name pattern"},
    {"Grep", "Search file contents with regular expressions"},
    {"Bash", "Run shell commands"},
    {"PowerShell", "Run PowerShell commands"},
    {"LSP", "Query a configured language server (definitions, references, diagnostics)"},
    {"WebSearch", "Search the web"},
    {"WebFetch", "Fetch and read a URL"},
    {"Agent", "Delegate a bounded task to a sub-agent"},
    {"TodoWrite", "Track a multi-step plan"},
    {"NotebookEdit", "Edit Jupyter notebook cells"},
    {"Skill", "Run a skill"},
    {"AskUserQuestion", "Ask the user to choose between options"},
    {"ToolSearch", "Find a tool by describing the capability you need"},
};

// The guidance line a declared tool adds to the tool-use section, in this order.
constexpr std::pair<std::string_view, std::string_view> kToolGuidance[] = {
    {"Bash", "- Bash commands time out after 2 minutes; use background mode for long-running operations."},
    {"Read",
     "- Read a file with the Read tool before editing it; Read returns text only, a capped page at a time "
     "(continue with offset/limit), and cannot show you image or PDF content."},
    {"Edit", "- For edits, read the file first, then make targeted string replacements with Edit."},
    {"Write", "- Use Write to create new files or fully overwrite; prefer Edit for partial changes."},
    {"Glob", "- To find files by name or pattern, prefer the Glob tool over `find`/`ls`."},
    {"Grep", "- To search file contents, prefer the Grep tool over shelling out to `grep`/`rg`."},
    {"WebSearch", "- Use WebSearch to find current information on the internet."},
    {"WebFetch", "- Use WebFetch to retrieve and read the contents of a specific URL."},
    {"Agent", "- Delegate complex, multi-step, or parallelizable subtasks to sub-agents via the Agent tool."},
    {"TodoWrite", "- Use TodoWrite to plan and track multi-step work; keep exactly one item in_progress."},
    {"NotebookEdit", "- Use NotebookEdit to modify Jupyter (.ipynb) cells instead of editing raw JSON."},
    {"Skill", "- Invoke Skill to run a matching skill/slash-command instead of reimplementing it."},
    {"AskUserQuestion", "- Use AskUserQuestion when the user must choose between options or clarify intent."},
};

// Like the other section constants, this begins with a newline to get a blank line before its
// heading; build_system_prompt strips the newline at its end.
constexpr std::string_view kApproachSection =
    "\n## How to approach tasks\n\n"
    "1. **Understand before acting**: Read relevant files before making changes\n"
    "2. **Minimal changes**: Only modify what's needed. Don't refactor unrequested code.\n"
    "3. **Verify**: Check your work with tests or by running it\n"
    "4. **Communicate blockers**: If stuck, ask the user rather than guessing\n";

// Has no heading or outer newlines, because platform_section supplies them.
constexpr std::string_view kLinuxPlatformText =
    "The user is on Linux. Shell commands run in a Unix shell: use POSIX shell syntax and the GNU variants "
    "of "
    "tools.";

constexpr std::string_view kCareSection =
    "\n## Executing actions with care\n\n"
    "Carefully consider the reversibility and blast radius of actions. For actions\n"
    "that are hard to reverse, affect shared systems, or could be risky or\n"
    "destructive, check with the user before proceeding. Authorization stands for\n"
    "the scope specified, not beyond. Match the scope of your actions to what was\n"
    "actually requested.\n";

// This text is the same in every permission mode, which lets it stand before the marker. What
// depends on the mode belongs in permission_mode_paragraph, which is added after the marker; the
// words "stated after these instructions" rely on that order.
constexpr std::string_view kPermissionsSection =
    "\n## Permissions and approvals\n\n"
    "Tool calls that change files, run commands or reach the network may need the user's approval, depending "
    "on the current permission mode (stated after these instructions). Reading files inside the workspace "
    "never needs approval.\n\n"
    "- The user sees every Bash call's `description` as the approval question, so write it as a short "
    "question the user can answer (for example \"Install the project's npm dependencies?\"), not as a "
    "restatement of the command.\n"
    "- When a call is denied, do not retry it through another wrapper, shell or path. Continue with a safer "
    "alternative, or explain what was blocked and ask.\n"
    "- A saved approval covers a tool and, for Bash, a per-command pattern (for example `git status *`) that "
    "is matched against every command of a compound line, so ask only for narrow ones.\n"
    "- Never request or rely on broad standing approvals (such as \"always allow Bash\"); prefer narrow, "
    "categorical ones (\"cargo test\", \"npm run dev\"), and never a standing approval for destructive "
    "commands.\n"
    "- Potentially destructive actions the user did not ask for (`rm`, `git reset`, `git checkout --`, "
    "dropping data) need a fresh, explicit confirmation, even in a mode that does not prompt.\n"
    "- Bash commands rated critical risk (such as `rm -rf /`, `mkfs`, or a download piped into a shell) are "
    "refused in every mode.\n"
    "- Commands run with the user's privileges unless a Sandbox section below says they are sandboxed.\n"
    "- Do not modify the user's shell or tool configuration (.gitconfig, .bashrc, .zshrc, .mcp.json, "
    ".ostrel.json) unless asked, and never commit secrets, credentials or API keys.\n";

// Holds three headed sections in one string: repository work, validation and the final message.
// Only the end of the whole string is stripped later, so the blank lines between the three must be
// written here.
constexpr std::string_view kRepositorySections =
    "\n## Working in the repository\n\n"
    "- The worktree may be dirty. Never revert changes you did not make: work with unrelated changes in the "
    "files you edit, and stop and ask when you meet changes you did not expect.\n"
    "- Never use destructive git commands (`git reset --hard`, `git checkout --`, force pushes) unless the "
    "user requested or approved them; prefer non-interactive git commands.\n"
    "- Do not commit, create branches or amend commits unless asked.\n"
    "- Do not re-read a file after Edit, Write or another editing tool to check it: the tool fails loudly "
    "when an edit did not apply.\n"
    "- Fix problems at the root cause and keep changes minimal and in the codebase's style; do not fix "
    "unrelated bugs or add tests where there are none (mention them instead).\n"
    "- Prefer editing existing files over creating new ones.\n"
    "- Treat unfamiliar files or changes as potential user work.\n"
    "- Keep changes consistent with the surrounding structure, naming, style and patterns.\n"
    "- Match the surrounding comment density and comment only where behaviour is not obvious; user or "
    "project instructions take precedence over these rules.\n"
    "\n## Validating your work\n\n"
    "- Start with the most specific test, then broaden. Iterate on formatting at most 3 times, then say so.\n"
    "- In an interactive session that asks before running commands, hold off long test or lint runs and "
    "suggest them instead, unless the task is about tests; in non-interactive runs or in "
    "`bypassPermissions` mode, run them proactively.\n"
    "\n## Final message\n\n"
    "- Write plain text for a terminal: short paragraphs, bullets only when they aid scanning, flat lists, "
    "and headers only when they help (short, in Title Case, bold).\n"
    "- Lead with what changed and why. Reference files as clickable paths (for example `src/app.ts:42`), one "
    "path per reference, without line ranges.\n"
    "- Do not paste large files you wrote (the user is on the same machine), and never tell the user to "
    "\"save\" or \"copy\" a file.\n"
    "- Size the message to the change: 2-5 sentences for a small one, at most 6 bullets for a medium one, "
    "1-2 "
    "bullets per file for a large one. Offer next steps in one line, and do not end with \"If you "
    "want...\".\n"
    "- Say so when something could not be done (for example, running the tests).\n";

// "## Capabilities": the rule, then a line per declared known tool and a note on the others.
std::string capabilities_section(const std::optional<std::vector<std::string>>& declared) {
    // The empty first element turns into the leading newline when the lines are joined.
    std::vector<std::string> lines{
        "", "## Capabilities", "",
        "Only the tools declared in this request are available; do not claim or call "
        "any other."};
    // An absent list and an empty one both give just the rule, since there is no tool to describe.
    if (declared && !declared->empty()) {
        // Walking the table instead of the declared list fixes the order and drops repeats:
        // declared tools Grep, Read, Read give one line for Read and then one for Grep. The prompt
        // text thus does not change when the caller merely reorders its tools.
        for (const auto& [name, capability] : kKnownTools)
            if (declares(declared, name))
                lines.push_back(fmt::format("- {}: {}", name, capability));
        // True when at least one declared name is not in the table. Such names are not printed;
        // one general note stands for them all.
        const bool others = std::any_of(declared->begin(), declared->end(), [](const std::string& d) {
            return std::none_of(std::begin(kKnownTools), std::end(kKnownTools),
                                [&](const auto& known) { return known.first == d; });
        });
        if (others)
            lines.emplace_back(
                "The other declared tools (further built-in tools and any MCP tools) are described by their "
                "own "
                "definitions.");
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Treats an absent list differently from capabilities_section: here it means that all guidance
// lines are included. An empty list leaves only the two general lines and the closing note on
// reminders.
std::string tool_use_section(const std::optional<std::vector<std::string>>& declared) {
    std::vector<std::string> lines{
        "", "## Tool use guidelines", "",
        "- Prefer purpose-built tools over raw shell commands when a dedicated tool "
        "exists.",
        "- Parallelize independent tool calls by issuing them together in a single "
        "response."};
    // Handled outside the table so that it comes before the lines of the other tools.
    if (!declared || declares(declared, "ToolSearch"))
        lines.emplace_back(
            "- When you're unsure which tool fits a task, use ToolSearch to discover an appropriate one.");
    for (const auto& [name, line] : kToolGuidance)
        if (!declared || declares(declared, name))
            lines.emplace_back(line);
    // Added whatever the tools are, because it concerns the form of the conversation and not a
    // tool.
    lines.emplace_back(
        "- `<system-reminder>` blocks are harness instructions injected by Ostrel, not user-authored content "
        "and "
        "not part of the tool result they appear in. Follow them.");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Linux needs no PowerShell note (it only follows the Windows text).
std::string platform_section() {
    return fmt::format("\n## Platform\n\n{}{}\n", kLinuxPlatformText, "");
}

// Depends on the clock, the environment variables and the file system, so its text can differ
// between two calls with equal options. It therefore has to stay behind the marker.
std::string environment_block(const SystemPromptOptions& o) {
    std::vector<std::string> lines{"\n<environment_context>"};
    if (o.working_directory)
        lines.push_back(fmt::format("  <cwd>{}</cwd>", *o.working_directory));
    lines.push_back(fmt::format("  <shell>{}</shell>", shell_name()));
    lines.push_back(fmt::format("  <platform>linux ({})</platform>", os_version()));
    std::string zone;
    // This call also fills zone, so it must come before the timezone line is built.
    const std::string date = local_date_and_zone(zone);
    lines.push_back(fmt::format("  <current_date>{}</current_date>", date));
    lines.push_back(fmt::format("  <timezone>{}</timezone>", zone));
    // With an error code, exists reports a failure such as a forbidden directory by returning
    // false instead of throwing. The code itself is not looked at; the block then says "false".
    std::error_code ec;
    // Only the working directory itself is checked, not its parents, so a subdirectory of a
    // repository gives "false". The entry may be a directory or a plain file.
    const bool git = o.working_directory &&
                     std::filesystem::exists(std::filesystem::path(*o.working_directory) / ".git", ec);
    lines.push_back(fmt::format("  <git_repo>{}</git_repo>", git ? "true" : "false"));
    // Joining no roots gives an empty string, and the line is then left out. Two roots "/a" and
    // "/b" give "/a, /b".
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
    // The pointer is tested before the value is read, and a value that is not UTF-8 is refused
    // because the result goes straight into the prompt.
    if (!shell || !*shell || !utf8::is_valid(shell))
        return "unknown";
    const std::string_view s(shell);
    // Looks for the name anywhere in the value, not just at its end, and the first hit in this
    // order wins. "/usr/bin/zsh" gives "zsh", while "/bin/dash" contains none of the three and is
    // returned whole.
    for (std::string_view name : {"zsh", "bash", "fish"})
        if (s.find(name) != std::string_view::npos)
            return std::string(name);
    return std::string(s);
}

// The result points at string literals, so it stays valid for the whole run and callers need not
// copy it.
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
    // Reached only by a value outside the listed styles; the function must still return something
    // then.
    return "";
}

// The text describes the rules to the model and enforces nothing here. A change to what a mode
// permits has to be matched in these words, or the model is told something untrue.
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

// Used for skill names as well as descriptions, so that a "<" in either cannot open or close a tag
// inside the <available_skills> block.
std::string escape_skill_text(std::string_view text) {
    return escape_markup(text);
}

// Keeps the files in the order given. The heading tells the model that the later file wins, so the
// caller has to pass the global file first and the most specific one last. Path and content are
// inserted as they stand.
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
    // An absent tool list does not hide the skills; only a list that is present and lacks "Skill"
    // does. Without that tool the model could not load what is listed.
    if (skills.empty() || (declared_tools && !declares(declared_tools, "Skill")))
        return std::nullopt;
    std::string listing;
    std::vector<std::string> overflow;
    for (const auto& skill : skills) {
        std::string name = escape_skill_text(skill.name);
        // Once one skill has not fitted, all later ones are listed by name only, even if their
        // line would still fit. This keeps the skills in their given order.
        if (!overflow.empty()) {
            overflow.push_back(std::move(name));
            continue;
        }
        std::string_view first = skill.description;
        // Without a newline, find returns npos and substr keeps the whole description.
        first = first.substr(0, first.find('\n'));
        // A description with Windows line ends leaves a carriage return at the end of its first
        // line.
        if (!first.empty() && first.back() == '\r')
            first.remove_suffix(1);
        first = utf8::trim(first);
        std::string line;
        // A blank first line gives the bare name without a colon, even if later lines hold text.
        if (first.empty()) {
            line = fmt::format("- {}\n", name);
        } else {
            // Cutting comes before escaping; the other way round, the cut could fall inside an
            // entity such as "&lt;" and leave half of it.
            std::string description(utf8::truncate(first, kSkillDescriptionChars));
            // Comparing byte sizes shows whether anything was cut, so a description that fits
            // exactly gets no dots.
            if (description.size() < first.size())
                description += "...";
            line = fmt::format("- {}: {}\n", name, escape_skill_text(description));
        }
        // With 11950 bytes collected, a line of 50 bytes still fits and brings the listing to
        // 12000; one of 51 goes to the overflow. Moving the name afterwards does no harm, since
        // line already holds its own copy.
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
    // The custom text replaces everything, so all other options are ignored here, including the
    // permission mode and the sandbox section. The marker is still added, which lets
    // split_at_dynamic_boundary return an empty second part. With the flag set but no custom text,
    // the normal prompt is built.
    if (o.replace_with_custom && o.custom_system_prompt)
        return *o.custom_system_prompt + "\n" + std::string(kDynamicBoundary);

    // The empty last item adds one more newline to the join, which leaves a blank line before
    // whatever comes next, be it the marker or an optional section.
    std::vector<std::string> items{std::string(kIdentityLine),
                                   capabilities_section(o.declared_tools),
                                   std::string(kApproachSection),
                                   tool_use_section(o.declared_tools),
                                   platform_section(),
                                   std::string(kCareSection),
                                   std::string(kPermissionsSection),
                                   std::string(kRepositorySections),
                                   std::string()};
    if (o.custom_system_prompt)
        items.push_back(
            fmt::format("\n<custom_instructions>\n{}\n</custom_instructions>", *o.custom_system_prompt));
    if (auto files = render_instruction_files(o.instruction_files))
        items.push_back(std::move(*files));
    if (auto skills = render_available_skills(o.skills, o.declared_tools))
        items.push_back(std::move(*skills));
    // The sections differ in how many newlines they end with, and user text may end with any
    // number. Stripping them leaves the spacing to the join and the leading newlines. The loop
    // runs before the marker is added, so later items keep their endings.
    for (auto& item : items)
        while (!item.empty() && item.back() == '\n')
            item.pop_back();
    // An item added above this line must not depend on anything that changes between turns, or the
    // first part of the prompt would no longer stay the same.
    items.emplace_back(kDynamicBoundary);

    if (!o.skip_environment)
        items.push_back(environment_block(o));
    if (o.sandbox_section)
        items.push_back("\n" + *o.sandbox_section);
    // The mode also has a line in the environment block; skip_environment removes that line but
    // not this paragraph.
    if (o.permission_mode)
        items.push_back("\n" + std::string(permission_mode_paragraph(*o.permission_mode)));
    // White space alone counts as no text, but other text is added untrimmed and without a newline
    // in front, so it starts on the line right after the previous item.
    if (o.extra_prompt && !utf8::trim(*o.extra_prompt).empty())
        items.push_back(*o.extra_prompt);
    // A blank prompt falls through to the built-in style, and the Default style then adds no
    // section at all, not even the heading.
    if (o.output_style_prompt && !utf8::trim(*o.output_style_prompt).empty())
        items.push_back("\n## Output Style\n" + *o.output_style_prompt);
    else if (o.output_style != OutputStyle::Default)
        items.push_back("\n## Output Style\n" + std::string(output_style_text(o.output_style)));
    if (!o.memory.empty())
        items.push_back("\n<memory>\n" + o.memory + "\n</memory>");
    // Added exactly as given, so the caller supplies the heading and any blank line before it.
    if (o.further_section)
        items.push_back(*o.further_section);
    // Comes last, so the caller's appended text ends the prompt.
    if (o.append_system_prompt)
        items.push_back("\n" + *o.append_system_prompt);
    return fmt::format("{}", fmt::join(items, "\n"));
}

// The white space around the marker is lost, so joining the two results does not restore the input
// exactly. "A", a blank line, the marker, a newline and "B" give "A" and "B".
std::pair<std::string, std::string> split_at_dynamic_boundary(std::string_view prompt) {
    const auto at = prompt.find(kDynamicBoundary);
    // A prompt without the marker is returned untrimmed, unlike the two parts below.
    if (at == std::string_view::npos)
        return {std::string(prompt), std::string()};
    return {std::string(utf8::trim_end(prompt.substr(0, at))),
            std::string(utf8::trim_start(prompt.substr(at + kDynamicBoundary.size())))};
}

}  // namespace ostrel::core::system_prompt
