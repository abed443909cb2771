#include "engine/core/skill_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core::skill_discovery {
namespace {

// An ofstream does not create missing directories, so they are made first. The temporary stream
// closes at the end of its statement, which puts the whole text on disk before discovery reads it.
void put_skill(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// git refuses to commit without an author and a committer, and the machine running the test may
// have neither configured, so the environment supplies both. The working directory decides which
// repository a command acts on.
tolm::base::ProcessOptions git_options(const fs::path& cwd) {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.cwd = cwd.string();
    o.set_env = {{"GIT_AUTHOR_NAME", "t"},
                 {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    return o;
}

TEST(SkillFileTest, FrontMatterNamesAndDefaults) {
    struct Case {
        std::string content;
        fs::path path;
        std::optional<DiscoveredSkill> want;
    };
    // The name falls back to the file's stem, or to the directory's name when the file is SKILL.md
    // or Skill.md. A later "name:" line replaces an earlier one, and repeated quotes are stripped,
    // so ''y'' gives y. Front matter without a closing "---" is not front matter: the whole text
    // becomes the body and its "name: a" is ignored.
    const std::vector<Case> cases = {
        {"  Deploy the app.\n", "/s/deploy.md",
         DiscoveredSkill{"deploy", "Custom skill", "Deploy the app.", "/s/deploy.md"}},
        {"---\nname: \"my-skill\"\ndescription: Does it\n---\r\n\nBody", "/s/x.md",
         DiscoveredSkill{"my-skill", "Does it", "Body", "/s/x.md"}},
        {"---\nname: 'x'\nname: ''y''\n---\nB", "/s/x.md",
         DiscoveredSkill{"y", "Custom skill", "B", "/s/x.md"}},
        {"---\nname: a\n", "/s/review/SKILL.md",
         DiscoveredSkill{"review", "Custom skill", "---\nname: a", "/s/review/SKILL.md"}},
        {"Review.", "/s/review/Skill.md",
         DiscoveredSkill{"review", "Custom skill", "Review.", "/s/review/Skill.md"}},
        {"---\nname:\n---\n", "/s/e.md", std::nullopt},
        {"", "/s/e.md", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_skill_file(c.content, c.path), c.want) << c.content;
}

TEST(SkillDiscoveryTest, ProjectDirectoriesUpToTheRepositoryRoot) {
    tolm::testing::TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    // An empty ".git" directory is enough to end the walk.
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "a" / "b");
    EXPECT_EQ(project_search_dirs(repo / "a" / "b"),
              (std::vector<fs::path>{repo / "a" / "b", repo / "a", repo}));
    fs::create_directories(tmp.path() / "loose" / "c");
    // Without a repository above, only the start (unless some ancestor of the temporary directory is one).
    const auto loose = project_search_dirs(tmp.path() / "loose" / "c");
    EXPECT_EQ(loose.front(), tmp.path() / "loose" / "c");
}

TEST(SkillDiscoveryTest, NearestSkillWinsAndOverridesBuiltIns) {
    // Both homes are redirected first: the list of names below is compared exactly, so a skill
    // from the real account would break it.
    test::EngineHome engine_home;
    tolm::testing::TempHome home;
    const fs::path repo = home.path() / "repo";
    fs::create_directories(repo / ".git");
    const fs::path cwd = repo / "a" / "b";
    fs::create_directories(cwd);
    // Two files claim the name x. The walk from a/b reaches this one before the one at the
    // repository root, so "near" is expected.
    put_skill(cwd / ".agents/skills/x/SKILL.md", "near");
    put_skill(repo / ".ostrel/skills/x/SKILL.md", "far");
    put_skill(repo / ".ostrel/skills/debug.md", "---\ndescription: my debug\n---\nMine: $ARGUMENTS!");
    // Neither the hidden file nor the .txt file may show up in the list of names.
    put_skill(repo / ".ostrel/skills/.hidden.md", "hidden");
    put_skill(repo / ".ostrel/skills/notes.txt", "not a skill");
    // The front matter name matters here: without it the skill would be called "skills", after its
    // directory.
    put_skill(engine_home.path() / "skills/SKILL.md", "---\nname: home-skill\n---\nfrom the engine home");
    put_skill(home.path() / "extra/one.md", "one");

    SkillsConfig config;
    // The first entry is found only if "~" is expanded. The second has spaces around it and names
    // no existing directory, which must not disturb the other sources.
    config.paths = {"~/extra", "  ~/missing  "};
    const auto registry = SkillRegistry::discover(cwd, config);
    std::vector<std::string> names;
    for (const auto& s : registry.skills())
        names.emplace_back(s.name());
    // Four of these names come from disk: debug, home-skill, one and x. The rest are built in, so
    // adding or renaming a built-in skill means changing this list.
    EXPECT_EQ(names,
              (std::vector<std::string>{"anthropic-api", "batch", "debug", "home-skill", "loop", "one",
                                        "remember", "simplify", "stuck", "update-config", "verify", "x"}));
    EXPECT_EQ(registry.get("x")->expand(""), "near");
    EXPECT_EQ(registry.get("x")->base_dir(), cwd / ".agents/skills/x");
    EXPECT_EQ(registry.get("debug")->expand("now"), "Mine: now!");
    EXPECT_EQ(registry.get("debug")->expand(""), "Mine: !");
    EXPECT_EQ(registry.get("diagnose"), nullptr);  // the aliases went with the replaced built-in
    EXPECT_EQ(registry.get("mem")->name(), "remember");
    EXPECT_EQ(registry.get("Remember"), nullptr);
    EXPECT_EQ(registry.get("stuck")->base_dir(), std::nullopt);
    EXPECT_TRUE(registry.get("stuck")->expand("").starts_with("The user is stuck. Help them get unstuck:"));
    EXPECT_TRUE(
        registry.get("stuck")->expand("my build").starts_with("The user is stuck: my build. Help them"));

    // Both x files lie in project directories, so skipping those leaves none.
    config.skip_project_dirs = true;
    EXPECT_EQ(discover_skills(cwd, config).count("x"), 0u);
}

TEST(SkillDiscoveryTest, RepositoriesAreClonedOnceIntoTheCacheDirectory) {
    test::EngineHome engine_home;
    tolm::testing::TempHome home;
    tolm::testing::TempDir cache;
    tolm::testing::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
    const fs::path origin = home.path() / "tools";
    put_skill(origin / "skills/lint/SKILL.md", "---\ndescription: Lint it\n---\nRun the linter.");
    put_skill(origin / "SKILL.md", "---\nname: top\n---\nTop level.");
    // A clone carries committed content only, so the skill files have to be committed before
    // discovery runs.
    ASSERT_TRUE(tolm::base::run("git", {"init", "-q"}, git_options(origin)));
    ASSERT_TRUE(tolm::base::run("git", {"add", "."}, git_options(origin)));
    ASSERT_TRUE(tolm::base::run("git", {"commit", "-q", "-m", "skills"}, git_options(origin)));

    SkillsConfig config;
    config.skip_project_dirs = true;
    // Four addresses, four outcomes: the first is cloned as "tools", the second has an empty last
    // part, the third ends in "..", and the fourth has a usable name but no repository behind it.
    config.urls = {"file://" + origin.string(), "file:///nowhere/", "file:///nowhere/..",
                   "file://" + home.path().string() + "/missing-repo"};
    const auto found = discover_skills(home.path(), config);
    ASSERT_EQ(found.count("lint"), 1u);
    EXPECT_EQ(found.at("lint").description, "Lint it");
    EXPECT_EQ(found.count("top"), 1u);
    EXPECT_TRUE(fs::is_directory(cache.path() / "ostrel/skills/tools/.git"));
    // A failed clone leaves nothing behind that would pass for the repository next time.
    EXPECT_FALSE(fs::exists(cache.path() / "ostrel/skills/missing-repo"));
    // The one entry is the "tools" clone; a leftover temporary directory would be counted too.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path() / "ostrel/skills"), fs::directory_iterator()),
              1);

    // The existing clone is used as it is.
    put_skill(origin / "skills/new/SKILL.md", "new");
    EXPECT_EQ(discover_skills(home.path(), config).count("new"), 0u);

    EXPECT_EQ(clone_dir_for("https://example.com/org/tools.git"), cache.path() / "ostrel/skills/tools");
    EXPECT_EQ(clone_dir_for("https://example.com/org/"), std::nullopt);
    EXPECT_EQ(clone_dir_for("https://example.com/.."), std::nullopt);
}

}  // namespace
}  // namespace ostrel::core::skill_discovery
