#include "engine/core/system_prompt.hpp"

#include <gtest/gtest.h>

#include "engine/core/engine_home_test_support.hpp"

namespace ostrel::core::system_prompt {
namespace {

TEST(SystemPromptTest, SplitAtTheFirstMarker) {
    const std::string m(kDynamicBoundary);
    using Parts = std::pair<std::string, std::string>;
    EXPECT_EQ(split_at_dynamic_boundary("static \n" + m + "\n dynamic " + m + " tail"),
              (Parts{"static", "dynamic " + m + " tail"}));
    EXPECT_EQ(split_at_dynamic_boundary(" no marker \n"), (Parts{" no marker \n", ""}));
    EXPECT_EQ(split_at_dynamic_boundary("only static\n" + m), (Parts{"only static", ""}));
    EXPECT_EQ(split_at_dynamic_boundary(m + "\nonly dynamic"), (Parts{"", "only dynamic"}));
}

TEST(SystemPromptTest, StaticInputsBeforeTheMarkerAndTheTurnsStateAfterIt) {
    test::EngineHome home;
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
    o.output_style_prompt = "   ";
    o.output_style = OutputStyle::Concise;
    o.memory = " ";
    o.append_system_prompt = "appended";
    const auto [stable, dynamic] = split_at_dynamic_boundary(build_system_prompt(o));

    EXPECT_EQ(stable,
              std::string(kIdentityLine) +
                  "\n\n<custom_instructions>\nBe kind.\n</custom_instructions>\n\n## Instruction files\n\n"
                  "The user's standing instructions, from AGENTS.md / OSTREL.md files: the global file "
                  "first, then from the repository root down to the working directory. Follow them. When "
                  "two conflict, the later (more specific) file wins; instructions the user gives in the "
                  "conversation win over all of them.\n\nInstructions from: /home/u/AGENTS.md\nUse tabs.");
    EXPECT_TRUE(dynamic.starts_with("<environment_context>\n  <cwd>" + home.path().string() +
                                    "</cwd>\n  <shell>fish</shell>\n  <platform>linux (Linux "))
        << dynamic;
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
    plain.skip_environment = true;
    EXPECT_EQ(build_system_prompt(plain), std::string(kIdentityLine) + "\n" + std::string(kDynamicBoundary));
    plain.custom_system_prompt = "Only this.";
    plain.replace_with_custom = true;
    EXPECT_EQ(build_system_prompt(plain), "Only this.\n" + std::string(kDynamicBoundary));
}

TEST(SystemPromptTest, SkillsListingIsEscapedCutAndCapped) {
    EXPECT_EQ(escape_skill_text("a<b & c>d"), "a&lt;b &amp; c&gt;d");
    std::vector<SkillListing> skills = {{"s<1>", std::string(251, 'x') + "\nsecond line"},
                                        {"bare", "\n\ttext"}};
    const auto section = render_available_skills(skills, std::nullopt);
    ASSERT_TRUE(section);
    EXPECT_NE(section->find("<available_skills>\n- s&lt;1&gt;: " + std::string(250, 'x') +
                            "...\n- bare\n"
                            "</available_skills>"),
              std::string::npos);
    EXPECT_FALSE(render_available_skills(skills, std::vector<std::string>{"Read"}));
    EXPECT_FALSE(render_available_skills({}, std::nullopt));

    // Once a line does not fit in 12000 bytes, it and every later skill are listed by name only.
    std::vector<SkillListing> many;
    for (int i = 0; i < 60; ++i)
        many.push_back({"k" + std::to_string(i), std::string(i == 59 ? 1 : 240, 'd')});
    const auto capped = render_available_skills(many, std::vector<std::string>{"Skill"});
    ASSERT_TRUE(capped);
    EXPECT_NE(capped->find("- k47: "), std::string::npos);
    EXPECT_NE(capped->find("- Also available (descriptions omitted for length): k48, k49"),
              std::string::npos);
    EXPECT_NE(capped->find("k58, k59\n</available_skills>"), std::string::npos);
}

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
