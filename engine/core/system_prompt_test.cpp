/*
 * Checks the system prompt as plain text: how build_system_prompt assembles it from the options,
 * how split_at_dynamic_boundary cuts it into a static and a dynamic half, and which lines appear
 * for which declared tools. Expected wording is matched literally, so a change to the prompt text
 * has to be repeated here and in the golden files. SHELL and TZ are pinned through ScopedEnv where
 * the environment block is compared, since that block would otherwise follow the machine. The
 * platform strings name Linux, so these expectations hold on a Linux host only.
 */
#include "engine/core/system_prompt.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "engine/core/engine_home_test_support.hpp"

namespace ostrel::core::system_prompt {
namespace {

// Whitespace is trimmed only where the cut is made: the end of the static half and the start of
// the dynamic half. A second marker is ordinary text and stays in the dynamic half.
TEST(SystemPromptTest, SplitAtTheFirstMarker) {
    const std::string m(kDynamicBoundary);
    using Parts = std::pair<std::string, std::string>;
    EXPECT_EQ(split_at_dynamic_boundary("static \n" + m + "\n dynamic " + m + " tail"),
              (Parts{"static", "dynamic " + m + " tail"}));
    // Without a marker the whole input is the static half and keeps its outer spaces and newline;
    // nothing is trimmed because nothing is cut.
    EXPECT_EQ(split_at_dynamic_boundary(" no marker \n"), (Parts{" no marker \n", ""}));
    EXPECT_EQ(split_at_dynamic_boundary("only static\n" + m), (Parts{"only static", ""}));
    EXPECT_EQ(split_at_dynamic_boundary(m + "\nonly dynamic"), (Parts{"", "only dynamic"}));
}

// Fills nearly every option at once, so the order of the sections is checked along with their
// text. Text that stays the same from turn to turn must land before the marker; the directory,
// mode, sandbox, style, memory and appended text must land after it.
TEST(SystemPromptTest, StaticInputsBeforeTheMarkerAndTheTurnsStateAfterIt) {
    test::EngineHome home;
    // An empty .git directory is enough for the prompt to report git_repo as true; no real
    // repository is needed here.
    std::filesystem::create_directory(home.path() / ".git");
    tolm::testing::ScopedEnv shell("SHELL", "/usr/local/bin/fish");
    tolm::testing::ScopedEnv tz("TZ", "Asia/Shanghai");
    SystemPromptOptions o;
    o.custom_system_prompt = "Be kind.";
    o.instruction_files = {{"/home/u/AGENTS.md", "Use tabs."}};
    o.working_directory = home.path().string();
    o.workspace_roots = {"/a", "/b"};
    o.permission_mode = PermissionMode::Plan;
    o.sandbox_section = "## Sandbox\nwrites confined";
    // A prompt of spaces counts as no style prompt, so the built-in text for Concise is expected
    // further down.
    o.output_style_prompt = "   ";
    o.output_style = OutputStyle::Concise;
    // Blank memory is treated differently from a blank style prompt: the single space is kept and
    // still gets its memory tags, as the last expected fragment shows.
    o.memory = " ";
    o.append_system_prompt = "appended";
    const auto [stable, dynamic] = split_at_dynamic_boundary(build_system_prompt(o));

    // The identity line has to open the prompt, with the capabilities section right after it.
    EXPECT_TRUE(stable.starts_with(std::string(kIdentityLine) + "\n\n## Capabilities\n\n"));
    // The fixed sections end with one more blank line; the caller's own instructions follow.
    EXPECT_TRUE(stable.ends_with(
        "(for example, running the tests).\n\n\n<custom_instructions>\nBe kind.\n</custom_instructions>\n\n"
        "## Instruction files\n\n"
        "The user's standing instructions, from AGENTS.md / OSTREL.md files: the global file "
        "first, then from the repository root down to the working directory. Follow them. When "
        "two conflict, the later (more specific) file wins; instructions the user gives in the "
        "conversation win over all of them.\n\nInstructions from: /home/u/AGENTS.md\nUse tabs."))
        << stable;
    // The shell appears as fish, not as its full path. The match stops inside the platform element
    // because the system version that follows differs between machines.
    EXPECT_TRUE(dynamic.starts_with("<environment_context>\n  <cwd>" + home.path().string() +
                                    "</cwd>\n  <shell>fish</shell>\n  <platform>linux (Linux "))
        << dynamic;
    // The fragments skip over values that vary, such as the date, and over long fixed wording.
    // Each one spans the seam between two neighbouring sections, so it fails if a section moves or
    // the blank line between them changes.
    for (const char* part : {"</platform>\n  <current_date>",
                             "</current_date>\n  <timezone>Asia/Shanghai</timezone>\n  "
                             "<git_repo>true</git_repo>\n  <workspace_roots>/a, /b</workspace_roots>\n"
                             "  <permission_mode>plan</permission_mode>\n</environment_context>\n\n"
                             "## Sandbox\nwrites confined\n\nCurrent permission mode: `plan`.",
                             "are denied.\n\n## Output Style\nBe maximally concise.",
                             "three.\n\n<memory>\n \n</memory>\n\nappended"})
        EXPECT_NE(dynamic.find(part), std::string::npos) << part;
    EXPECT_TRUE(dynamic.ends_with("</memory>\n\nappended"));

    // The default style without a usable prompt has no section; the custom prompt can replace everything.
    SystemPromptOptions plain;
    // With the environment skipped and no other dynamic option set, the marker is the very last
    // text, so the dynamic half is empty.
    plain.skip_environment = true;
    EXPECT_TRUE(
        build_system_prompt(plain).ends_with("running the tests).\n\n" + std::string(kDynamicBoundary)));
    plain.custom_system_prompt = "Only this.";
    // Replacing drops even the identity line, but the marker is still added, so a caller can split
    // this prompt like any other.
    plain.replace_with_custom = true;
    EXPECT_EQ(build_system_prompt(plain), "Only this.\n" + std::string(kDynamicBoundary));
}

// Covers what a skill line may hold: escaped markup, one line of description and at most 250
// characters of it before the dots.
TEST(SystemPromptTest, SkillsListingIsEscapedCutAndCapped) {
    EXPECT_EQ(escape_skill_text("a<b & c>d"), "a&lt;b &amp; c&gt;d");
    // The first description is 251 characters before its newline, one over the limit, so 250 and
    // three dots remain. The second starts with a newline, so its first line is empty and only the
    // name is listed, without a colon.
    std::vector<SkillListing> skills = {{"s<1>", std::string(251, 'x') + "\nsecond line"},
                                        {"bare", "\n\ttext"}};
    const auto section = render_available_skills(skills, std::nullopt);
    ASSERT_TRUE(section);
    EXPECT_NE(section->find("<available_skills>\n- s&lt;1&gt;: " + std::string(250, 'x') +
                            "...\n- bare\n"
                            "</available_skills>"),
              std::string::npos);
    // Skills are of no use to a model that cannot call the Skill tool, so a declared list without
    // it gives no section at all. An absent list does not hide them, as the call above shows.
    EXPECT_FALSE(render_available_skills(skills, std::vector<std::string>{"Read"}));
    EXPECT_FALSE(render_available_skills({}, std::nullopt));

    // Once a line does not fit in 12000 bytes, it and every later skill are listed by name only.
    std::vector<SkillListing> many;
    // Lines k0 to k9 take 247 bytes with their newline and later ones 248, so k0 to k47 add up to
    // 11894 and k48 would bring that to 12142. The last skill has a one-byte description that
    // would still fit; it proves that listing by name does not switch back.
    for (int i = 0; i < 60; ++i)
        many.push_back({"k" + std::to_string(i), std::string(i == 59 ? 1 : 240, 'd')});
    const auto capped = render_available_skills(many, std::vector<std::string>{"Skill"});
    ASSERT_TRUE(capped);
    EXPECT_NE(capped->find("- k47: "), std::string::npos);
    EXPECT_NE(capped->find("- Also available (descriptions omitted for length): k48, k49"),
              std::string::npos);
    EXPECT_NE(capped->find("k58, k59\n</available_skills>"), std::string::npos);
}

// The sections that follow the declared tools: capability lines, the ToolSearch line and the guidance lines.
TEST(SystemPromptTest, FixedSectionsFollowTheDeclaredTools) {
    // These three texts are shared by the cases below, which check that each is present or absent
    // depending on the tools.
    const std::string rule =
        "Only the tools declared in this request are available; do not claim or call any other.";
    const std::string others =
        "The other declared tools (further built-in tools and any MCP tools) are described by their own "
        "definitions.";
    const std::string tool_search = "- When you're unsure which tool fits a task, use ToolSearch";
    // Returns the static half only. A skill is supplied in every case, so whether the Skills
    // section shows depends on the declared tools alone.
    auto static_part = [](std::optional<std::vector<std::string>> declared) {
        SystemPromptOptions o;
        o.declared_tools = std::move(declared);
        o.skills = {{"deploy", "Ship it."}};
        return split_at_dynamic_boundary(build_system_prompt(o)).first;
    };

    // No list means the tools are unknown: no tool is described by name, yet guidance that depends
    // on a tool, such as the ToolSearch line and the Skills section, is kept.
    const std::string open = static_part(std::nullopt);
    EXPECT_TRUE(open.starts_with(std::string(kIdentityLine) + "\n\n## Capabilities\n\n" + rule +
                                 "\n\n## How to approach tasks\n\n1. **Understand before acting**"));
    EXPECT_EQ(open.find("- Read: Read file contents"), std::string::npos);
    EXPECT_EQ(open.find(others), std::string::npos);
    EXPECT_NE(open.find(tool_search), std::string::npos);
    EXPECT_NE(open.find("- Use AskUserQuestion when the user must choose"), std::string::npos);
    EXPECT_NE(open.find("## Skills"), std::string::npos);
    EXPECT_NE(
        open.find("\n\n## Platform\n\nThe user is on Linux. Shell commands run in a Unix shell: use POSIX "
                  "shell syntax and the GNU variants of tools.\n\n## Executing actions with care\n"),
        std::string::npos);

    // An empty list is not the same as no list. It states that there are no tools, so the guidance
    // tied to a tool disappears.
    const std::string none = static_part(std::vector<std::string>{});
    EXPECT_NE(none.find("## Capabilities\n\n" + rule + "\n\n## How to approach tasks"), std::string::npos);
    EXPECT_EQ(none.find(tool_search), std::string::npos);
    // Matching across the line break proves that nothing is left between these two lines, not even
    // a blank one, when the tool lines are dropped.
    EXPECT_NE(none.find("single response.\n- `<system-reminder>` blocks"), std::string::npos);
    EXPECT_EQ(none.find("PowerShell tool"), std::string::npos);
    EXPECT_EQ(none.find("## Skills"), std::string::npos);

    // The names are deliberately out of order. The prompt lists the built-in ones in its own
    // order, Read, Glob, Grep, AskUserQuestion, while vpn_connect gets no line and only causes the
    // sentence about other tools.
    const std::string app =
        static_part(std::vector<std::string>{"vpn_connect", "Grep", "AskUserQuestion", "Read", "Glob"});
    EXPECT_NE(
        app.find(rule +
                 "\n- Read: Read file contents\n- Glob: Find files by name pattern\n- Grep: Search file "
                 "contents with regular expressions\n- AskUserQuestion: Ask the user to choose between "
                 "options\n" +
                 others + "\n\n## How"),
        std::string::npos);
    EXPECT_NE(app.find("single response.\n- Read a file with the Read tool"), std::string::npos);
    // Neighbouring guidance lines are matched as one string, so a line for an undeclared tool
    // slipping in between would fail the test.
    EXPECT_NE(
        app.find("over `find`/`ls`.\n- To search file contents, prefer the Grep tool over shelling out to "
                 "`grep`/`rg`.\n- Use AskUserQuestion"),
        std::string::npos);
    EXPECT_EQ(app.find(tool_search), std::string::npos);
    EXPECT_EQ(app.find("- Bash commands time out"), std::string::npos);
}

// Whole prompts for three tool sets, compared with the files under testdata/system_prompt (machine facts
// replaced by placeholders). OSTREL_UPDATE_GOLDEN=1 rewrites the files.
TEST(SystemPromptTest, GoldenPromptsForThreeToolSets) {
    // A fresh repository gives each run the same git state; its random path is replaced before the
    // comparison.
    tolm::testing::TempDir repo;
    tolm::base::ProcessOptions quiet;
    quiet.search_path = tolm::base::search_path_from_env();
    ASSERT_TRUE(tolm::base::run("git", {"init", "-q", repo.path().string()}, quiet));
    tolm::testing::ScopedEnv shell("SHELL", "/bin/bash");
    tolm::testing::ScopedEnv tz("TZ", "UTC");
    const std::vector<std::string> all = {"Read",
                                          "Write",
                                          "Edit",
                                          "BatchEdit",
                                          "ApplyPatch",
                                          "Glob",
                                          "Grep",
                                          "Bash",
                                          "PowerShell",
                                          "LSP",
                                          "WebSearch",
                                          "WebFetch",
                                          "Agent",
                                          "TodoWrite",
                                          "NotebookEdit",
                                          "Skill",
                                          "AskUserQuestion",
                                          "ToolSearch",
                                          "mcp__docs__search"};
    const std::vector<std::string> app = {"vpn_status",  "vpn_connect",   "vpn_disconnect",  "node_list",
                                          "StageSelect", "ServerOptions", "AskUserQuestion", "Read",
                                          "Glob",        "Grep"};
    // The first set is an empty list rather than an absent one, so its golden file shows the
    // prompt for a model with no tools.
    const std::pair<const char*, std::vector<std::string>> sets[] = {
        {"none", {}}, {"all", all}, {"app", app}};
    for (const auto& [name, tools] : sets) {
        SystemPromptOptions o;
        o.declared_tools = tools;
        o.working_directory = repo.path().string();
        o.permission_mode = PermissionMode::Default;
        // Only the first line of the description should reach the prompt, and only for the set
        // that declares Skill.
        o.skills = {{"simplify", "Review changed code.\nMore."}};
        std::string prompt = build_system_prompt(o);
        // The search resumes after the inserted text, so a replacement that contained the searched
        // text would not be replaced again without end.
        auto replace = [&](const std::string& from, std::string_view to) {
            for (auto at = prompt.find(from); at != std::string::npos; at = prompt.find(from, at + to.size()))
                prompt.replace(at, from.size(), to);
        };
        replace(repo.path().string(), "{cwd}");
        const auto platform = prompt.find("<platform>linux (");
        ASSERT_NE(platform, std::string::npos);
        // The range removed runs from the opening tag through the closing bracket; the closing tag
        // is left in place, which is why the new text ends at the bracket.
        const auto close = prompt.find(")</platform>", platform);
        prompt.replace(platform, close + 1 - platform, "<platform>linux ({os_version})");
        // 14 is the length of the current_date tag, so this points at the first character of the
        // date, and the next line swaps its 10 characters for the placeholder.
        const auto date = prompt.find("<current_date>") + 14;
        prompt.replace(date, 10, "{date}");

        const auto golden =
            std::filesystem::path(OSTREL_CORE_TESTDATA) / "system_prompt" / (std::string(name) + ".txt");
        // An update does not skip the check: the file just written is read back and compared, so a
        // failed write cannot pass unnoticed.
        if (const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
            update && std::string_view(update) == "1") {
            ASSERT_TRUE(tolm::base::write_file_atomic(golden, prompt));
        }
        auto expected = tolm::base::read_file(golden);
        ASSERT_TRUE(expected) << golden;
        EXPECT_EQ(prompt, *expected) << name;
    }
}

// Known shells are shortened to their last path part, /bin/sh keeps its full path, and an empty or
// null value gives unknown. The variable changes on each round, so shell_name() must read it at
// every call and not remember its first answer.
TEST(SystemPromptTest, ShellNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/bin/zsh", "zsh"},    {"/usr/bin/bash", "bash"}, {"/usr/local/bin/fish", "fish"},
        {"/bin/sh", "/bin/sh"}, {"", "unknown"},           {nullptr, "unknown"}};
    for (const auto& [value, name] : cases) {
        tolm::testing::ScopedEnv shell("SHELL", value);
        EXPECT_EQ(shell_name(), name);
    }
}

}  // namespace
}  // namespace ostrel::core::system_prompt
